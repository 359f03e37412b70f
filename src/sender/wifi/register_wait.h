#pragma once
// The wait for a phone: bind the control port, advertise it, and take the first
// valid register datagram (a whole one, naming a port a phone app can listen on)
// from a neighbour on the local network that shows it is there.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/log_limit.h"
#include "platform/net/address.h"
#include "sender/wifi/advertising.h"

namespace sender {

// Whether a register naming port may be followed: not a privileged port (no app
// can listen there, and a stream to one is aimed at a service), not mDNS, not the
// control port itself.
bool PhoneMayListenOn(uint16_t port, uint16_t controlPort);

// The lines a wait says about the registers it ignores, each kind at most once a
// minute. The WiFi loop owns them across its waits, so a flood of forged datagrams
// cannot flood the log either.
class RegisterNotes : public platform::LogLimiter {
 public:
  RegisterNotes() : platform::LogLimiter(std::chrono::minutes(1)) {}
};

// Who may stream, asked by the wait. It runs on the wait's thread only.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Admission() = default;
  // A register whose source showed presence: true when the wait returns it now (an
  // admission that serves phones while the wait goes on streams to it itself).
  virtual bool Admit(const platform::Address& phone, Clock::time_point now) = 0;
  // A phone whose time has come without a register now: the wait returns it.
  virtual std::optional<platform::Address> Due(Clock::time_point now) = 0;
  // A descriptor the wait polls beside the control port, or -1; Woken is called on
  // the wait's thread once it is readable (a stream that ended, say).
  virtual int WakeFd() const { return -1; }
  virtual void Woken(Clock::time_point now) { (void)now; }
  // When Due may answer next; empty when nothing is pending.
  virtual std::optional<Clock::time_point> WakeAt() const = 0;
  // The address whose registers are checked first.
  virtual std::optional<uint32_t> Preferred() const = 0;
  // Whether this wait only bridges the pause between two tries of a phone that
  // keeps its place: the advertising line was said already.
  virtual bool Bridging() const = 0;
};

// Returns the phone's audio address: the datagram's IPv4 source with the port it
// announced. Errors: "bind control port 45678: " and the system's reason ("address
// already in use"), "read control port: " and the system's reason when reads of
// the port failed for 10 s in a row, or the context's error.
// The advertiser is kept in ads: it goes on advertising after the wait returns,
// until the caller stops it or the next wait needs another.
// A register counts once its source has answered a presence probe or resolved on
// the link within a few seconds (RegisterCandidates); the admission's preferred
// address is checked first, and it decides which register is returned, or which
// phone it hands out itself when its time has come (Due).
platform::Result<platform::Address> advertiseAndWait(const platform::Context& ctx, const std::string& name,
                                                     uint16_t controlPort, Advertising& ads, Admission& admission,
                                                     RegisterNotes& notes);

}  // namespace sender
