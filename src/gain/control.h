#pragma once
// The sender's one software volume: the user's factor times the desktop's factor,
// held in Q8 fixed point (256 is 1.0) so that scaling a payload is integer work only.
// The user's factor, the desktop's and their product live packed in one atomic word:
// every write replaces all three at once (compare-and-swap), so the keyboard and the
// OS-volume follower can never leave a product of an older pair behind, and Apply
// reads the product with one load. The object takes no lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace gain {

inline constexpr int32_t unity = 256;     // factor 1.0
inline constexpr int32_t maxVol = 1024;   // factor 4.0, the ceiling of every Q8 value

// v in Q8, rounded half up, then held to 0..maxVol. Negative factors and NaN give 0.
int32_t clampQ8(double v);

// The product of two Q8 factors in Q8, floored and held to maxVol.
int32_t Combine(int32_t a, int32_t b);

class Control {
 public:
  // The desktop's factor starts at 1.0; the user's is vol.
  explicit Control(double vol = 1.0);
  static std::unique_ptr<Control> New(double vol);

  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The user's factor.
  void Set(double vol);
  // The desktop's factor, already in Q8 (held to 0..maxVol). Not a double: the
  // follower works out the factor in Q8 once, and a double here would be
  // truncated without a word.
  void SetOS(int32_t q8);
  void SetOS(double) = delete;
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
  int32_t Q8Value() const;
  int32_t ManualValue() const;
  int32_t OSFactorValue() const;

 private:
  // Replaces the user's factor (when manual) or the desktop's with what f makes of
  // the old one, and the product with theirs, in one step; returns the new word.
  template <typename F>
  uint64_t Update(bool manual, F f);

  std::atomic<uint64_t> state_;
};

}  // namespace gain
