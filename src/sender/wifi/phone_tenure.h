#pragma once
// Which WiFi phones hold the stream's places, and what each keeps between its
// streams: the one owner of that fact. Pure, with time passed in; the WiFi loop
// only waits, asks, streams and reports back.
//
// A place is taken by a register whose source showed presence, while a place is
// free. After its stream, a phone may keep its place for a while:
//  - the first claim: after a stream that ended with the phone unreachable (which
//    any host on the network can forge with ICMP errors), only that phone's address
//    may take the place for ClaimWindow; a register from another address is held
//    and answered when the window has passed without the phone;
//  - a capture outage: after a stream that played ended with a capture error (the
//    sound server restarted, say), the phone keeps its place and the capture is
//    tried again after FirstTryPause, then twice as long each time up to
//    LastTryPause, each try one stream to the same phone. The first datagram that
//    goes out ends the outage. The place is kept from others for ClaimWindow, and
//    after that until another phone asks for it. A register from the outage's phone
//    only updates its port: it waits for the next try, as a stream started now
//    would fail at once.
// The previous phone's registers are checked first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/backoff.h"
#include "platform/net/address.h"

namespace sender {

class PhoneTenure {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration ClaimWindow = std::chrono::seconds(10);
  static constexpr platform::Duration FirstTryPause = std::chrono::seconds(1);
  static constexpr platform::Duration LastTryPause = std::chrono::seconds(10);

  // places: how many phones may stream at once.
  explicit PhoneTenure(size_t places = 1) : places_(places) {}

  // What becomes of a register whose source showed presence.
  enum class Answer {
    Stream,      // stream to it now
    Held,        // a kept place's window runs: answered by Due once it has passed
    WaitForTry,  // the phone of an outage: its next try goes to the port it named
    Streaming,   // that address streams already
    Full,        // every place streams
  };
  Answer Registered(const platform::Address& phone, Clock::time_point now);

  // A phone whose time has come without a register now: the held register once the
  // window has passed, or the phone of an outage whose next try is due. The loop
  // streams to it (after asking IsTry).
  std::optional<platform::Address> Due(Clock::time_point now);
  // When Due may have something next; empty when nothing is pending.
  std::optional<Clock::time_point> WakeAt() const;
  // The address whose registers are checked first: the phone that streamed last.
  std::optional<uint32_t> Preferred() const { return last_; }

  // Whether a stream to phone now is a try of its outage (no new register).
  bool IsTry(const platform::Address& phone) const;
  // The phone of a due try did not show presence: its place goes.
  void Absent(const platform::Address& phone);
  // The other path holds the stream: the phone gets nothing now. True when it was
  // the phone of an outage, which is let go.
  bool TurnedAway(const platform::Address& phone);

  // The stream to phone starts now.
  void Streaming(const platform::Address& phone, Clock::time_point now);
  // Its first datagram went out. True when that ends an outage: sound is back.
  bool Sounded(const platform::Address& phone);

  enum class End { Clean, Canceled, CaptureFailed, Unreachable, Refused, Other };
  struct After {
    bool quiet = false;        // a try that found no sound: nothing to say, wait on
    bool outageBegan = false;  // the phone keeps its place while the capture is tried again
    bool claimKept = false;    // the phone keeps its place for ClaimWindow
  };
  // The stream to phone ended. otherPathWaited: a phone of the other path asked for
  // the stream meanwhile, and gets it rather than an outage.
  After Ended(const platform::Address& phone, End end, bool otherPathWaited, Clock::time_point now);

  // How many places are taken (streaming or kept).
  size_t Taken() const { return taken_.size(); }

 private:
  struct Outage {
    // Spelled out rather than left to member initializers: an optional of this type
    // is a member of the enclosing class, which is not complete where they are read.
    Outage() : pauses(FirstTryPause, LastTryPause) {}
    platform::Backoff pauses;
    Clock::time_point nextTry{};
  };
  struct Place {
    platform::Address phone;
    bool streaming = false;
    bool sounded = false;                       // the current stream sent a datagram
    std::optional<Clock::time_point> keptUntil;  // others are held off until then
    std::optional<Outage> outage;
  };

  Place* Find(uint32_t ipv4);
  const Place* Find(uint32_t ipv4) const;
  void Drop(uint32_t ipv4);
  // Places whose window passed: a kept one goes, an outage stays until asked for.
  void Tidy(Clock::time_point now);
  // A place for a new phone: a free one, or one of an outage whose window passed.
  bool MakeRoom();

  size_t places_;
  std::vector<Place> taken_;
  std::optional<platform::Address> held_;
  std::optional<uint32_t> last_;
};

}  // namespace sender
