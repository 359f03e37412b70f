/*
 * Builds errors as chains: a wrap copies the cause's text into its own message and keeps the cause
 * behind a shared pointer, so lookups walk from the outermost error inwards.
 */
#include "platform/error.h"

#include <cctype>
#include <cstring>

namespace platform {

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message().size());
  msg.append(prefix).append(": ").append(cause.message());
  // The wrapper's own errnum_ stays 0 and canceled_ false; errnum() and canceled() find them in
  // the cause, which is moved only after its text was copied.
  Error e(std::move(msg));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

int Error::errnum() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

bool Error::canceled() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->canceled_) return true;
  }
  return false;
}

std::string SysMessage(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string msg = strerror_r(errnum, buf, sizeof buf);
  // The unsigned char cast matters: tolower is undefined for negative values other than EOF.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

Error SysError(std::string_view what, int errnum) {
  std::string msg(what);
  msg.append(": ").append(SysMessage(errnum));
  return Error(std::move(msg), errnum);
}

Error Canceled() {
  Error e("context canceled");
  e.canceled_ = true;
  return e;
}

}  // namespace platform
