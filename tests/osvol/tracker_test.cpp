#include "osvol/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gain/control.h"
#include "osvol/pactl_backend.h"
#include "platform/core/log.h"
#include "platform/core/wakeup.h"
#include "support/fake_tool.h"
#include "support/log_pipe.h"

namespace {

using osvol::Reading;
using platform::Context;

// Change events the test feeds by hand; Take hands over all fed since the last call,
// merged, as a real watch does with what one read brings.
struct Feed {
  std::mutex mu;  // a test may feed from its own thread
  std::deque<osvol::Changes> pending;
  platform::Wakeup ready;
  void Push(osvol::Changes c, int times = 1) {
    {
      std::lock_guard lock(mu);
      for (int i = 0; i < times; ++i) pending.push_back(c);
    }
    ready.Notify();
  }
};

struct ScriptedWatch : osvol::ChangeWatch {
  explicit ScriptedWatch(std::shared_ptr<Feed> f) : feed(std::move(f)) {}
  int Descriptor() const override { return feed->ready.Descriptor(); }
  osvol::Changes Take(const Context&) override {
    feed->ready.Take();
    osvol::Changes all;
    std::lock_guard lock(feed->mu);
    for (const auto& c : feed->pending) {
      all.heard |= c.heard;
      all.reread |= c.reread;
      all.resink |= c.resink;
      all.ended |= c.ended;
    }
    feed->pending.clear();
    return all;
  }
  std::string Why() const override { return "scripted end"; }
  std::shared_ptr<Feed> feed;
};

const osvol::Changes kClientEvent{.heard = true};
const osvol::Changes kSinkEvent{.heard = true, .reread = true};
const osvol::Changes kEnd{.ended = true};

// Hands out scripted readings, one per read; nullopt stands for a failed poll.
struct ScriptedBackend : osvol::backend {
  struct Log {
    std::vector<std::string> devices;
    int probes = 0;
    std::atomic<int> watches{0};
    std::atomic<int> kindQuestions{0};
  };
  bool usable = true;
  std::deque<std::optional<Reading>> readings;
  // One feed per watch started; none left: the backend has no (more) events.
  std::deque<std::shared_ptr<Feed>> feeds;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // Called after every read, to let a test end the loop from inside.
  std::function<void()> afterRead;

  // What SinkKindOf answers; unset: a sink to follow.
  std::function<platform::Result<osvol::SinkKind>()> kind;
  platform::Result<osvol::SinkKind> SinkKindOf(const Context& ctx, const std::string& device) override {
    ++log->kindQuestions;
    return kind ? kind() : backend::SinkKindOf(ctx, device);
  }

  platform::Result<std::unique_ptr<osvol::ChangeWatch>> Watch(const Context&) override {
    ++log->watches;
    if (feeds.empty()) return platform::Error("no change events");
    auto w = std::make_unique<ScriptedWatch>(feeds.front());
    feeds.pop_front();
    return std::unique_ptr<osvol::ChangeWatch>(std::move(w));
  }

  bool available(const Context&) override {
    ++log->probes;
    return usable;
  }
  std::string name() const override { return "scripted"; }
  platform::Result<Reading> read(const Context&, const std::string& device) override {
    log->devices.push_back(device);
    std::optional<Reading> r;
    if (!readings.empty()) {
      r = readings.front();
      readings.pop_front();
    }
    if (afterRead) afterRead();
    if (!r) return platform::Error("get-sink-volume: exit status 1");
    return *r;
  }
};

// What a tracker says, kept for the test; lines may come from the tracker's thread.
struct Said {
  std::mutex mu;
  std::vector<std::string> lines;
  osvol::Notes Notes() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return lines;
  }
  // The lines but the levels ("OS volume: 50% (...)"), which every reading may bring.
  std::vector<std::string> Findings() {
    std::vector<std::string> out;
    for (const std::string& line : All()) {
      bool level = line.starts_with("OS volume: ") && line.size() > 11 && std::isdigit(static_cast<unsigned char>(line[11]));
      if (!level) out.push_back(line);
    }
    return out;
  }
};

