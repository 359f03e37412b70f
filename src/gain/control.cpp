#include "gain/control.h"

#include <cmath>
#include <limits>

#include "gain/apply.h"

namespace gain {
namespace {

int32_t holdQ8(int32_t q) { return q < 0 ? 0 : q > maxVol ? maxVol : q; }

// The packed word: the user's factor in bits 0-15, the desktop's in 16-31 and
// their product, the factor applied to samples, in 32-47. Each is 0..maxVol.
uint64_t pack(int32_t manual, int32_t os) {
  return static_cast<uint64_t>(manual) | static_cast<uint64_t>(os) << 16 |
         static_cast<uint64_t>(combine(manual, os)) << 32;
}
int32_t manualOf(uint64_t s) { return static_cast<int32_t>(s & 0xFFFF); }
int32_t osOf(uint64_t s) { return static_cast<int32_t>(s >> 16 & 0xFFFF); }
int32_t q8Of(uint64_t s) { return static_cast<int32_t>(s >> 32 & 0xFFFF); }

}  // namespace

int32_t clampQ8(double v) {
  double x = v * 256;
  x = x + 0.5;
  int32_t q;
  if (std::isnan(x)) {
    q = 0;
  } else if (x >= 2147483648.0) {
    q = std::numeric_limits<int32_t>::max();
  } else if (x <= -2147483649.0) {
    q = std::numeric_limits<int32_t>::min();
  } else {
    q = static_cast<int32_t>(x);  // truncates toward zero
  }
  return holdQ8(q);
}

int32_t combine(int32_t a, int32_t b) {
  const int64_t e = int64_t{a} * b / 256;
  return static_cast<int32_t>(e > maxVol ? maxVol : e);
}

Control::Control(double vol) : state_(pack(clampQ8(vol), unity)) {}

std::unique_ptr<Control> Control::New(double vol) { return std::make_unique<Control>(vol); }

template <typename F>
uint64_t Control::update(bool manual, F f) {
  uint64_t old = state_.load();
  uint64_t next;
  do {
    next = manual ? pack(f(manualOf(old)), osOf(old)) : pack(manualOf(old), f(osOf(old)));
  } while (!state_.compare_exchange_weak(old, next));
  return next;
}

void Control::Set(double vol) {
  const int32_t q = clampQ8(vol);
  update(true, [q](int32_t) { return q; });
}

void Control::SetOS(int32_t q8) {
  const int32_t q = holdQ8(q8);
  update(false, [q](int32_t) { return q; });
}

double Control::Get() const { return manualValue() * (1.0 / 256); }

double Control::Effective() const { return q8Value() * (1.0 / 256); }

double Control::Add(double delta) {
  // One step from the factor it read, so two commands at once both count.
  const uint64_t s = update(true, [delta](int32_t m) { return clampQ8(m * (1.0 / 256) + delta); });
  return manualOf(s) * (1.0 / 256);
}

void Control::Apply(std::span<uint8_t> buf) const {
  const int32_t q = q8Value();
  if (q == unity) {
    return;
  }
  applyFast(buf.data(), buf.size(), q);
}

int32_t Control::q8Value() const { return q8Of(state_.load()); }
int32_t Control::manualValue() const { return manualOf(state_.load()); }
int32_t Control::osFactorValue() const { return osOf(state_.load()); }

}  // namespace gain
