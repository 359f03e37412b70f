/*
 * Runs the publishers one at a time in list order, keeping its place in next_ between calls. Run
 * blocks in the current publisher and turns its Outcome into one Event; the owner calls Run again
 * after HandedOver or Waiting. next_ only moves forward, so a publisher that gave up is not tried
 * again by this object.
 */
#include "advertise/responder.h"

#include "advertise/avahi.h"
#include "advertise/builtin.h"

namespace advertise {

Responder Responder::New(std::string instance, uint16_t port, BuiltinPublisher::AddressesHook onAddresses) {
  std::vector<std::unique_ptr<const Publisher>> publishers;
  // instance is copied here because the next line moves it away.
  publishers.push_back(std::make_unique<AvahiPublisher>(instance, port));
  publishers.push_back(std::make_unique<BuiltinPublisher>(std::move(instance), port, std::move(onAddresses)));
  return Responder(std::move(publishers));
}

Responder Responder::BuiltinOnly(std::string instance, uint16_t port, BuiltinPublisher::AddressesHook onAddresses) {
  std::vector<std::unique_ptr<const Publisher>> publishers;
  publishers.push_back(std::make_unique<BuiltinPublisher>(std::move(instance), port, std::move(onAddresses)));
  return Responder(std::move(publishers));
}

Responder::Responder(std::vector<std::unique_ptr<const Publisher>> publishers) : publishers_(std::move(publishers)) {}

std::string Responder::Backend() const {
  // Starting at next_ leaves out backends already given up; when none is available, the last one's
  // name stands in.
  for (size_t i = next_; i < publishers_.size(); ++i) {
    if (publishers_[i]->Available()) return std::string(publishers_[i]->Name());
  }
  return publishers_.empty() ? std::string() : std::string(publishers_.back()->Name());
}

Event Responder::Run(const platform::Context& ctx) {
  for (;;) {
    if (next_ >= publishers_.size()) {
      if (ctx.Done()) return Event{Event::Kind::Ended, ctx.Err(), {}, {}};
      return Event{Event::Kind::Failed, platform::Error("nothing left to advertise with"), {}, {}};
    }
    const Publisher& current = *publishers_[next_];
    Outcome out = waiting_ ? current.WaitAndRun(ctx) : current.Run(ctx);
    waiting_ = false;
    if (out.waiting && !ctx.Done()) {
      waiting_ = true;
      return Event{Event::Kind::Waiting, std::move(out.status), {}, {}};
    }
    const bool last = next_ + 1 == publishers_.size();
    // One that never started gives way at once, even to a context that has ended.
    if (!out.started && !last) {
      ++next_;
      continue;
    }
    // Tested before next_ moves, so an ended context does not use up this publisher.
    if (ctx.Done()) return Event{Event::Kind::Ended, std::move(out.status), {}, {}};
    ++next_;
    // next_ now equals the list size, so a further Run reports that nothing is left.
    if (last) return Event{Event::Kind::Failed, std::move(out.status), std::move(out.lastLine), {}};
    return Event{Event::Kind::HandedOver, std::move(out.status), std::move(out.lastLine), publishers_[next_]->Name()};
  }
}

}  // namespace advertise
