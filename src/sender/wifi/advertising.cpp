#include "sender/wifi/advertising.h"

#include <fmt/format.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <utility>

#include "advertise/notes.h"
#include "advertise/responder.h"
#include "platform/text/format.h"
#include "platform/core/log.h"
#include "platform/core/log_limit.h"

namespace sender {
namespace {

// What the advertiser says about itself: why it stopped or could not start. A wait is
// entered again after every stream, so each distinct line is written at most once a
// minute.
void LogAdvertiser(platform::LogLimiter& said, const std::string& line) {
  if (said.Allow(line)) platform::Log("{}", line);
}

void LogAdvertising(const std::string& name, std::string_view backend, uint16_t port) {
  platform::Log("advertising {} via mDNS ({}) on control port {}; waiting for a phone…", platform::Quote(name),
                backend, port);
}

// avahi-publish's failure as the log says it: "exit status 1 (Daemon not running)".
std::string AvahiWhy(const advertise::Event& ev) {
  if (ev.status.ok()) return "exit status 0";
  const platform::Error& e = ev.status.error();
  std::string why = e.Cause() ? e.Cause()->Message() : e.Message();
  if (!ev.lastLine.empty()) why += fmt::format(" ({})", ev.lastLine);
  return why;
}

}  // namespace

bool AvahiFailure::Record(std::string why, Clock::time_point at) {
  std::lock_guard lock(mu_);
  at_ = at;
  why_ = std::move(why);
  if (why_ == said_) {
    ++since_;
    return false;
  }
  said_ = why_;
  saidAt_ = at;
  since_ = 0;
  return true;
}

void AvahiFailure::Ended(Clock::duration ran) {
  std::lock_guard lock(mu_);
  if (ran >= Worked) said_.clear();
}

bool AvahiFailure::Skip(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!at_ || now - *at_ >= Window) return false;
  if (!said_.empty()) ++since_;
  return true;
}

std::string AvahiFailure::Due(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (said_.empty() || since_ == 0 || now - saidAt_ < Window) return {};
  std::string line = fmt::format(
      "mDNS: avahi-publish still fails ({}); the built-in responder advertises ({} times since the last such line)",
      said_, since_);
  saidAt_ = now;
  since_ = 0;
  return line;
}

std::string BuiltinAddresses::Advertising(const std::vector<std::string>& addresses) {
  std::lock_guard lock(mu_);
  if (addresses == said_) return {};
  said_ = addresses;
  if (addresses.empty()) return {};
  std::string joined;
  for (const std::string& a : addresses) joined += (joined.empty() ? "" : ", ") + a;
  return fmt::format("mDNS: builtin responder: advertising on {}", joined);
}

void BuiltinAddresses::NoAddress() {
  std::lock_guard lock(mu_);
  said_.clear();
}

// One advertiser on its thread, cancelled and joined when it is destroyed.
class Advertising::Run {
 public:
  Run(const platform::Context& parent, advertise::Responder responder, const std::string& name, uint16_t port,
      AvahiFailure& avahi, BuiltinAddresses& addresses, platform::LogLimiter& said)
      : ctx_(platform::Context::WithCancel(parent)), name_(name), port_(port) {
    const std::string backend = responder.Backend();
    builtin_ = backend == "builtin";
    // Said before the advertiser starts, so whatever it reports comes after.
    LogAdvertising(name, backend, port);
    thread_ = std::thread([this, r = std::move(responder), &avahi, &addresses, &said]() mutable {
      const auto started = AvahiFailure::Clock::now();
      for (;;) {
        const advertise::Event ev = r.Run(*ctx_);
        const auto now = AvahiFailure::Clock::now();
        if (ev.kind == advertise::Event::Kind::HandedOver) {
          // Only avahi-publish hands over, to the built-in responder: said once per
          // cause, counted after that.
          builtin_ = true;
          if (avahi.Record(AvahiWhy(ev), now)) {
            platform::LogLine(advertise::Note(ev));
            LogAdvertising(name_, ev.next, port_);
          } else if (std::string count = avahi.Due(now); !count.empty()) {
            platform::LogLine(count);
          }
          continue;
        }
        if (ev.kind == advertise::Event::Kind::Ended && !builtin_) avahi.Ended(now - started);
        // Registrations still work by address; the line says why phones see nothing.
        if (std::string note = advertise::Note(ev); !note.empty()) LogAdvertiser(said, note);
        // The built-in responder without an address yet: it publishes once one comes.
        if (ev.kind != advertise::Event::Kind::Waiting) break;
        addresses.NoAddress();
      }
      ended_ = true;
    });
  }
  ~Run() {
    ctx_->Cancel();
    thread_.join();
  }

  // Whether it advertises name on port still.
  bool Serves(const std::string& name, uint16_t port) const { return !ended_ && name == name_ && port == port_; }
  std::string_view backend() const { return builtin_ ? "builtin" : "avahi"; }

 private:
  platform::Ctx ctx_;
  const std::string name_;
  const uint16_t port_;
  std::atomic<bool> builtin_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;  // last: it starts once everything it reads is set
};

Advertising::Advertising(const platform::Context& parent) : parent_(parent) {}

Advertising::~Advertising() { Stop(); }

void Advertising::Start(const std::string& name, uint16_t port, bool say) {
  if (current_ && current_->Serves(name, port)) {
    if (say) LogAdvertising(name, current_->backend(), port);
    return;
  }
  Stop();
  auto said = [this](const std::vector<std::string>& addresses) {
    if (std::string line = addresses_.Advertising(addresses); !line.empty()) platform::LogLine(line);
  };
  advertise::Responder responder = advertise::Responder::New(name, port, said);
  if (responder.Backend() == "avahi" && avahi_.Skip(AvahiFailure::Clock::now())) {
    responder = advertise::Responder::BuiltinOnly(name, port, said);
  }
  current_ = std::make_unique<Run>(parent_, std::move(responder), name, port, avahi_, addresses_, said_);
}

void Advertising::Stop() { current_.reset(); }

}  // namespace sender
