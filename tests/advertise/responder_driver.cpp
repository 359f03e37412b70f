// Runs one advertiser until SIGINT or SIGTERM, for tests that watch it from
// another network namespace. Usage: mdns_responder_driver INSTANCE PORT
// Prints the backend, then on standard error each handover as its log line, and
// the error the last run ended with.

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "advertise/notes.h"
#include "advertise/responder.h"
#include "platform/core/signals.h"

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
  advertise::Responder r = advertise::Responder::New(argv[1], static_cast<uint16_t>(port));
  fmt::print(stderr, "backend {}\n", r.Backend());
  for (;;) {
    const advertise::Event ev = r.Run(*ctx);
    if (ev.kind == advertise::Event::Kind::HandedOver) {
      fmt::print(stderr, "{}\n", advertise::Note(ev));
      continue;
    }
    if (ev.status.ok()) return 0;
    fmt::print(stderr, "{}\n", ev.status.error().Message());
    return ev.status.error().IsCanceled() ? 0 : 1;
  }
}
