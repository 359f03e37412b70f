#pragma once
// Sends the program's log into a pipe for the life of the object, so a test can
// read the lines logged, with or without waiting for them (each wait bounded).

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/log.h"

class LogPipe {
 public:
  LogPipe() {
    if (pipe2(p_, O_CLOEXEC | O_NONBLOCK) == 0) platform::SetLogFd(p_[1]);
  }
  ~LogPipe() {
    platform::SetLogFd(STDERR_FILENO);
    close(p_[0]);
    close(p_[1]);
  }
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;

  // The messages (without time stamps) logged since the last call, without waiting.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    ReadSome();
    Split(out);
    return out;
  }

  // Reads messages until every one of want has been seen, in any order; false on
  // time out. All messages read go to seen.
  bool WaitFor(std::vector<std::string> want, std::vector<std::string>* seen = nullptr) {
    auto never = platform::Context::Background();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::vector<std::string> got;
      Split(got);
      for (const auto& msg : got) {
        if (seen) seen->push_back(msg);
        std::erase(want, msg);
      }
      if (want.empty()) return true;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return false;
      if (platform::WaitFd(*never, p_[0], POLLIN, left) != platform::WaitResult::Ready) return false;
      ReadSome();
    }
  }

 private:
  void ReadSome() {
    char buf[4096];
    for (ssize_t n; (n = read(p_[0], buf, sizeof buf)) > 0;) pending_.append(buf, static_cast<size_t>(n));
  }
  void Split(std::vector<std::string>& out) {
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      out.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY/MM/DD hh:mm:ss "
    }
  }

  int p_[2] = {-1, -1};
  std::string pending_;
};
