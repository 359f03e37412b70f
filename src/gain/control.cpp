/*
 * Turns volume factors into Q8 integers and scales sample buffers by their product. Each new
 * factor is held to 0..maxVol before Pack sees it, and Update publishes the rebuilt word. Readers
 * take one load and cut out their field, so two getter calls in a row may see different states.
 */
#include "gain/control.h"

#include <cmath>
#include <limits>

#include "gain/apply.h"

namespace gain {
namespace {

int32_t HoldQ8(int32_t q) { return q < 0 ? 0 : q > maxVol ? maxVol : q; }

// The packed word: the user's factor in bits 0-15, the desktop's in 16-31 and
// their product, the factor applied to samples, in 32-47. Each is 0..maxVol.
uint64_t Pack(int32_t manual, int32_t os) {
  // Both inputs must be non-negative: the cast would sign-extend a negative one over the higher
  // fields.
  return static_cast<uint64_t>(manual) | static_cast<uint64_t>(os) << 16 |
         static_cast<uint64_t>(Combine(manual, os)) << 32;
}
int32_t ManualOf(uint64_t s) { return static_cast<int32_t>(s & 0xFFFF); }
int32_t OsOf(uint64_t s) { return static_cast<int32_t>(s >> 16 & 0xFFFF); }
int32_t Q8Of(uint64_t s) { return static_cast<int32_t>(s >> 32 & 0xFFFF); }

}  // namespace

int32_t clampQ8(double v) {
  double x = v * 256;
  x = x + 0.5;
  int32_t q;
  // NaN and values outside int32_t go first, since casting them is undefined. In range, 0.3 gives
  // 76.8, then 77.3, then 77.
  if (std::isnan(x)) {
    q = 0;
  } else if (x >= 2147483648.0) {
    q = std::numeric_limits<int32_t>::max();
  } else if (x <= -2147483649.0) {
    q = std::numeric_limits<int32_t>::min();
  } else {
    q = static_cast<int32_t>(x);  // truncates toward zero
  }
  return HoldQ8(q);
}

int32_t Combine(int32_t a, int32_t b) {
  // 384 * 384 / 256 is 576, so 1.5 times 1.5 gives 2.25.
  const int64_t e = int64_t{a} * b / 256;
  return static_cast<int32_t>(e > maxVol ? maxVol : e);
}

Control::Control(double vol) : state_(Pack(clampQ8(vol), unity)) {}

std::unique_ptr<Control> Control::New(double vol) { return std::make_unique<Control>(vol); }

template <typename F>
uint64_t Control::Update(bool manual, F f) {
  uint64_t old = state_.load();
  uint64_t next;
  do {
    // A failed exchange reloads old, so f may run several times and must have no side effects.
    next = manual ? Pack(f(ManualOf(old)), OsOf(old)) : Pack(ManualOf(old), f(OsOf(old)));
  } while (!state_.compare_exchange_weak(old, next));
  return next;
}

void Control::Set(double vol) {
  const int32_t q = clampQ8(vol);
  Update(true, [q](int32_t) { return q; });
}

void Control::SetOS(int32_t q8) {
  const int32_t q = HoldQ8(q8);
  Update(false, [q](int32_t) { return q; });
}

double Control::Get() const { return ManualValue() * (1.0 / 256); }

double Control::Effective() const { return Q8Value() * (1.0 / 256); }

double Control::Add(double delta) {
  // One step from the factor it read, so two commands at once both count.
  const uint64_t s = Update(true, [delta](int32_t m) { return clampQ8(m * (1.0 / 256) + delta); });
  return ManualOf(s) * (1.0 / 256);
}

void Control::Apply(std::span<uint8_t> buf) const {
  const int32_t q = Q8Value();
  if (q == unity) {
    return;
  }
  ApplyFast(buf.data(), buf.size(), q);
}

int32_t Control::Q8Value() const { return Q8Of(state_.load()); }
int32_t Control::ManualValue() const { return ManualOf(state_.load()); }
int32_t Control::OSFactorValue() const { return OsOf(state_.load()); }

}  // namespace gain