TEST(Target, EmptySelectsTheDefaultSink) {
  EXPECT_EQ(osvol::target(""), "@DEFAULT_SINK@");
  EXPECT_EQ(osvol::target("speakers"), "speakers");
}

// The road from a reading to the gain control and the log: each new level sets
// the desktop's factor at once and logs one line; nothing else does.
TEST(Tracker, ReadingsSetTheGainControl) {
  struct Step {
    const char* name;
    double manual;
    std::optional<Reading> reading;
    int32_t osFactor, q8;
    std::optional<std::string> logged;
  };
  const Step steps[] = {
      // No level is said that was not read: the failure is.
      {"a failed first poll keeps unity and says why", 1.0, std::nullopt, 256, 256,
       "OS-volume reading of sink \"speakers\" failed (get-sink-volume: exit status 1); the phone keeps the level it "
       "had"},
      {"50% and 52% average to 51", 1.0, Reading{51, false}, 34, 34, "OS volume: 51% (effective phone volume 51%)"},
      {"33%", 1.0, Reading{33, false}, 9, 9, "OS volume: 33% (effective phone volume 33%)"},
      {"failed poll keeps the last factor, said once a minute", 1.0, std::nullopt, 9, 9, std::nullopt},
      {"33% again: no line", 1.0, Reading{33, false}, 9, 9, std::nullopt},
      {"150%", 1.0, Reading{150, false}, 864, 864, "OS volume: 150% (effective phone volume 150%)"},
      {"50%", 1.0, Reading{50, false}, 32, 32, "OS volume: 50% (effective phone volume 50%)"},
      {"150% at the user's ceiling", 4.0, Reading{150, false}, 864, 1024,
       "OS volume: 150% (effective phone volume 400%)"},
      {"500% at unity", 1.0, Reading{500, false}, 1024, 1024, "OS volume: 500% (effective phone volume 400%)"},
      {"less than a tenth of a percent away: no line", 1.0, Reading{500.05, false}, 1024, 1024, std::nullopt},
      {"muted, whatever the percent", 2.0, Reading{80, true}, 0, 0, "OS volume: 0% (effective phone volume 0%)"},
      {"failed poll while muted stays muted", 2.0, std::nullopt, 0, 0, std::nullopt},
      {"unmuted at 100% gives the user's factor back", 2.0, Reading{100, false}, 256, 512,
       "OS volume: 100% (effective phone volume 200%)"},
      {"30%", 1.0, Reading{30, false}, 7, 7, "OS volume: 30% (effective phone volume 30%)"},
      {"negative percent", 1.0, Reading{-5, false}, 0, 0, "OS volume: 0% (effective phone volume 0%)"},
      {"not a number", 1.0, Reading{std::numeric_limits<double>::quiet_NaN(), false}, 0, 0, std::nullopt},
  };
  auto be = std::make_unique<ScriptedBackend>();
  for (const auto& s : steps) be->readings.push_back(s.reading);
  gain::Control vol;
  auto tracker =
      osvol::Tracker::WithBackend("speakers", std::chrono::milliseconds(250), std::move(be), vol, platform::LogLine);
  auto ctx = Context::Background();
  LogPipe log;

  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    vol.Set(s.manual);
    tracker->pollOnce(*ctx);
    EXPECT_EQ(vol.OSFactorValue(), s.osFactor);
    EXPECT_EQ(vol.Q8Value(), s.q8);
    std::vector<std::string> want;
    if (s.logged) want.push_back(*s.logged);
    EXPECT_EQ(log.Take(), want);
  }
}

TEST(Tracker, KeyboardCommandAloneLogsNothing) {
  auto be = std::make_unique<ScriptedBackend>();
  be->readings = {Reading{50, false}, Reading{50, false}};
  gain::Control vol;
  auto tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(250), std::move(be), vol, platform::LogLine);
  auto ctx = Context::Background();
  LogPipe log;
  tracker->pollOnce(*ctx);
  EXPECT_EQ(log.Take().size(), 1u);
  vol.Set(2.0);
  tracker->pollOnce(*ctx);
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
  EXPECT_EQ(vol.Q8Value(), 64);  // 2.0 x 0.5³
}

