/*
 * Checks, row by row, how a port is picked from two optional settings, and which serials in a
 * forward list hold a given local port. Inputs are handed in as strings, so neither test sets an
 * environment variable or needs a fake adb. A bad row is reported under its trace and the later
 * rows still run.
 */
#include "usb/adb_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "usb/forward_list.h"

namespace {

TEST(ServerPort, Table) {
  struct Case {
    const char* socket;
    const char* port;
    // Empty means the setting is refused, which differs from falling back: null or empty inputs
    // give 5037, while "tcp:0" and "tcp:70000", outside 1 to 65535, give no port.
    std::optional<uint16_t> want;
  };
  const Case cases[] = {
      {nullptr, nullptr, 5037},
      {"", "", 5037},
      {"tcp:5038", nullptr, 5038},
      {"tcp:localhost:5039", nullptr, 5039},
      {"tcp:127.0.0.1:5040", "6000", 5040},  // the socket wins over the port
      {"tcp:[::1]:5041", nullptr, 5041},
      {nullptr, "6001", 6001},
      {"localabstract:adb", nullptr, std::nullopt},
      {"tcp:", nullptr, std::nullopt},
      {"tcp:host:", nullptr, std::nullopt},
      {"tcp:70000", nullptr, std::nullopt},
      {"tcp:0", nullptr, std::nullopt},
      {"tcp:50x", nullptr, std::nullopt},
      {nullptr, "-1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Null is swapped for a word first, because fmt throws on a null string pointer.
    SCOPED_TRACE(fmt::format("{} / {}", c.socket ? c.socket : "(unset)", c.port ? c.port : "(unset)"));
    EXPECT_EQ(usb::ServerPort(c.socket, c.port), c.want);
  }
}

TEST(ForwardsOfPort, Table) {
  struct Case {
    const char* name;
    const char* list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", "", {}},
      {"ours", "SER1 tcp:45679 tcp:45679\n", {"SER1"}},
      {"another local port", "SER1 tcp:45680 tcp:45679\n", {}},
      {"only the remote end matches", "SER1 tcp:1234 tcp:45679\n", {}},
      {"a prefix of the port is not the port", "SER1 tcp:456790 tcp:45679\n", {}},
      {"two devices, no line feed at the end", "A tcp:45679 tcp:45679\nB tcp:45679 localabstract:x", {"A", "B"}},
      {"CRLF and tabs", "A\ttcp:45679\ttcp:45679\r\n", {"A"}},
      {"short line", "tcp:45679 tcp:45679\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usb::ForwardsOfPort(c.list, 45679), c.want);
  }
}

}  // namespace
