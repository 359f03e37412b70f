// Runs one advertiser until SIGINT or SIGTERM, for tests that watch it from
// another network namespace. Usage: mdns_responder_driver INSTANCE PORT
// Prints the backend, then the error Run returned, on standard error.

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "advertise/responder.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} INSTANCE PORT\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  unsigned long port = std::strtoul(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || port > 65535) {
    fmt::print(stderr, "bad port {}\n", argv[2]);
    return 2;
  }
  platform::Ctx ctx = platform::SignalContext();
  const advertise::Responder r = advertise::Responder::New(argv[1], static_cast<uint16_t>(port));
  fmt::print(stderr, "backend {}\n", r.Backend());
  platform::Status st = r.Run(*ctx);
  if (st.ok()) return 0;
  fmt::print(stderr, "{}\n", st.error().message());
  return st.error().canceled() ? 0 : 1;
}
