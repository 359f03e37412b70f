#pragma once
// The one owner of a run of the program, from the settled options to the exit
// status. It owns the gain control, the keyboard reader, the OS-volume follower
// and the run mode with its loops, and every way out goes through its one
// shutdown: SIGINT, SIGTERM, SIGHUP, a standard error nobody reads any more, a
// fatal error on any thread, or the run mode ending by itself. The shutdown cancels
// the run's context, so every loop ends, every child is killed and reaped and every
// adb forward removed, and joins every thread the run started.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "gain/control.h"
#include "platform/core/context.h"
#include "platform/core/instance_lock.h"
#include "sender/fatal_report.h"
#include "sender/options.h"
#include "sender/os_volume.h"

namespace sender {

class CaptureDevice;

class App {
 public:
  // The exit status when standard error broke (EPIPE): as for a process ended by
  // SIGPIPE in the shell's eyes (128 + 13), so a pipeline reports it the usual way.
  static constexpr int BrokenLogStatus = 141;

  explicit App(Options opt);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the program to its end. Returns the exit status: 0 after "stopped" (and
  // for the list mode), 1 after a fatal line, BrokenLogStatus when the log's
  // reader went away.
  int Run();

 private:
  // Run's work after the lock: the start lines, the capture device, the mode.
  void Begin();
  // The part of Run that streams: the start lines, the keyboard reader, the
  // follower, then the mode's streams; fatal errors go to fatal_.
  void RunStreams(const std::string& device);
  // The three modes that stream, each to its end.
  void ManualTCP(const std::string& device, CaptureDevice* source);
  void ManualUDP(const std::string& device, CaptureDevice* source);
  void ServePhones(const std::string& device, const std::shared_ptr<CaptureDevice>& source);
  void ListMode();
  // Ends everything the run started and waits for it; idempotent.
  void Shutdown();

  const Options opt_;
  const platform::Ctx signals_;  // cancelled by SIGINT, SIGTERM, SIGHUP, a broken log
  const platform::Ctx run_;      // below signals_; cancelled by a fatal error and the shutdown
  FatalReport fatal_;
  gain::Control vol_;
  std::thread keys_;
  OSVolume osVolume_;
  bool nothingToServe_ = false;
  // Held by a serving run until the process ends: one serving sender at a time.
  std::optional<platform::InstanceLock> serveLock_;
};

}  // namespace sender
