/*
 * Builds error values and sorts them by kind. SysError turns an errno into a message and a kind,
 * Wrap puts context in front while keeping the original as the cause, and Kind() searches that
 * chain, so wrapping does not hide what a caller acts on.
 */
#include "platform/core/error.h"

#include <cerrno>
#include <cstring>

#include "platform/text/text.h"

namespace platform {

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.Message().size());
  msg.append(prefix).append(": ").append(cause.Message());
  Error e(std::move(msg));
  // The message had to be built first, because cause is moved from here.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause, ErrorKind k) {
  Error e = Wrap(prefix, std::move(cause));
  // Passing Other has no effect on Kind(), which then still looks to the cause.
  e.kind_ = k;
  return e;
}

ErrorKind Error::Kind() const {
  // A plain Wrap around a SysError of ECONNREFUSED is Other itself, so the loop goes on to the
  // cause and returns Refused.
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ != ErrorKind::Other) return e->kind_;
  }
  return ErrorKind::Other;
}

std::string SysMessage(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return LowerFirst(strerror_r(errnum, buf, sizeof buf));
}

ErrorKind KindOf(int errnum) {
  switch (errnum) {
    case ECONNREFUSED: return ErrorKind::Refused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN: return ErrorKind::Unreachable;
    case ETIMEDOUT: return ErrorKind::Timeout;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED: return ErrorKind::Closed;
    case ENOENT:
    case EADDRNOTAVAIL: return ErrorKind::NotFound;
    case EINVAL: return ErrorKind::Invalid;
    default: return ErrorKind::Other;
  }
}

Error SysError(std::string_view what, int errnum) {
  std::string msg(what);
  msg.append(": ").append(SysMessage(errnum));
  return Error(std::move(msg), KindOf(errnum));
}

Error Canceled() { return Error("context canceled", ErrorKind::Canceled); }

Error TimedOut() { return Error("i/o timeout", ErrorKind::Timeout); }

}  // namespace platform
