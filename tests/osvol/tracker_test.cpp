#include "osvol/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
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

#include "osvol/pactl_backend.h"
#include "platform/wakeup.h"
#include "support/fake_tool.h"

namespace {

using osvol::Reading;
using platform::Context;

// Change events the test feeds by hand; Take hands over all fed since the last call,
// merged, as a real watch does with what one read brings.
struct Feed {
  std::mutex mu;  // a test may feed from its own thread
  std::deque<osvol::Changes> pending;
  platform::Wakeup ready;
  void push(osvol::Changes c, int times = 1) {
    {
      std::lock_guard lock(mu);
      for (int i = 0; i < times; ++i) pending.push_back(c);
    }
    ready.Notify();
  }
};

struct ScriptedWatch : osvol::ChangeWatch {
  explicit ScriptedWatch(std::shared_ptr<Feed> f) : feed(std::move(f)) {}
  int fd() const override { return feed->ready.fd(); }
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
  std::string why() const override { return "scripted end"; }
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

  // What sinkKind answers; unset: a sink to follow.
  std::function<platform::Result<osvol::SinkKind>()> kind;
  platform::Result<osvol::SinkKind> sinkKind(const Context& ctx, const std::string& device) override {
    ++log->kindQuestions;
    return kind ? kind() : backend::sinkKind(ctx, device);
  }

  platform::Result<std::unique_ptr<osvol::ChangeWatch>> watch(const Context&) override {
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
  std::optional<Reading> read(const Context&, const std::string& device) override {
    log->devices.push_back(device);
    std::optional<Reading> r;
    if (!readings.empty()) {
      r = readings.front();
      readings.pop_front();
    }
    if (afterRead) afterRead();
    return r;
  }
};

// What a tracker says, kept for the test; lines may come from the tracker's thread.
struct Said {
  std::mutex mu;
  std::vector<std::string> lines;
  osvol::Notes notes() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(Target, EmptySelectsTheDefaultSink) {
  EXPECT_EQ(osvol::target(""), "@DEFAULT_SINK@");
  EXPECT_EQ(osvol::target("speakers"), "speakers");
}

TEST(Tracker, FactorFollowsReadings) {
  // changed: whether the bridge is woken, which only a new factor does.
  struct Step {
    const char* name;
    std::optional<Reading> reading;
    double factor;
    bool changed;
  };
  const Step steps[] = {
      {"two channels averaged", Reading{51, false}, 0.51, true},
      {"33%", Reading{33, false}, 0.33, true},
      {"failed poll keeps the last factor", std::nullopt, 0.33, false},
      {"33% again", Reading{33, false}, 0.33, false},
      {"150%", Reading{150, false}, 1.5, true},
      {"500% has no ceiling here", Reading{500, false}, 5.0, true},
      {"fraction of a thousandth truncated", Reading{33.59, false}, 0.335, true},
      {"less than a thousandth away", Reading{33.5, false}, 0.335, false},
      {"muted, whatever the percent", Reading{80, true}, 0, true},
      {"failed poll while muted stays muted", std::nullopt, 0, false},
      {"unmuted at 100%", Reading{100, false}, 1.0, true},
      {"negative percent", Reading{-5, false}, 0, true},
      {"not a number", Reading{std::numeric_limits<double>::quiet_NaN(), false}, 0, false},
      {"beyond the 64-bit range", Reading{1e30, false}, static_cast<double>(std::numeric_limits<int64_t>::max()) / 1000,
       true},
  };
  auto be = std::make_unique<ScriptedBackend>();
  for (const auto& s : steps) be->readings.push_back(s.reading);
  auto tracker = osvol::Tracker::WithBackend("speakers", std::chrono::milliseconds(250), std::move(be));
  auto ctx = Context::Background();

  EXPECT_EQ(tracker->Factor(), 1.0);  // before any poll
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    tracker->pollOnce(*ctx);
    EXPECT_DOUBLE_EQ(tracker->Factor(), s.factor);
    EXPECT_EQ(tracker->TakeChange(), s.changed);
  }
}

TEST(Tracker, FailedPollsBeforeAnyGoodOneKeepUnity) {
  auto be = std::make_unique<ScriptedBackend>();
  be->readings = {std::nullopt, std::nullopt};
  auto tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(250), std::move(be));
  auto ctx = Context::Background();
  tracker->pollOnce(*ctx);
  tracker->pollOnce(*ctx);
  EXPECT_EQ(tracker->Factor(), 1.0);
}

TEST(Tracker, ProbeRemembersTheAnswer) {
  for (bool usable : {true, false}) {
    auto be = std::make_unique<ScriptedBackend>();
    be->usable = usable;
    auto tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(250), std::move(be));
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
  auto tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(1), std::move(be));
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
    if (++reads == 3) ctx->cancel();
  };
  auto tracker = osvol::Tracker::WithBackend("sink-a", std::chrono::milliseconds(1), std::move(be));
  tracker->Run(*ctx);
  EXPECT_EQ(log->probes, 1);
  EXPECT_EQ(log->devices, (std::vector<std::string>{"sink-a", "sink-a", "sink-a"}));
  EXPECT_DOUBLE_EQ(tracker->Factor(), 0.4);
}