TEST(Tracker, FailedPollsBeforeAnyGoodOneKeepUnity) {
  auto be = std::make_unique<ScriptedBackend>();
  be->readings = {std::nullopt, std::nullopt};
  gain::Control vol;
  auto tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(250), std::move(be), vol);
  auto ctx = Context::Background();
  tracker->pollOnce(*ctx);
  tracker->pollOnce(*ctx);
  EXPECT_EQ(vol.OSFactorValue(), 256);
}

TEST(Tracker, ProbeRemembersTheAnswer) {
  for (bool usable : {true, false}) {
    auto be = std::make_unique<ScriptedBackend>();
    be->usable = usable;
    gain::Control vol;
    auto tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(250), std::move(be), vol);
    auto ctx = Context::Background();
    EXPECT_FALSE(tracker->Available());
    EXPECT_EQ(tracker->Probe(*ctx), usable);
    EXPECT_EQ(tracker->Available(), usable);
    EXPECT_EQ(tracker->BackendName(), "scripted");
  }
}

TEST(Tracker, RunWithFailedProbePollsNothing) {
  auto be = std::make_unique<ScriptedBackend>();
  be->usable = false;
  auto log = be->log;
  gain::Control vol;
  auto tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(1), std::move(be), vol);
  auto ctx = Context::Background();
  tracker->Run(*ctx);  // returns without the context ending
  EXPECT_EQ(log->probes, 1);
  EXPECT_TRUE(log->devices.empty());
}

TEST(Tracker, RunPollsAtOnceThenOnTicksUntilCanceled) {
  auto ctx = Context::Background();
  auto be = std::make_unique<ScriptedBackend>();
  be->readings = {Reading{20, false}, Reading{30, false}, Reading{40, false}, Reading{90, false}};
  auto log = be->log;
  int reads = 0;
  be->afterRead = [&] {
    if (++reads == 3) ctx->Cancel();
  };
  gain::Control vol;
  auto tracker = osvol::Tracker::WithBackend("sink-a", std::chrono::milliseconds(1), std::move(be), vol);
  tracker->Run(*ctx);
  EXPECT_EQ(log->probes, 1);
  EXPECT_EQ(log->devices, (std::vector<std::string>{"sink-a", "sink-a", "sink-a"}));
  EXPECT_EQ(vol.OSFactorValue(), 16);  // 0.4³
}

// Cancels ctx once when(): checked every 5 ms, then after quiet has passed, so a test
// can see that nothing more happens.
std::thread CancelAfter(std::shared_ptr<Context> ctx, std::function<bool()> when, std::chrono::milliseconds quiet) {
  return std::thread([ctx, when, quiet] {
    auto never = Context::Background();
    while (!when()) platform::Sleep(*never, std::chrono::milliseconds(5));
    platform::Sleep(*never, quiet);
    ctx->Cancel();
  });
}

TEST(Tracker, WatchedSinkIsReadOncePerBatchOfEventsAndNeverPolled) {
  auto ctx = Context::Background();
  auto feed = std::make_shared<Feed>();
  auto be = std::make_unique<ScriptedBackend>();
  be->feeds = {feed};
  for (int v : {10, 20, 30, 40}) be->readings.push_back(Reading{static_cast<double>(v), false});
  std::atomic<int> reads = 0;
  // What arrives while each reading runs.
  be->afterRead = [&] {
    switch (++reads) {
      case 1: feed->Push(kClientEvent); break;      // the watch is live: one more reading, then no polling
      case 2: feed->Push(kSinkEvent, 100); break;   // a burst during a reading: one reading after it
      case 3: feed->Push(kClientEvent, 5); break;   // the readings' own client lines: nothing
    }
  };
  auto log = be->log;
  // At a period of 1 ms, polling would read about 200 times while the test waits.
  gain::Control vol;
  auto tracker = osvol::Tracker::WithBackend("spk", std::chrono::milliseconds(1), std::move(be), vol);
  std::thread canceller = CancelAfter(ctx, [&] { return reads >= 3; }, std::chrono::milliseconds(200));
  tracker->Run(*ctx);
  canceller.join();
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(vol.OSFactorValue(), 7);  // 0.3³
  EXPECT_EQ(log->watches, 1);
}

