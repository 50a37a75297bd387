// flags.h: a small command-line flag parser: text, switch, duration and
// repeatable text flags, written -name value, -name=value or --name; switches
// stand alone or take =true/=false. Parsing stops at the first argument that is
// not a flag, and after "--". Shared by kestrune and kestrune-server, so it
// sits in the core, which both programs link.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace kestrune::core {

// A repeatable text flag: every occurrence appends its value.
struct multiFlag {
  std::vector<std::string> values;

  std::string String() const;  // the values joined with ","
  void Set(std::string value) { values.push_back(std::move(value)); }
};

// Durations in the common syntax: a signed sequence of decimal numbers, each
// with a unit ("ns", "us" or "µs", "ms", "s", "m", "h"), as in 90s, 1m30s, -1.5h.
// "0" alone needs no unit. Fails with "time: invalid duration \"...\"" and kin.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view text);

// The usual text form of a duration: 1h0m0s, 1m30s, 1.5s, 100ms, 0s.
std::string FormatDuration(Duration d);

class FlagSet {
 public:
  enum class Parsed { Ok, Help };  // Help: -h or -help was given (and is no flag of the set)

  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration binds the flag to *target and sets it to the default; the
  // target must outlive the set.
  void Text(std::string_view name, std::string* target, std::string def, std::string_view help);
  void Switch(std::string_view name, bool* target, bool def, std::string_view help);
  void DurationFlag(std::string_view name, Duration* target, Duration def, std::string_view help);
  void Multi(std::string_view name, multiFlag* target, std::string_view help);

  // Parses args; the error is the one-line flag error ("flag provided but not
  // defined: -x", "invalid value \"x\" for flag -for: ...").
  [[nodiscard]] Result<Parsed> Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  std::span<const std::string> Args() const { return rest_; }

  // "Usage of <name>:" and one entry per flag, sorted by name: "  -name kind",
  // then the help text indented on the next line, with the default when it is
  // not the kind's zero value.
  std::string Usage() const;

  // Parse for a program: on a flag error prints the error line and the usage
  // to standard error and exits with status 2; on -h/-help prints the usage
  // and exits with status 0.
  void ParseOrExit(std::span<const std::string> args);

 private:
  using Target = std::variant<std::string*, bool*, Duration*, multiFlag*>;
  struct Flag {
    std::string name;
    Target target;
    std::string help;
    std::string defText;  // the default's text form, shown when not zero
  };

  const Flag* find(std::string_view name) const;
  [[nodiscard]] Result<> set(const Flag& f, std::string_view value, bool hasValue);

  std::string name_;
  std::vector<Flag> flags_;  // in registration order
  std::vector<std::string> rest_;
};

}  // namespace kestrune::core
