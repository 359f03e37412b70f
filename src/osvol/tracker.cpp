/*
 * Keeps the gain control's OS factor in step with one sink. CheckSink finds out whether the sink
 * is post-volume, and pollOnce reads the slider only when it is not; both hand their level to
 * Show, which passes on changes alone. After ChooseSink returns true, postVolume_ still describes
 * the old sink until CheckSink runs again.
 */
#include "osvol/tracker.h"

#include "osvol/pactl_backend.h"
#include "osvol/sink_kind.h"

namespace osvol {

Tracker::Tracker(std::string device, platform::Duration period, std::unique_ptr<backend> be, gain::Control& vol,
                 Notes notes)
    : device_(std::move(device)), period_(period), be_(std::move(be)), vol_(vol), notes_(std::move(notes)) {}

std::shared_ptr<Tracker> Tracker::New(std::string device, platform::Duration period, gain::Control& vol,
                                      Notes notes) {
  return WithBackend(std::move(device), period, std::make_unique<pactlBackend>(), vol, std::move(notes));
}

std::shared_ptr<Tracker> Tracker::WithBackend(std::string device, platform::Duration period,
                                              std::unique_ptr<backend> be, gain::Control& vol, Notes notes) {
  return std::shared_ptr<Tracker>(new Tracker(std::move(device), period, std::move(be), vol, std::move(notes)));
}

bool Tracker::Probe(const platform::Context& ctx) {
  bool ok = be_->available(ctx);
  avail_.store(ok);
  return ok;
}

void Tracker::pollOnce(const platform::Context& ctx) {
  if (postVolume_) return;
  platform::Result<Reading> r = be_->read(ctx, device_);
  if (r.ok()) {
    Show(LevelOf(*r));
    return;
  }
  // The factor stays as it was; no level is shown that was not read.
  if (!ctx.Done() && readFailures_.Allow("read")) Say(ReadFailedNote(device_, r.error()));
}

bool Tracker::ChooseSink(const platform::Context& ctx) {
  if (!choice_) return false;
  std::optional<std::string> sink = choice_->SinkNow(ctx);
  if (!sink || *sink == device_ || ctx.Done()) return false;
  device_ = std::move(*sink);
  Say(FollowingSinkNote(device_));
  // A new sink: its kind and level are said again, as at start.
  shown_.reset();
  lastKindLine_.clear();
  return true;
}

void Tracker::CheckSink(const platform::Context& ctx) {
  platform::Result<SinkKind> kind = be_->SinkKindOf(ctx, device_);
  // A query cut short by ctx may fail too; leaving here keeps that from being logged as an
  // unreadable sink.
  if (ctx.Done()) return;
  std::string line;
  if (!kind.ok()) {
    postVolume_ = false;
    line = UnreadableSinkKindLine(device_, kind.error());
  } else {
    postVolume_ = kind->postVolume;
    if (postVolume_) line = PostVolumeLine(*kind);
  }
  // The reason first, then the level it brings.
  if (!line.empty() && line != lastKindLine_) Say(line);
  // Stored even when empty: a sink that stops being post-volume and later becomes so again is
  // announced anew.
  lastKindLine_ = line;
  if (postVolume_) Show(kPostVolume);
}

void Tracker::Show(const Level& level) {
  // An empty shown_ equals no level, so the first one after a start or a change of sink is passed
  // on. Going from 50 to 50.04 percent gives 500 tenths and q8 32 both times, so nothing is set or
  // said.
  if (shown_ == level) return;
  shown_ = level;
  vol_.SetOS(level.q8);
  Say(OSVolumeLine(level, vol_.ManualValue()));
}

void Tracker::Say(std::string_view line) const {
  if (notes_) notes_(line);
}

std::string Tracker::BackendName() const { return be_->name(); }

bool Tracker::Available() const { return avail_.load(); }

}  // namespace osvol
