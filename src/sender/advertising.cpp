#include "sender/advertising.h"

#include <fmt/format.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <utility>

#include "advertise/notes.h"
#include "advertise/responder.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/log_limit.h"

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

void AvahiFailure::Record(std::string why, Clock::time_point at) {
  std::lock_guard lock(mu_);
  why_ = std::move(why);
  at_ = at;
}

std::string AvahiFailure::Note(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!at_ || now - *at_ >= Window) return {};
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - *at_).count();
  return fmt::format("mDNS: avahi-publish failed {} s ago: {}; using the built-in responder", ago, why_);
}

// One advertiser on its thread, cancelled and joined when it is destroyed.
class Advertising::Run {
 public:
  Run(const platform::Context& parent, advertise::Responder responder, const std::string& name, uint16_t port,
      AvahiFailure& avahi, platform::LogLimiter& said)
      : ctx_(platform::Context::WithCancel(parent)), name_(name), port_(port) {
    const std::string backend = responder.Backend();
    builtin_ = backend == "builtin";
    // Said before the advertiser starts, so whatever it reports comes after.
    LogAdvertising(name, backend, port);
    thread_ = std::thread([this, r = std::move(responder), &avahi, &said]() mutable {
      for (;;) {
        const advertise::Event ev = r.Run(*ctx_);
        // Registrations still work by address; the line says why phones see nothing.
        if (std::string note = advertise::Note(ev); !note.empty()) LogAdvertiser(said, note);
        // The built-in responder without an address yet: it publishes once one comes.
        if (ev.kind == advertise::Event::Kind::Waiting) continue;
        if (ev.kind != advertise::Event::Kind::HandedOver) break;
        // Only avahi-publish hands over, to the built-in responder.
        avahi.Record(AvahiWhy(ev), AvahiFailure::Clock::now());
        builtin_ = true;
        LogAdvertising(name_, ev.next, port_);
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
  advertise::Responder responder = advertise::Responder::New(name, port);
  if (responder.Backend() == "avahi") {
    if (std::string note = avahi_.Note(AvahiFailure::Clock::now()); !note.empty()) {
      platform::LogLine(note);
      responder = advertise::Responder::BuiltinOnly(name, port);
    }
  }
  current_ = std::make_unique<Run>(parent_, std::move(responder), name, port, avahi_, said_);
}

void Advertising::Stop() { current_.reset(); }

}  // namespace sender
