#include "osvol/tracker.h"

#include <cmath>
#include <limits>

#include "osvol/pactl_backend.h"
#include "osvol/sink_kind.h"

namespace osvol {
namespace {

// trunc(percent × 10) as a signed 64-bit integer, never below 0. Values beyond the
// 64-bit range saturate and NaN gives 0, so no conversion is ever undefined.
int64_t percentToMilli(double percent) {
  double milli = std::trunc(percent * 10);
  if (!(milli > 0)) return 0;
  if (milli >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(milli);
}

}  // namespace

Tracker::Tracker(std::string device, platform::Duration period, std::unique_ptr<backend> be, Notes notes)
    : device_(std::move(device)), period_(period), be_(std::move(be)), notes_(std::move(notes)) {}

std::shared_ptr<Tracker> Tracker::New(std::string device, platform::Duration period, Notes notes) {
  return WithBackend(std::move(device), period, std::make_unique<pactlBackend>(), std::move(notes));
}

std::shared_ptr<Tracker> Tracker::WithBackend(std::string device, platform::Duration period,
                                              std::unique_ptr<backend> be, Notes notes) {
  return std::shared_ptr<Tracker>(new Tracker(std::move(device), period, std::move(be), std::move(notes)));
}

bool Tracker::Probe(const platform::Context& ctx) {
  bool ok = be_->available(ctx);
  avail_.store(ok);
  return ok;
}

void Tracker::pollOnce(const platform::Context& ctx) {
  if (postVolume_) return;
  std::optional<Reading> r = be_->read(ctx, device_);
  if (!r) return;
  setFactor(r->Muted ? 0 : percentToMilli(r->Percent));
}

void Tracker::CheckSink(const platform::Context& ctx) {
  platform::Result<SinkKind> kind = be_->sinkKind(ctx, device_);
  if (ctx.done()) return;
  std::string line;
  if (!kind.ok()) {
    postVolume_ = false;
    line = UnreadableSinkKindLine(device_, kind.error());
  } else {
    postVolume_ = kind->postVolume;
    if (postVolume_) line = PostVolumeLine(*kind);
  }
  // The reason first: the bridge logs the factor it brings as soon as it is set.
  if (!line.empty() && line != lastKindLine_) say(line);
  lastKindLine_ = line;
  if (postVolume_) setFactor(1000);
}

void Tracker::setFactor(int64_t milli) {
  if (factorMilli_.exchange(milli) != milli) changed_.Notify();
}

void Tracker::say(std::string_view line) const {
  if (notes_) notes_(line);
}

double Tracker::Factor() const { return static_cast<double>(factorMilli_.load()) / 1000.0; }

std::string Tracker::BackendName() const { return be_->name(); }

bool Tracker::Available() const { return avail_.load(); }

}  // namespace osvol