// Cancels ctx once when(): checked every 5 ms, then after quiet has passed, so a test
// can see that nothing more happens.
std::thread cancelAfter(std::shared_ptr<Context> ctx, std::function<bool()> when, std::chrono::milliseconds quiet) {
  return std::thread([ctx, when, quiet] {
    auto never = Context::Background();
    while (!when()) platform::Sleep(*never, std::chrono::milliseconds(5));
    platform::Sleep(*never, quiet);
    ctx->cancel();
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
      case 1: feed->push(kClientEvent); break;      // the watch is live: one more reading, then no polling
      case 2: feed->push(kSinkEvent, 100); break;   // a burst during a reading: one reading after it
      case 3: feed->push(kClientEvent, 5); break;   // the readings' own client lines: nothing
    }
  };
  auto log = be->log;
  // At a period of 1 ms, polling would read about 200 times while the test waits.
  auto tracker = osvol::Tracker::WithBackend("spk", std::chrono::milliseconds(1), std::move(be));
  std::thread canceller = cancelAfter(ctx, [&] { return reads >= 3; }, std::chrono::milliseconds(200));
  tracker->Run(*ctx);
  canceller.join();
  EXPECT_EQ(reads, 3);
  EXPECT_DOUBLE_EQ(tracker->Factor(), 0.3);
  EXPECT_EQ(log->watches, 1);
}

