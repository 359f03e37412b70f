#include "gain/control.h"

#include <cmath>
#include <limits>

#include "gain/apply.h"

namespace gain {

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
  if (q < 0) {
    q = 0;
  }
  if (q > maxVol) {
    q = maxVol;
  }
  return q;
}

std::unique_ptr<Control> Control::New(double vol) {
  std::unique_ptr<Control> c(new Control());
  c->osFactor_.store(unity);
  c->Set(vol);
  return c;
}

void Control::Set(double vol) {
  manual_.store(clampQ8(vol));
  recompute();
}

void Control::SetOS(double factor) {
  osFactor_.store(clampQ8(factor));
  recompute();
}

double Control::Get() const { return manual_.load() * (1.0 / 256); }

double Control::Effective() const { return q8_.load() * (1.0 / 256); }

double Control::Add(double delta) {
  Set(Get() + delta);
  return Get();
}

void Control::Apply(std::span<uint8_t> buf) const {
  const int32_t q = q8_.load();
  if (q == unity) {
    return;
  }
  applyFast(buf.data(), buf.size(), q);
}

void Control::recompute() {
  const int64_t m = manual_.load();
  const int64_t o = osFactor_.load();
  int64_t e = m * o / 256;
  if (e > maxVol) {
    e = maxVol;
  }
  q8_.store(static_cast<int32_t>(e));
}

}  // namespace gain
