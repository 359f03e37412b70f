#include "advertise/host_name.h"

#include <gtest/gtest.h>

#include <string>

namespace advertise {
namespace {

TEST(Sanitize, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Desk", "desk"},
      {"  My PC ", "my-pc"},
      {"Büro PC", "b-ro-pc"},
      {"Living.Room", "living-room"},
      {"a_b-c.d", "a-b-c-d"},
      {"--x--", "--x--"},
      {"Kitchen2", "kitchen2"},
      {"", "desktop"},
      {" \t\r\n", "desktop"},
      {"\u00a0\u3000Desk\u2003", "desk"},   // Unicode white space is trimmed too
      {"日本", "--"},
      {"\u212a\u0130", "ki"},               // Kelvin sign and dotted I lower-case into ASCII
      {"a\xff\xfe" "b", "a--b"},            // each invalid byte is one character
      {"a\xc3", "a-"},                      // truncated sequence
      {"\xed\xa0\x80", "---"},              // encoded surrogate is not UTF-8
      {"\xc0\xaf", "--"},                   // overlong form is not UTF-8
      {"\xf0\x9f\x8e\xb5x", "-x"},          // one 4-byte character, one dash
      {"\xff", "-"},                        // invalid bytes are not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize(c.in), c.want);
  }
}

TEST(HostName, FromTheInstance) {
  struct Case {
    std::string instance, want;
  };
  const Case cases[] = {
      {"Desk", "orvalcast-desk.local"},
      {"Living.Room", "orvalcast-living-room.local"},
      {" Desk ", "orvalcast-desk.local"},
      {"", "orvalcast-desktop.local"},
      {"...", "orvalcast----.local"},
      {"Büro PC", "orvalcast-b-ro-pc.local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    EXPECT_EQ(HostName(c.instance), c.want);
  }
}

}  // namespace
}  // namespace advertise
