/*
 * Checks the warnings given at start for option values that parse but will not do what the user
 * expects. StartWarnings looks at the options alone and covers leftover words and packets too
 * large for the transport in use. MissingDeviceLine compares the capture device with the lists of
 * sources and sinks passed to it, and returns an empty string when there is nothing to say.
 */
#include "sender/start_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sender {
namespace {

using Lines = std::vector<std::string>;

// Sets the two leftover fields directly, so these tests do not depend on the parser; everything
// else keeps its default.
Options With(std::vector<std::string> leftover, std::string boolBefore = {}) {
  Options o;
  o.leftover = std::move(leftover);
  o.boolBeforeLeftover = std::move(boolBefore);
  return o;
}

TEST(StartWarnings, LeftoverArguments) {
  // The hint needs both a boolean option just before the leftovers and a first word that reads as
  // a boolean. "false" and "0" qualify and are repeated as typed; "loud" does not.
  struct Case {
    const char* what;
    Options opt;
    Lines want;
  } cases[] = {
      {"nothing left over", With({}), {}},
      {"a boolean's word, with the hint naming that option",
       With({"false", "-usb=off"}, "follow-os-volume"),
       {"ignoring arguments after the options: false -usb=off (a boolean option is set with -follow-os-volume=false)"}},
      {"the word as the user wrote it", With({"0"}, "list"),
       {"ignoring arguments after the options: 0 (a boolean option is set with -list=0)"}},
      {"a word before the options", With({"extra-arg", "-list"}), {"ignoring arguments after the options: extra-arg -list"}},
      {"a boolean before a word that is no boolean",
       With({"loud"}, "list"),
       {"ignoring arguments after the options: loud"}},
  };
  for (const auto& c : cases) EXPECT_EQ(StartWarnings(c.opt), c.want) << c.what;
}

TEST(StartWarnings, FramesTooLargeForTheTransport) {
  // A packet takes 4 bytes per frame plus 8: 16380 * 4 + 8 = 65528. The largest count for UDP is
  // (65507 - 8) / 4, rounded down to 16374.
  const std::string udp16380 =
      "-frames 16380 makes 65528-byte datagrams; UDP carries at most 65507 bytes (-frames 16374): every send will fail";
  // By the same sum, 16381 frames make 65532 bytes, which still fits in 65535, while 16382 make
  // 65536.
  const std::string tcp16382 =
      "-frames 16382 makes 65536-byte packets; a TCP frame carries at most 65535 bytes (-frames 16381): every send "
      "will fail";
  // The options decide which limits apply. A TCP address or -usb on leaves only TCP's, a UDP
  // address or -usb off only UDP's, and serving both paths checks both, with the UDP line first.
  // INT64_MAX frames cannot be sized in 64 bits, so that warning says "more than" instead of
  // giving a wrapped number.
  struct Case {
    const char* what;
    int64_t frames;
    std::string usb, addr, tcpAddr;
    Lines want;
  } cases[] = {
      {"UDP's largest", 16374, "off", "", "", {}},
      {"UDP one more", 16375, "off", "", "",
       {"-frames 16375 makes 65508-byte datagrams; UDP carries at most 65507 bytes (-frames 16374): every send will "
        "fail"}},
      {"manual UDP", 16380, "auto", "127.0.0.1:5000", "", {udp16380}},
      {"serve mode: only WiFi's limit passed", 16380, "auto", "", "", {udp16380}},
      {"USB alone takes 16380", 16380, "on", "", "", {}},
      {"TCP's largest", 16381, "auto", "", "127.0.0.1:5000", {}},
      {"manual TCP one more", 16382, "auto", "", "127.0.0.1:5000", {tcp16382}},
      {"serve mode: both paths",
       16382,
       "auto",
       "",
       "",
       {"-frames 16382 makes 65536-byte datagrams; UDP carries at most 65507 bytes (-frames 16374): every send will "
        "fail",
        tcp16382}},
      {"a count whose size overflows",
       INT64_MAX,
       "on",
       "",
       "",
       {"-frames 9223372036854775807 makes more than 9223372036854775807-byte packets; a TCP frame carries at most "
        "65535 bytes (-frames 16381): every send will fail"}},
  };
  for (const auto& c : cases) {
    Options o;
    o.frames = c.frames;
    o.usb = c.usb;
    o.addr = c.addr;
    o.tcpAddr = c.tcpAddr;
    EXPECT_EQ(StartWarnings(o), c.want) << c.what;
  }
}

TEST(StartWarnings, ListModeSendsNothing) {
  Options o = With({"x"});
  o.list = true;
  // 400008 bytes would exceed both limits, but listing sends no packets, so only the leftover word
  // is reported.
  o.frames = 100000;
  EXPECT_EQ(StartWarnings(o), Lines{"ignoring arguments after the options: x"});
}

}  // namespace
}  // namespace sender

namespace sender {
namespace {

TEST(MissingDevice, SaidOnlyWhenTheDeviceIsNotListed) {
  const std::vector<std::string> sources = {"alsa_output.pci.monitor", "alsa_input.usb-headset"};
  EXPECT_EQ(MissingDeviceLine("alsa_output.pci.monitor", sources), "");
  // A source that is not a monitor can be captured too.
  EXPECT_EQ(MissingDeviceLine("alsa_input.usb-headset", sources), "");
  EXPECT_EQ(MissingDeviceLine("nosuch.monitor", sources),
            "capture device \"nosuch.monitor\" is not a source now (see `-list`); phones will get no audio until it "
            "appears");
  // An empty source list is treated as the device being absent, not as a reason to stay silent.
  EXPECT_EQ(MissingDeviceLine("x", {}),
            "capture device \"x\" is not a source now (see `-list`); phones will get no audio until it appears");
}

// The hint is added only when the sink list holds exactly the device's name; "nc_sink2" and "nc"
// show that a shared beginning is not enough. Without a sink list the plain line remains.
TEST(MissingDevice, ASinkNameGetsTheMonitorHint) {
  const std::string missing =
      "capture device \"nc_sink\" is not a source now (see `-list`); phones will get no audio until it appears";
  const std::vector<std::string> sources = {"nc_sink.monitor"};
  struct Case {
    const char* what;
    std::vector<std::string> sinks;
    std::string want;
  } cases[] = {
      {"a sink of that name", {"other", "nc_sink"}, missing + " (did you mean nc_sink.monitor?)"},
      {"no such sink", {"nc_sink2", "nc"}, missing},
      {"the sinks could not be listed", {}, missing},
  };
  for (const Case& c : cases) EXPECT_EQ(MissingDeviceLine("nc_sink", sources, c.sinks), c.want) << c.what;
  // A device that is a source needs no hint, whatever the sinks.
  EXPECT_EQ(MissingDeviceLine("nc_sink.monitor", sources, {"nc_sink.monitor"}), "");
}

}  // namespace
}  // namespace sender