TEST(Tracker, EndedWatchFallsBackToPolling) {
  auto ctx = Context::Background();
  auto feed = std::make_shared<Feed>();
  auto be = std::make_unique<ScriptedBackend>();
  be->feeds = {feed};
  std::atomic<int> reads = 0;
  be->afterRead = [&] {
    if (++reads == 1) feed->push(kSinkEvent);  // live...
    if (reads == 2) feed->push(kEnd);          // ...and gone
    if (reads == 30) ctx->cancel();
  };
  auto log = be->log;
  auto tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(1), std::move(be));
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
      feed->push(kClientEvent);
    }
  };
  Said said;
  auto tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(10), std::move(be), said.notes());
  std::thread canceller = cancelAfter(ctx, [&] { return readsBeforeRetry >= 0; }, std::chrono::milliseconds(300));
  tracker->Run(*ctx);
  canceller.join();
  EXPECT_EQ(log->watches, 2);
  EXPECT_GE(readsBeforeRetry, 20) << "no polling while the watch was missing";
  // The poll that saw the new watch start, and the one when it proved itself.
  EXPECT_LE(reads - readsBeforeRetry, 3) << "polling went on once the watch was back";
  EXPECT_EQ(said.all(), (std::vector<std::string>{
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
  auto tracker = osvol::Tracker::WithBackend("spk", std::chrono::milliseconds(1), std::move(be), said.notes());
  std::thread run([&] { tracker->Run(*ctx); });

  auto never = Context::Background();
  auto waitUntil = [&](const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) platform::Sleep(*never, std::chrono::milliseconds(5));
    return cond();
  };
  ASSERT_TRUE(waitUntil([&] { return log->kindQuestions == 1; }));
  feed->push(kSinkEvent);  // the slider moved: nothing to read on such a sink
  feed->push(kClientEvent);
  platform::Sleep(*never, std::chrono::milliseconds(100));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(tracker->Factor(), 1.0);
  EXPECT_EQ(log->kindQuestions, 1);

  post = false;  // another sink is the default now
  feed->push({.heard = true, .reread = true, .resink = true});
  EXPECT_TRUE(waitUntil([&] { return reads == 1; }));
  EXPECT_EQ(log->kindQuestions, 2);
  EXPECT_DOUBLE_EQ(tracker->Factor(), 0.5);
  ctx->cancel();
  run.join();
  // The finding is said once, through the tracker's notes; the sink that follows as usual says nothing.
  EXPECT_EQ(said.all(), std::vector<std::string>{osvol::PostVolumeLine({.postVolume = true, .why = "scripted", .sink = "spk"})});
}

TEST(Tracker, NewUsesPactl) {
  auto tracker = osvol::Tracker::New("", std::chrono::milliseconds(250));
  EXPECT_EQ(tracker->BackendName(), "pactl");
  EXPECT_EQ(tracker->Factor(), 1.0);
}

// The pactl backend against fake pactl scripts that log their arguments to "calls".
class PactlBackend : public ::testing::Test {
 protected:
  void fakePactl(const std::string& answers) {
    fake.tool("pactl", "echo \"$*\" >> \"$DIR/calls\"\ncase \"$1\" in\n" + answers + "\nesac");
  }
  FakeToolDir fake;
  osvol::pactlBackend be;
  std::shared_ptr<Context> ctx = Context::Background();
};

TEST_F(PactlBackend, MutedSinkSkipsTheVolumeQuery) {
  fakePactl("get-sink-mute) echo 'Mute: yes';;\nget-sink-volume) echo 'Volume: 50%';;");
  auto r = be.read(*ctx, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Muted);
  EXPECT_EQ(r->Percent, 0);
  EXPECT_EQ(fake.read("calls"), "get-sink-mute @DEFAULT_SINK@\n");
}

TEST_F(PactlBackend, UnmutedSinkAveragesTheVolume) {
  fakePactl("get-sink-mute) echo 'Mute: no';;\n"
            "get-sink-volume) echo 'Volume: front-left: 32768 /  50% / -18.06 dB,   front-right: 34000 /  52% / -17 dB';;");
  auto r = be.read(*ctx, "speakers");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Muted);
  EXPECT_EQ(r->Percent, 51);
  EXPECT_EQ(fake.read("calls"), "get-sink-mute speakers\nget-sink-volume speakers\n");
}

TEST_F(PactlBackend, FailedMuteQueryCountsAsUnmuted) {
  // A failing query's output is not believed, even when it says yes.
  fakePactl("get-sink-mute) echo 'Mute: yes'; exit 1;;\nget-sink-volume) echo '70%';;");
  auto r = be.read(*ctx, "");
  ASSERT_TRUE(r.has_value());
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
    fakePactl(c.answers);
    EXPECT_EQ(be.read(*ctx, ""), std::nullopt);
  }
  FakeToolDir empty;  // no pactl at all
  EXPECT_EQ(be.read(*ctx, ""), std::nullopt);
}

TEST_F(PactlBackend, Available) {
  fakePactl("get-default-sink) echo S;;");
  EXPECT_TRUE(be.available(*ctx));
  EXPECT_EQ(fake.read("calls"), "get-default-sink\n");
  fakePactl("get-default-sink) echo 'Connection failure' >&2; exit 1;;");
  EXPECT_FALSE(be.available(*ctx));
  {
    FakeToolDir empty;
    EXPECT_FALSE(be.available(*ctx));
  }
  auto ended = Context::Background();
  ended->cancel();
  fakePactl("get-default-sink) echo S;;");
  EXPECT_FALSE(be.available(*ended));
}

}  // namespace
