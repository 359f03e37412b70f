/*
 * Gives the same answer, true, for every phone and context.
 */
#include "sender/phone_presence.h"

namespace sender {

bool PhoneStillThere(const platform::Context& ctx, const platform::Address& phone) {
  (void)ctx;
  (void)phone;
  return true;
}

}  // namespace sender
