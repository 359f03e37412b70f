/*
 * Ends a run of failed reads at the twentieth, which returns without pausing.
 */
#include "platform/core/failing_reads.h"

#include "platform/core/context.h"

namespace platform {

bool FailingReads::Failed(const Context& ctx) {
  if (++inARow_ >= GiveUpAfter) return true;
  (void)Sleep(ctx, Pause);
  return false;
}

}  // namespace platform
