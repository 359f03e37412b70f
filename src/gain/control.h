#pragma once
// The sender's one software volume: the user's factor times the desktop's factor,
// held in Q8 fixed point (256 is 1.0) so that scaling a payload is integer work only.
// Every field is a lone atomic; the object takes no lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace gain {

inline constexpr int32_t unity = 256;     // factor 1.0
inline constexpr int32_t maxVol = 1024;   // factor 4.0, the ceiling of every Q8 value

// v in Q8, rounded half up, then held to 0..maxVol. Negative factors and NaN give 0.
int32_t clampQ8(double v);

class Control {
 public:
  // The desktop's factor starts at 1.0; the user's is vol.
  static std::unique_ptr<Control> New(double vol);

  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The user's factor.
  void Set(double vol);
  // The desktop's factor.
  void SetOS(double factor);
  // The user's factor as a double.
  double Get() const;
  // The factor applied to samples.
  double Effective() const;
  // Raises (or lowers) the user's factor by delta; returns the new one.
  double Add(double delta);
  // Scales the 16-bit little-endian samples of buf in place by the effective factor,
  // read once for the whole buffer. Leaves buf alone at 1.0 and ignores an odd last byte.
  void Apply(std::span<uint8_t> buf) const;

  // The raw Q8 fields.
  int32_t q8Value() const { return q8_.load(); }
  int32_t manualValue() const { return manual_.load(); }
  int32_t osFactorValue() const { return osFactor_.load(); }

 private:
  Control() = default;
  void recompute();

  std::atomic<int32_t> q8_{0};
  std::atomic<int32_t> manual_{0};
  std::atomic<int32_t> osFactor_{0};
};

}  // namespace gain
