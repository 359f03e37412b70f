/*
 * Feeds fixed texts to the parsers of pactl's output and compares what they return, without
 * starting a process. Mute and volume answers go through MuteAnswerSaysYes and AveragePercent; a
 * line of the subscribe stream goes through ParseEventLine, and the event it gives goes on to
 * EffectOf. Each test is a table whose loop puts the row into a SCOPED_TRACE, so a failure tells
 * which input it was.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "osvol/pactl_backend.h"
#include "osvol/pactl_events.h"

namespace {

// The letters y, e, s must stand next to each other in either case: a blank or a line feed between
// them breaks the match. What does not match, an empty answer included, reads as not muted.
TEST(MuteAnswer, Table) {
  struct Case {
    std::string answer;
    bool muted;
  };
  const Case cases[] = {
      {"Mute: yes\n", true},
      {"Mute: no\n", false},
      {"Mute: YES", true},
      {"Mute: Yes", true},
      {"yEs", true},
      {"eyes", true},  // anywhere, even inside a word
      {"", false},
      {"ye", false},
      {"y e s", false},
      {"Mute: Y\nES", false},
      {"Stummschaltung: nein", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(osvol::MuteAnswerSaysYes(c.answer), c.muted);
  }
}

// A group is a run of ASCII digits with the percent sign directly behind it, and the result is the
// plain mean of the groups: "1%2%3%" gives (1 + 2 + 3) / 3 = 2. The raw volume 32768 and the
// -18.06 dB carry no percent sign and so stay out.
TEST(AveragePercent, Table) {
  struct Case {
    const char* name;
    std::string answer;
    // nullopt means that no group counted, which is not the same as a mean of 0: "0% 0%" gives 0.
    std::optional<double> percent;
  };
  // The 64-bit limit holds for each group by itself. One above it is dropped and leaves the mean
  // to the rest, so "9223372036854775808% 40%" gives 40.
  const Case cases[] = {
      {"a real stereo answer",
       "Volume: front-left: 32768 /  50% / -18.06 dB,   front-right: 32768 /  50% / -18.06 dB\n"
       "        balance 0.00\n",
       50},
      {"two channels apart", "front-left: 32768 / 50% / x, front-right: 34000 / 52% / y", 51},
      {"uneven mean keeps the fraction", "33% 34%", 33.5},
      {"no percent group", "Volume: front-left: 32768 / -18.06 dB", std::nullopt},
      {"empty", "", std::nullopt},
      {"percent without digits", "% %%", std::nullopt},
      {"digits then a blank", "50 %", std::nullopt},
      {"letters before the sign", "12a%", std::nullopt},
      {"a sign is not part of the group", "-5%", 5},
      {"leading zeros", "007%", 7},
      {"adjacent groups", "1%2%3%", 2},
      {"doubled percent sign", "5%%", 5},
      {"largest 64-bit value", "9223372036854775807%", 9223372036854775807.0},
      {"too large is skipped", "9223372036854775808% 40%", 40},
      {"only too large", "99999999999999999999999%", std::nullopt},
      {"non-ASCII digits do not count", "\u0661\u0662%", std::nullopt},
      {"zero", "0% 0%", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(osvol::AveragePercent(c.answer), c.percent);
  }
}

// Lines as `pactl subscribe` prints them on PulseAudio and PipeWire, and what each
// asks of the follower; nullopt marks a line that is no event.
TEST(EventLine, Table) {
  using Effect = osvol::EventEffect;
  // An effect of None and nullopt differ: "sinks #0" is a well-formed event on a facility that
  // asks for nothing, "Sink #0" does not parse.
  struct Case {
    std::string line;
    std::optional<Effect> effect;
  };
  const Case cases[] = {
      {"Event 'change' on sink #0", Effect::Reread},
      {"Event 'new' on sink #1", Effect::Resink},
      {"Event 'remove' on sink #1", Effect::Resink},
      {"Event 'change' on server #4294967295", Effect::Resink},
      {"Event 'change' on server #-1", Effect::Resink},
      {"Event 'change' on sink #0\r", Effect::Reread},
      {"Event 'change' on sink #0 ", Effect::Reread},
      // Every pactl run, the follower's own included, adds, changes and removes a client.
      {"Event 'new' on client #12", Effect::None},
      {"Event 'change' on client #12", Effect::None},
      {"Event 'remove' on client #12", Effect::None},
      // PipeWire reports the monitor source beside the sink.
      {"Event 'change' on source #1", Effect::None},
      {"Event 'new' on source-output #3", Effect::None},
      {"Event 'remove' on sink-input #7", Effect::None},
      {"Event 'change' on card #0", Effect::None},
      {"Event 'new' on module #2", Effect::None},
      {"Event 'change' on sample-cache #0", Effect::None},
      {"Event 'new' on server #-1", Effect::None},
      {"Event 'remove' on server #-1", Effect::None},
      {"Event 'change' on sinks #0", Effect::None},
      // Not events: the tool's own messages, cut or altered lines.
      {"Connection failure: Connection terminated", std::nullopt},
      {"", std::nullopt},
      {"Event 'change' on sink", std::nullopt},
      {"Event 'change' on sink #", std::nullopt},
      {"Event 'change' on sink #-", std::nullopt},
      {"Event 'change' on sink #0x1", std::nullopt},
      {"Event 'change' on sink #0 #1", std::nullopt},
      {"Event 'changed' on sink #0", std::nullopt},
      {"Event 'unknown' on sink #0", std::nullopt},
      {"Event 'change' on Sink #0", std::nullopt},
      {"Event 'change' on  sink #0", std::nullopt},
      {"Event 'change' on #0", std::nullopt},
      {"event 'change' on sink #0", std::nullopt},
      {" Event 'change' on sink #0", std::nullopt},
      {"Event \"change\" on sink #0", std::nullopt},
      {"Event 'change' on sink #0\nEvent 'change' on sink #1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<osvol::ServerEvent> ev = osvol::ParseEventLine(c.line);
    // Stops the test when only one side has a value, because the check below dereferences c.effect
    // on the strength of ev alone.
    ASSERT_EQ(ev.has_value(), c.effect.has_value());
    if (ev) {
      EXPECT_EQ(osvol::EffectOf(*ev), *c.effect);
    }
  }
}

// Compares the parsed fields directly. The table above expects None for events on these
// facilities, so a mixed-up kind or a facility cut at its hyphen could pass there.
TEST(EventLine, KindAndFacility) {
  using Kind = osvol::ServerEvent::Kind;
  struct Case {
    std::string line;
    Kind kind;
    std::string facility;
  };
  const Case cases[] = {
      {"Event 'new' on client #12", Kind::New, "client"},
      {"Event 'change' on sink-input #7", Kind::Change, "sink-input"},
      {"Event 'remove' on source-output #0", Kind::Remove, "source-output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto ev = osvol::ParseEventLine(c.line);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->kind, c.kind);
    EXPECT_EQ(ev->facility, c.facility);
  }
}

}  // namespace