TEST(Tracker, EndedWatchFallsBackToPolling) {
  auto ctx = Context::Background();
  auto feed = std::make_shared<Feed>();
  auto be = std::make_unique<ScriptedBackend>();
  be->feeds = {feed};
  std::atomic<int> reads = 0;
  be->afterRead = [&] {
    if (++reads == 1) feed->Push(kSinkEvent);  // live...
    if (reads == 2) feed->Push(kEnd);          // ...and gone
    if (reads == 30) ctx->Cancel();
  };
  auto log = be->log;
  gain::Control vol;
  auto tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(1), std::move(be), vol);
  tracker->Run(*ctx);
  EXPECT_EQ(reads, 30);
  EXPECT_EQ(log->watches, 1) << "tried again before its first pause was over";
}

TEST(Tracker, WatchIsTriedAgainAfterAPauseAndStopsThePolling) {
  auto ctx = Context::Background();
  auto feed = std::make_shared<Feed>();
  auto be = std::make_unique<ScriptedBackend>();
  auto* backend = be.get();
  auto log = be->log;
  std::atomic<int> reads = 0;
  std::atomic<int> readsBeforeRetry = -1;
  be->afterRead = [&] {
    ++reads;
    if (log->watches == 1) {
      // The first try failed: the tracker polls. Only now is there a watch to have.
      if (backend->feeds.empty()) backend->feeds.push_back(feed);
    } else if (readsBeforeRetry < 0) {
      readsBeforeRetry = reads - 1;
      feed->Push(kClientEvent);
    }
  };
  Said said;
  gain::Control vol;
  backend->readings.assign(1000, Reading{50, false});
  auto tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(10), std::move(be), vol, said.Notes());
  std::thread canceller = CancelAfter(ctx, [&] { return readsBeforeRetry >= 0; }, std::chrono::milliseconds(300));
  tracker->Run(*ctx);
  canceller.join();
  EXPECT_EQ(log->watches, 2);
  EXPECT_GE(readsBeforeRetry, 20) << "no polling while the watch was missing";
  // The poll that saw the new watch start, and the one when it proved itself.
  EXPECT_LE(reads - readsBeforeRetry, 3) << "polling went on once the watch was back";
  EXPECT_EQ(said.Findings(), (std::vector<std::string>{
                            "OS-volume change events unavailable (no change events); polling every 10ms",
                            "OS-volume change events resumed; polling stopped",
                        }));
}

TEST(Tracker, SinkWhoseMonitorCarriesItsVolumeIsNotReadUntilItChanges) {
  auto ctx = Context::Background();
  auto feed = std::make_shared<Feed>();
  auto be = std::make_unique<ScriptedBackend>();
  be->feeds = {feed};
  be->readings = {Reading{50, false}};
  std::atomic<bool> post = true;
  be->kind = [&]() -> platform::Result<osvol::SinkKind> {
    if (post) return osvol::SinkKind{.postVolume = true, .why = "scripted", .sink = "spk"};
    return osvol::SinkKind{};
  };
  auto log = be->log;
  std::atomic<int> reads = 0;
  be->afterRead = [&] { ++reads; };
  Said said;
  gain::Control vol;
  auto tracker = osvol::Tracker::WithBackend("spk", std::chrono::milliseconds(1), std::move(be), vol, said.Notes());
  std::thread run([&] { tracker->Run(*ctx); });

  auto never = Context::Background();
  auto waitUntil = [&](const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) platform::Sleep(*never, std::chrono::milliseconds(5));
    return cond();
  };
  ASSERT_TRUE(waitUntil([&] { return log->kindQuestions == 1; }));
  feed->Push(kSinkEvent);  // the slider moved: nothing to read on such a sink
  feed->Push(kClientEvent);
  platform::Sleep(*never, std::chrono::milliseconds(100));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(vol.OSFactorValue(), 256);
  EXPECT_EQ(log->kindQuestions, 1);

  post = false;  // another sink is the default now
  feed->Push({.heard = true, .reread = true, .resink = true});
  EXPECT_TRUE(waitUntil([&] { return reads == 1; }));
  EXPECT_EQ(log->kindQuestions, 2);
  EXPECT_EQ(vol.OSFactorValue(), 32);  // 0.5³
  ctx->Cancel();
  run.join();
  // The finding is said once, through the tracker's notes; the sink that follows as usual says nothing.
  EXPECT_EQ(said.Findings(), std::vector<std::string>{osvol::PostVolumeLine({.postVolume = true, .why = "scripted", .sink = "spk"})});
}

