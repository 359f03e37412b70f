/*
 * Parses command-line options into caller-owned variables and builds their usage text. Each typed
 * Add method stores the default in its target and registers a Flag whose set closure converts,
 * checks and stores the text; Parse finds the flag by name and runs that closure. The targets must
 * therefore outlive the calls to Parse. Values are written as parsing goes, so an error leaves the
 * earlier options already set.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "cli/duration.h"
#include "cli/numbers.h"
#include "platform/text/format.h"

namespace cli {
// The empty word for a boolean makes Usage print no value placeholder after its name.
std::string_view FlagSet::TypeWord(Type type) {
  switch (type) {
    case Type::String: return "string";
    case Type::Int: return "int";
    case Type::Float: return "float";
    case Type::Bool: return "";
    case Type::Duration: return "duration";
  }
  return "";
}

// Usage compares this with defText as strings, so it has to be spelled exactly as the matching Add
// method formats that default.
std::string_view FlagSet::ZeroText(Type type) {
  switch (type) {
    case Type::String: return "";
    case Type::Int: return "0";
    case Type::Float: return "0";
    case Type::Bool: return "false";
    case Type::Duration: return "0s";
  }
  return "";
}

void FlagSet::Add(std::string name, std::string help, Type type, std::string defText,
                  std::function<platform::Status(std::string_view)> set) {
  flags_.push_back(Flag{std::move(name), std::move(help), type, std::move(defText), std::move(set)});
}

void FlagSet::AddString(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  // This call moves def away, so the target has to receive its copy first.
  Add(std::move(name), std::move(help), Type::String, std::move(def), [target](std::string_view text) {
    *target = std::string(text);
    return platform::Status::Ok();
  });
}

void FlagSet::AddInt(std::string name, int64_t* target, int64_t def, std::string help, IntCheck check) {
  *target = def;
  Add(std::move(name), std::move(help), Type::Int, std::to_string(def),
      [target, check = std::move(check)](std::string_view text) -> platform::Status {
        auto v = ParseInt(text);
        if (!v) return v.error();
        // The check is optional and runs before the store, so a rejected number leaves the target
        // at its previous value.
        if (check) {
          if (auto st = check(*v); !st) return st;
        }
        *target = *v;
        return platform::Status::Ok();
      });
}

void FlagSet::AddFloat(std::string name, double* target, double def, std::string help) {
  *target = def;
  Add(std::move(name), std::move(help), Type::Float, FormatFloat(def),
      [target](std::string_view text) -> platform::Status {
        auto v = ParseFloat(text);
        if (!v) return v.error();
        *target = *v;
        return platform::Status::Ok();
      });
}

void FlagSet::AddBool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  Add(std::move(name), std::move(help), Type::Bool, def ? "true" : "false",
      [target](std::string_view text) -> platform::Status {
        auto v = ParseBool(text);
        if (!v) return v.error();
        *target = *v;
        return platform::Status::Ok();
      });
}

void FlagSet::AddDuration(std::string name, platform::Duration* target, platform::Duration def, std::string help,
                          DurationCheck check) {
  *target = def;
  Add(std::move(name), std::move(help), Type::Duration, platform::FormatDuration(def),
      [target, check = std::move(check)](std::string_view text) -> platform::Status {
        auto v = ParseDuration(text);
        if (!v) return ErrSyntax();  // the reason stays the plain "parse error"
        if (check) {
          if (auto st = check(*v); !st) return st;
        }
        *target = *v;
        return platform::Status::Ok();
      });
}

// With a name registered twice, the first registration wins. The pointer leads into flags_, so a
// later Add may invalidate it.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Options end at the first argument that is not one, even if later ones begin with a dash: with a
// boolean v, "-v in -x" leaves "in" and "-x" in rest.
ParseResult FlagSet::Parse(std::span<const std::string> args) {
  auto fail = [](std::string message) {
    return ParseResult{ParseResult::Kind::Error, std::move(message), {}, {}};
  };
  size_t i = 0;
  std::string_view lastBool;  // a boolean given alone as the last option so far
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option, or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits: "-o=a=b" gives name o and value "a=b", while "-o=" gives an empty
    // value that still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    // Registered flags come first, so a program may define its own help, h or version. Otherwise
    // these return at once and later arguments are not looked at.
    const Flag* flag = Find(name);
    if (!flag) {
      if (name == "help" || name == "h") return ParseResult{ParseResult::Kind::Help, {}, {}, {}};
      if (name == "version") return ParseResult{ParseResult::Kind::Version, {}, {}, {}};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }

    // Cleared by each option found, so only a bare boolean standing last before the remaining
    // arguments is remembered.
    lastBool = {};
    if (flag->type == Type::Bool) {
      // A boolean never takes the next argument as its value; "-v false" sets v to true and leaves
      // "false" in rest. Only "-v=false" turns it off.
      if (!hasValue) {
        value = "true";
        lastBool = flag->name;
      }
      if (auto st = flag->set(value); !st) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", platform::Quote(value), name,
                                st.error().Message()));
      }
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-n -5" passes "-5" to n instead of
      // reading it as an option.
      value = args[i++];
    }
    if (auto st = flag->set(value); !st) {
      return fail(
          fmt::format("invalid value {} for flag -{}: {}", platform::Quote(value), name, st.error().Message()));
    }
  }
  ParseResult ok;
  ok.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Lets the caller notice a likely "-v false" mistake by naming v. After "--" the user ended the
  // options on purpose, so nothing is reported.
  if (!ok.rest.empty() && i > 0 && args[i - 1] != "--") ok.boolBeforeRest = lastBool;
  return ok;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorting pointers leaves flags_ in registration order, on which Find depends for duplicates.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (std::string_view word = TypeWord(f->type); !word.empty()) {
      out += ' ';
      out += word;
    }
    out += "\n    \t" + f->help;
    // A default equal to the type's zero value goes unmentioned.
    if (f->defText != ZeroText(f->type)) {
      if (f->type == Type::String) {
        out += " (default " + platform::Quote(f->defText) + ")";
      } else {
        out += " (default " + f->defText + ")";
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace cli
