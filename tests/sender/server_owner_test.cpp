/*
 * Checks when an adb server counts as belonging to somebody else, and when that is worth telling
 * the user. ForeignServerOwner turns the listener's uid into an optional foreign uid, and
 * ServerOwnerNotes turns a series of such answers into log lines without repeats.
 */
#include "sender/server_owner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using sender::ForeignServerOwner;
using Listener = platform::Result<std::optional<uid_t>>;

// Any uid other than 0 and 4321 would do, since the table gives those two their own meaning.
constexpr uid_t Self = 1000;

TEST(ForeignServerOwner, OnlyAnotherUsersServerIsRefused) {
  // The listener has three states: an error, a success without an owner, and a success with a uid.
  // Only the last can yield a foreign owner, so a failed lookup does not block streaming.
  struct Case {
    const char* name;
    Listener listener;
    std::optional<uid_t> foreign;
  };
  const Case cases[] = {
      {"ours", std::optional<uid_t>{Self}, std::nullopt},
      {"root's, as after sudo adb start-server", std::optional<uid_t>{0}, std::nullopt},
      {"another user's", std::optional<uid_t>{4321}, 4321},
      {"nothing listening", std::optional<uid_t>{}, std::nullopt},
      {"the kernel could not be asked", platform::Error("socket diagnostics: permission denied"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ForeignServerOwner(c.listener, Self), c.foreign);
  }
  // Run as root, every other uid is another user.
  EXPECT_EQ(ForeignServerOwner(std::optional<uid_t>{Self}, 0), Self);
}

TEST(ServerOwnerNotes, SaysEachChangeOnce) {
  const std::string line4321 =
      "USB: the adb server on port 5037 belongs to uid 4321, not to us or root; not streaming through it (run "
      "`adb kill-server` as that user, or start adb yourself)";
  struct Pass {
    uint16_t port;
    std::optional<uid_t> foreign;
    bool says;
  };
  const std::vector<Pass> passes = {
      {5037, std::nullopt, false},  // ours
      {5037, 4321, true},           // replaced by another user
      {5037, 4321, false},          // still that user's
      {5037, 4322, true},           // a third user
      {5037, std::nullopt, false},  // ours again: nothing to say
      {5037, 4322, true},           // and the same other user once more
      {5038, 4322, true},           // another port
  };
  // One object serves all passes because it remembers the last port and owner; a fresh one per
  // pass would announce every foreign owner.
  sender::ServerOwnerNotes notes;
  for (size_t i = 0; i < passes.size(); ++i) {
    SCOPED_TRACE(i);
    auto line = notes.Update(passes[i].port, passes[i].foreign);
    // The passes check only whether a line appears. Its text is checked once, on a separate object
    // with no memory.
    EXPECT_EQ(line.has_value(), passes[i].says);
  }
  sender::ServerOwnerNotes fresh;
  EXPECT_EQ(fresh.Update(5037, 4321), line4321);
}

}  // namespace