// The default output changes under a follower of it: from the server's event on it
// follows the new sink and says its kind and level as at start (the same level
// included). Which sink is asked only when the events come live and when the sinks
// or the server changed, never per reading.
TEST(Tracker, FollowsTheSinkItsChoiceNames) {
  struct Choice : osvol::SinkChoice {
    std::mutex mu;
    std::string sink = "sink-a";
    int asked = 0;
    std::vector<bool> live;
    std::optional<std::string> SinkNow(const Context&) override {
      std::lock_guard lock(mu);
      ++asked;
      return sink;
    }
    void EventsLive(bool l) override {
      std::lock_guard lock(mu);
      live.push_back(l);
    }
  };
  auto ctx = Context::Background();
  auto feed = std::make_shared<Feed>();
  auto be = std::make_unique<ScriptedBackend>();
  be->feeds = {feed};
  for (int i = 0; i < 4; ++i) be->readings.push_back(Reading{50, false});
  auto log = be->log;
  std::atomic<int> reads = 0;
  be->afterRead = [&] { ++reads; };
  Said said;
  gain::Control vol;
  auto choice = std::make_shared<Choice>();
  auto tracker = osvol::Tracker::WithBackend("sink-a", std::chrono::hours(1), std::move(be), vol, said.Notes());
  tracker->ChooseSinkBy(choice);
  std::thread run([&] { tracker->Run(*ctx); });
  auto never = Context::Background();
  auto waitUntil = [&](const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) platform::Sleep(*never, std::chrono::milliseconds(5));
    return cond();
  };
  ASSERT_TRUE(waitUntil([&] { return reads == 1; }));
  feed->Push(kClientEvent);  // live: read once more
  ASSERT_TRUE(waitUntil([&] { return reads == 2; }));
  feed->Push(kSinkEvent);  // a slider: the same sink
  ASSERT_TRUE(waitUntil([&] { return reads == 3; }));
  {
    std::lock_guard lock(choice->mu);
    EXPECT_EQ(choice->asked, 1);  // once the events came: a change before them would be missed
    choice->sink = "sink-b";
  }
  feed->Push({.heard = true, .reread = true, .resink = true});  // Event 'change' on server
  ASSERT_TRUE(waitUntil([&] { return reads == 4; }));
  ctx->Cancel();
  run.join();
  EXPECT_EQ(log->devices, (std::vector<std::string>{"sink-a", "sink-a", "sink-a", "sink-b"}));
  EXPECT_EQ(log->kindQuestions, 2);
  const std::string level = "OS volume: 50% (effective phone volume 50%)";
  EXPECT_EQ(said.All(), (std::vector<std::string>{level, osvol::FollowingSinkNote("sink-b"), level}));
  std::lock_guard lock(choice->mu);
  EXPECT_EQ(choice->asked, 2);
  EXPECT_EQ(choice->live, std::vector<bool>{true});
}

TEST(Tracker, NewUsesPactl) {
  gain::Control vol;
  auto tracker = osvol::Tracker::New("", std::chrono::milliseconds(250), vol);
  EXPECT_EQ(tracker->BackendName(), "pactl");
  EXPECT_EQ(vol.OSFactorValue(), 256);
}

