#pragma once
// A set of named command-line options, each bound to a variable of the caller.
//
//   -name value, -name=value, --name value, --name=value; booleans alone mean true
//   and take a value only after "=". Parsing stops at the first argument that is
//   not an option, at a lone "-", or after "--". -h/-help ask for the usage text,
//   -version for the version.
//
// Parse reports what happened; printing and exiting are the caller's business.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace cli {

struct ParseResult {
  enum class Kind {
    Ok,     // every option parsed; rest holds what follows them
    Help,   // -h or -help: show the usage text
    Version,  // -version: show the program's name and version
    Error,  // message says what was wrong; show it, then the usage text
  };
  Kind kind = Kind::Ok;
  std::string message;            // Error only: one line, without its line feed
  std::vector<std::string> rest;  // Ok only: the arguments after the options
  // Ok only: the boolean option given alone right before rest, which a user may
  // have meant to take rest's first word ("-list false"); empty otherwise.
  std::string boolBeforeRest;
};

class FlagSet {
 public:
  // Extra checks on a parsed value; an error's message follows the option's value
  // and name in the report: invalid value "7x" for flag -port: <message>.
  using IntCheck = std::function<platform::Status(int64_t)>;
  using DurationCheck = std::function<platform::Status(platform::Duration)>;

  // program: the name shown in "Usage of %s:".
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each stores def in *target now and the parsed value later; target must outlive
  // the set's use. Names are unique, without leading dashes or "=".
  void AddString(std::string name, std::string* target, std::string def, std::string help);
  void AddInt(std::string name, int64_t* target, int64_t def, std::string help, IntCheck check = nullptr);
  void AddFloat(std::string name, double* target, double def, std::string help);
  void AddBool(std::string name, bool* target, bool def, std::string help);
  void AddDuration(std::string name, platform::Duration* target, platform::Duration def, std::string help,
                   DurationCheck check = nullptr);

  // args: the arguments after the program name. A later value for the same
  // option replaces an earlier one.
  ParseResult Parse(std::span<const std::string> args);

  // "Usage of <program>:" and every option sorted by name, each line ending in a
  // line feed.
  std::string Usage() const;

 private:
  enum class Type { String, Int, Float, Bool, Duration };
  struct Flag {
    std::string name;
    std::string help;
    Type type;
    std::string defText;  // the default as the usage text shows it
    // Parses text into the target; the error's message is the reason shown.
    std::function<platform::Status(std::string_view)> set;
  };

  void Add(std::string name, std::string help, Type type, std::string defText,
           std::function<platform::Status(std::string_view)> set);
  const Flag* Find(std::string_view name) const;
  static std::string_view TypeWord(Type type);  // empty for booleans
  static std::string_view ZeroText(Type type);  // the zero value as the usage text would show it

  std::string program_;
  std::vector<Flag> flags_;  // in registration order
};

}  // namespace cli
