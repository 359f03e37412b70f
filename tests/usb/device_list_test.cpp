#include "usb/device_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
  const char* name;
  std::string output;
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
    EXPECT_EQ(usb::firstReadyDevice(c.output), c.serial);
  }
}

}  // namespace
