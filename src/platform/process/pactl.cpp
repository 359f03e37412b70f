#include "platform/process/pactl.h"

#include "platform/process/child.h"
#include "platform/process/run.h"

namespace platform {

Result<std::string> RunPactl(const Context& ctx, const std::vector<std::string>& args, PactlReason reason) {
  // Unsaid reasons are never read: pactl's standard error goes to /dev/null.
  const Output output = reason == PactlReason::Said ? Output::Separate : Output::Stdout;
  Finished run = Run(ctx, "pactl", args, output, kCLocale);
  if (run.status.ok()) return std::move(run.output);
  const Error& failed = run.status.error();
  if (run.errorLine.empty()) return failed;
  return Error(failed.Message() + ": " + run.errorLine, failed.Kind());
}

}  // namespace platform
