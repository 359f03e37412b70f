#pragma once
// The process-wide logger: standard error, one line per call, written whole with one
// write(2) so lines from different threads never mix. Each line is
// "YYYY/MM/DD HH:MM:SS message\n" in local time; there are no levels. The message is
// made one line first (platform::OneLine), so no caller can break the format; when
// standard error is the systemd journal, which stamps lines itself, the date and
// time are left out.

#include <fmt/format.h>

#include <string_view>

namespace platform {

void LogLine(std::string_view message);
// Logs the line, then ends the process at once with status 1, without clean-up.
[[noreturn]] void FatalLine(std::string_view message);

template <class... Args>
void Log(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Writes bytes to the log as they are, without a stamp or a line feed: for a status
// line that rewrites itself on a terminal.
void LogRaw(std::string_view bytes);
// Whether the log goes to a terminal.
bool LogIsTerminal();

// Whether a write to the log found its reader gone (EPIPE): nothing logged since
// reached anyone.
bool LogBroken();
// fn runs once, on the thread that logs, at the first write that finds the reader
// gone; nullptr removes it. SignalContext sets it to end the run.
void OnLogBroken(void (*fn)());

// Tests redirect the log to a descriptor of their own.
void SetLogFd(int fd);

}  // namespace platform
