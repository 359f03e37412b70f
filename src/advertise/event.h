#pragma once
// What a run of the Responder has to tell its owner. Nothing in advertise logs:
// the owner words an event with Note (advertise/notes.h) and logs it.

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace advertise {

struct Event {
  enum class Kind {
    // A publisher stopped while the context ran and the next one takes over at the
    // next call of Run.
    HandedOver,
    // The last publisher stopped while the context ran: nothing advertises any more.
    Failed,
    // The context ended.
    Ended,
    // The publisher has nothing to publish yet (status says why) and watches for it:
    // the next call of Run publishes as soon as it can.
    Waiting,
  };
  Kind kind = Kind::Ended;
  // Why the publisher stopped (its failure; for Ended, how it ended).
  platform::Status status;
  // The last line the stopped publisher's tool printed; empty when none.
  std::string lastLine;
  // HandedOver: the backend that takes over ("builtin").
  std::string_view next;
};

}  // namespace advertise