// The pactl backend against fake pactl scripts that log their arguments to "calls".
class PactlBackend : public ::testing::Test {
 protected:
  void FakePactl(const std::string& answers) {
    fake.Tool("pactl", "echo \"$*\" >> \"$DIR/calls\"\ncase \"$1\" in\n" + answers + "\nesac");
  }
  FakeToolDir fake;
  osvol::pactlBackend be;
  std::shared_ptr<Context> ctx = Context::Background();
};

TEST_F(PactlBackend, MutedSinkSkipsTheVolumeQuery) {
  FakePactl("get-sink-mute) echo 'Mute: yes';;\nget-sink-volume) echo 'Volume: 50%';;");
  auto r = be.read(*ctx, "");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Muted);
  EXPECT_EQ(r->Percent, 0);
  EXPECT_EQ(fake.read("calls"), "get-sink-mute @DEFAULT_SINK@\n");
}

TEST_F(PactlBackend, UnmutedSinkAveragesTheVolume) {
  FakePactl("get-sink-mute) echo 'Mute: no';;\n"
            "get-sink-volume) echo 'Volume: front-left: 32768 /  50% / -18.06 dB,   front-right: 34000 /  52% / -17 dB';;");
  auto r = be.read(*ctx, "speakers");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Muted);
  EXPECT_EQ(r->Percent, 51);
  EXPECT_EQ(fake.read("calls"), "get-sink-mute speakers\nget-sink-volume speakers\n");
}

TEST_F(PactlBackend, FailedMuteQueryCountsAsUnmuted) {
  // A failing query's output is not believed, even when it says yes.
  FakePactl("get-sink-mute) echo 'Mute: yes'; exit 1;;\nget-sink-volume) echo '70%';;");
  auto r = be.read(*ctx, "");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Muted);
  EXPECT_EQ(r->Percent, 70);
}

TEST_F(PactlBackend, ReadFailures) {
  struct Case {
    const char* name;
    std::string answers;
  };
  const Case cases[] = {
      {"volume query fails", "get-sink-mute) echo 'Mute: no';;\nget-sink-volume) echo '50%'; exit 1;;"},
      {"no percent group", "get-sink-mute) echo 'Mute: no';;\nget-sink-volume) echo 'Volume: 32768';;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePactl(c.answers);
    auto r = be.read(*ctx, "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Message().starts_with("get-sink-volume @DEFAULT_SINK@: ")) << r.error().Message();
  }
  FakeToolDir empty;  // no pactl at all
  EXPECT_FALSE(be.read(*ctx, "").ok());
}

// A user in French: pactl answers "Mute: oui" unless it runs in the C locale.
TEST_F(PactlBackend, AsksInTheCLocaleWhateverTheUsersLanguage) {
  ScopedEnv lang("LANG", "fr_FR.UTF-8"), lcAll("LC_ALL", "fr_FR.UTF-8");
  FakePactl("get-default-sink) [ \"$LC_ALL\" = C ] || exit 1; echo S;;\n"
            "get-sink-mute) if [ \"$LC_ALL\" = C ]; then echo 'Mute: yes'; else echo 'Mute: oui'; fi;;\n"
            "get-sink-volume) echo 'Volume: 50%';;");
  EXPECT_TRUE(be.available(*ctx));
  auto r = be.read(*ctx, "");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Muted);
}

TEST_F(PactlBackend, Available) {
  FakePactl("get-default-sink) echo S;;");
  EXPECT_TRUE(be.available(*ctx));
  EXPECT_EQ(fake.read("calls"), "get-default-sink\n");
  FakePactl("get-default-sink) echo 'Connection failure' >&2; exit 1;;");
  EXPECT_FALSE(be.available(*ctx));
  {
    FakeToolDir empty;
    EXPECT_FALSE(be.available(*ctx));
  }
  auto ended = Context::Background();
  ended->Cancel();
  FakePactl("get-default-sink) echo S;;");
  EXPECT_FALSE(be.available(*ended));
}

}  // namespace
