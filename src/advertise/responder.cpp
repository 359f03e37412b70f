#include "advertise/responder.h"

#include "platform/child.h"

namespace advertise {

namespace {

constexpr std::string_view avahiTool = "avahi-publish";

}  // namespace

Responder Responder::New(std::string instance, uint16_t port) { return Responder(std::move(instance), port); }

std::string Responder::Backend() const { return platform::LookPath(avahiTool).ok() ? "avahi" : "builtin"; }

platform::Status Responder::Run(const platform::Context& ctx, const Events& events) const {
  if (platform::LookPath(avahiTool).ok()) return runAvahi(ctx, events);
  return runBuiltin(ctx);
}

std::vector<uint8_t> Responder::buildResponse(const IPv4& ip, std::string_view host) const {
  return advertise::buildResponse(instance_, port_, ip, host);
}

}  // namespace advertise
