/*
 * Feeds device listings as text to two parsers: one gives the serial of the first ready device,
 * the other lists the devices with their states. The second test also works out the first ready
 * serial from its expected list and holds the first parser to it, so the two must agree on those
 * rows as well. No adb is run, and a new listing format needs only a new row.
 */
#include "usb/device_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
  const char* name;
  std::string output;
  // Empty when no line has a serial followed by the exact state word device.
  std::optional<std::string> serial;
};

TEST(FirstReadyDevice, Table) {
  const Case cases[] = {
      {"empty output", "", std::nullopt},
      {"header only", "List of devices attached\n\n", std::nullopt},
      {"offline then device", "List of devices attached\nAAA\toffline\nBBB\tdevice\n\n", "BBB"},
      {"two devices, the first listed wins", "List of devices attached\nAAA\tdevice\nBBB\tdevice\n", "AAA"},
      {"unauthorized only", "List of devices attached\nAAA\tunauthorized\n\n", std::nullopt},
      {"other states", "R1\trecovery\nS1\tsideload\nX\tno permissions\n", std::nullopt},
      {"extra fields after the state",
       "List of devices attached\nAAA       device usb:1-1 product:p model:M device:d transport_id:1\n", "AAA"},
      {"CRLF line ends", "List of devices attached\r\nAAA\tdevice\r\n\r\n", "AAA"},
      {"indented header", "   List of devices attached\nAAA\tdevice\n", "AAA"},
      {"a one-field line reading device", "List of devices attached\ndevice\n", std::nullopt},
      {"state word is case-sensitive", "AAA\tDevice\n", std::nullopt},
      {"last line without line feed", "List of devices attached\nAAA\tdevice", "AAA"},
      {"network serial", "127.0.0.1:5555\tdevice\n", "127.0.0.1:5555"},
      {"indented device line, blank runs between fields", "  \tAAA \t  device  \n", "AAA"},
      {"Unicode blank between fields", "AAA\u00a0device\n", "AAA"},
      {"header text later on a line is not a header", "AAA List of devices\nBBB\tdevice\n", "BBB"},
      {"lower-case header is a device line", "list of devices attached\n", std::nullopt},
      {"header word as serial is skipped", "List of devices\tdevice\nCCC\tdevice\n", "CCC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usb::FirstReadyDevice(c.output), c.serial);
  }
}

}  // namespace

namespace {

using usb::DeviceState;
using usb::ListedDevice;

struct ClassifyCase {
  const char* name;
  std::string output;
  // In the order listed, each with its serial, its state and the state's words as adb spelled
  // them. An unknown word is kept under Other, not dropped.
  std::vector<ListedDevice> devices;
};

TEST(ClassifyDevices, Table) {
  // A std::string, so that the rows can join literals to it with +; two plain literals cannot be
  // added.
  const std::string header = "List of devices attached\n";
  // "no permissions" is the one state here made of two words, and the advice or the long listing's
  // details after a state are left out of the text. The daemon lines have several fields too and
  // would read as a device named "*" if they were not skipped. The last row has no header, so
  // device lines must count without one.
  const ClassifyCase cases[] = {
      {"no device", header + "\n", {}},
      {"unauthorized", header + "R58M12ABCDE\tunauthorized\n\n",
       {{"R58M12ABCDE", DeviceState::Unauthorized, "unauthorized"}}},
      {"offline", header + "emulator-5554\toffline\n\n", {{"emulator-5554", DeviceState::Offline, "offline"}}},
      {"no permissions, with adb's advice after it",
       header +
           "0123456789ABCDEF\tno permissions (user in plugdev group; are your udev rules wrong?); see "
           "[http://developer.android.com/tools/device.html]\n\n",
       {{"0123456789ABCDEF", DeviceState::NoPermissions, "no permissions"}}},
      {"no permissions of an older adb, serial unknown", header + "????????????\tno permissions\n",
       {{"????????????", DeviceState::NoPermissions, "no permissions"}}},
      {"boot modes", header + "A\trecovery\nB\tsideload\nC\tbootloader\nD\trescue\n",
       {{"A", DeviceState::BootMode, "recovery"},
        {"B", DeviceState::BootMode, "sideload"},
        {"C", DeviceState::BootMode, "bootloader"},
        {"D", DeviceState::BootMode, "rescue"}}},
      {"any other state", header + "A\tauthorizing\nB\tconnecting\nC\thost\n",
       {{"A", DeviceState::Other, "authorizing"},
        {"B", DeviceState::Other, "connecting"},
        {"C", DeviceState::Other, "host"}}},
      {"two ready devices, in their order", header + "AAA\tdevice\nBBB\tdevice\n",
       {{"AAA", DeviceState::Ready, "device"}, {"BBB", DeviceState::Ready, "device"}}},
      {"CRLF line ends", "List of devices attached\r\nAAA\tunauthorized\r\nBBB\tdevice\r\n\r\n",
       {{"AAA", DeviceState::Unauthorized, "unauthorized"}, {"BBB", DeviceState::Ready, "device"}}},
      {"long listing: details after the state",
       header + "emulator-5554          device product:sdk_gphone64_x86_64 model:sdk_gphone64 transport_id:1\n",
       {{"emulator-5554", DeviceState::Ready, "device"}}},
      {"adb starting its server first",
       "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n" + header +
           "AAA\tunauthorized\n",
       {{"AAA", DeviceState::Unauthorized, "unauthorized"}}},
      {"one-field lines and blanks are no devices", header + "device\n   \n\t\nAAA\n", {}},
      {"state words are case-sensitive", "AAA\tDevice\nBBB\tOffline\n",
       {{"AAA", DeviceState::Other, "Device"}, {"BBB", DeviceState::Other, "Offline"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usb::ClassifyDevices(c.output), c.devices);
    // The first ready device is always the one the plain parse picks.
    std::optional<std::string> firstReady;
    // Walks the expected list, not the parser's result, so a fault in ClassifyDevices cannot hide
    // one in FirstReadyDevice. With AAA and BBB both ready, the break keeps AAA; without it BBB
    // would win.
    for (const auto& d : c.devices) {
      if (d.state == DeviceState::Ready) {
        firstReady = d.serial;
        break;
      }
    }
    // Rows with no ready device are compared as well: firstReady stays empty, and the plain parse
    // must then find nothing.
    EXPECT_EQ(firstReady, usb::FirstReadyDevice(c.output));
  }
}

}  // namespace
