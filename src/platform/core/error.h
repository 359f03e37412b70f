#pragma once
// Error values: a message, a kind, and the error that caused it.
// Fallible operations return Result<T> (or Status); nothing throws across modules.
// Callers tell errors apart by Kind(), never by their text.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// What went wrong, as far as a caller may need to act on it. Set where the error is
// made; a wrapping error takes its cause's kind. Beside each kind: who sets it, and
// who acts on it by kind (everyone else only says the message). A kind nobody acts
// on is kept for the errno it stands for (KindOf), so a new caller need not parse text.
enum class ErrorKind {
  // Set: every error without a kind of its own. Acted on: never; it is only said.
  Other,
  // The context ended. Set: platform (Canceled(), by every wait beside a context).
  // Acted on: everyone; a cancelled call is the run ending, never a failure to report
  // (the streams, the stream report, the builtin responder).
  Canceled,
  // A deadline passed ("i/o timeout"). Set: platform (TimedOut(), ETIMEDOUT, a
  // one-shot run past its deadline), usb's device feed, sender's registration wait.
  // Acted on: the builtin responder and the receiver's reads (a quiet socket reads
  // again), sender's WiFi loop (a phone that did not register while the capture is
  // out).
  Timeout,
  // The peer refused (ECONNREFUSED, an ICMP port unreachable). Set: platform
  // (SysError). Acted on: sender's PeerWatch (the phone's app closed), the USB loop
  // (a refused dial drops its forward), the receiver.
  Refused,
  // No route to the peer (EHOSTUNREACH, ENETUNREACH, EHOSTDOWN, ENETDOWN). Set:
  // platform (SysError), sender's stream for a phone that left the network. Acted
  // on: sender's PeerWatch.
  Unreachable,
  // The peer closed or reset the connection (EPIPE, ECONNRESET, end of stream). Set:
  // platform (SysError), usb's device watch when adb's watch ends. Acted on: nobody.
  Closed,
  // A name, tool or address that does not exist. Set: platform (ENOENT,
  // EADDRNOTAVAIL, name lookups), advertise (no local IPv4 address), osvol (no such
  // sink, no change events). Acted on: nobody.
  NotFound,
  // A value that cannot be (a port above 65535, a malformed answer, a one-shot run's
  // output past its bound). Set: platform (EINVAL, address parsing, Run), osvol's
  // answer parsers. Acted on: nobody.
  Invalid,
  // A pipe between this process and a child failed. Set: platform's child pipes.
  // Acted on: capture's reader (names the pipe that broke).
  PipeBroken,
  // The sender's own kinds, set and read only in sender; they sit in this closed
  // enum because an Error carries exactly one kind of platform's.
  //
  // A stream's peer counts as gone for good (a phone that left or closed its app).
  // Set: sender's streams. Acted on: sender's WiFi loop (the phone's first claim)
  // and its stream report.
  PeerGone,
  // The capture of the sound failed (its child could not start or failed). Set:
  // sender's streams. Acted on: sender's WiFi loop (the capture outage) and its
  // stream report.
  Capture,
  // A phone that still answers its presence probes refused the stream: its app
  // closed its port. Carried as the cause of the PeerGone (or Refused) end, whose
  // kind the WiFi loop acts on. Set: sender's UDP stream. Acted on: sender's stream
  // report (the line it says).
  PortClosed,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}

  // The message reads prefix, ": ", then the cause's message ("read pcm: broken
  // pipe"), and the cause stays reachable through Cause().
  static Error Wrap(std::string_view prefix, Error cause);
  // The same, of kind k.
  static Error Wrap(std::string_view prefix, Error cause, ErrorKind k);
  // This error with kind k; its message and cause stay as they are.
  Error As(ErrorKind k) const {
    Error e = *this;
    e.kind_ = k;
    return e;
  }

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  // The kind of this error or, when it has none of its own, of the nearest cause that has.
  ErrorKind Kind() const;
  bool Is(ErrorKind k) const { return Kind() == k; }
  // True when this error, or any error it wraps, is the cancellation error.
  bool IsCanceled() const { return Is(ErrorKind::Canceled); }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

// An error from a failed system call: "what: <system message>", its kind from errno.
Error SysError(std::string_view what, int errnum);
// The system's message for errno, lower-case first letter ("connection refused").
std::string SysMessage(int errnum);
// The kind an errno stands for (ErrorKind::Other for most).
ErrorKind KindOf(int errnum);
// The error of a cancelled context: "context canceled".
Error Canceled();
// The error of a passed deadline: "i/o timeout".
Error TimedOut();

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::make_shared<Error>(std::move(error))) {}  // NOLINT
  static Status Ok() { return {}; }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

}  // namespace platform
