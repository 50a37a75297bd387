// flags.cc: the flag parser, its usage listing, and the duration syntax of
// the duration flags.
#include "core/flags.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace kestrune::core {

namespace {

struct DurationUnit {
  std::string_view name;
  std::uint64_t ns;
};

constexpr DurationUnit kDurationUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // µs, U+00B5 micro sign
    {"\xce\xbcs", 1'000},  // μs, U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

constexpr std::uint64_t kDurationLimit = std::uint64_t{1} << 63;  // |min| of a signed 64-bit count

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> invalidDuration(std::string_view orig) {
  return Fail("time: invalid duration " + Quote(orig));
}

// Digits at the front of s; false when the number passes kDurationLimit.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  while (!s.empty() && isDigit(s.front())) {
    if (x > kDurationLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s.front() - '0');
    if (x > kDurationLimit) return false;
    s.remove_prefix(1);
  }
  return true;
}

// Digits of a fraction: x / scale is their value; digits past what fits are
// dropped.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  while (!s.empty() && isDigit(s.front())) {
    const auto c = static_cast<std::uint64_t>(s.front() - '0');
    s.remove_prefix(1);
    if (overflow) continue;
    if (x > (kDurationLimit - 1) / 10 || x * 10 + c > kDurationLimit) {
      overflow = true;
      continue;
    }
    x = x * 10 + c;
    scale *= 10;
  }
}

// Writes the fraction of v / 10^prec (trailing zeros left out) and returns the
// whole part.
std::uint64_t fmtFrac(std::uint64_t v, int prec, std::string& out) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}

// The text form of each kind's zero value; a default equal to it is not shown.
std::string_view zeroText(const auto& target) {
  using T = std::decay_t<decltype(target)>;
  if constexpr (std::is_same_v<T, bool*>) return "false";
  if constexpr (std::is_same_v<T, Duration*>) return "0s";
  return "";
}

std::string kindName(const auto& target) {
  using T = std::decay_t<decltype(target)>;
  if constexpr (std::is_same_v<T, std::string*>) return "string";
  if constexpr (std::is_same_v<T, bool*>) return "";
  if constexpr (std::is_same_v<T, Duration*>) return "duration";
  if constexpr (std::is_same_v<T, multiFlag*>) return "value";
}

// The accepted texts of a switch value.
Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return Fail("parse error");
}

}  // namespace

std::string multiFlag::String() const {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalidDuration(orig);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !isDigit(s.front())) return invalidDuration(orig);
    const std::size_t before = s.size();
    std::uint64_t whole = 0;
    if (!leadingInt(s, whole)) return invalidDuration(orig);
    const bool pre = s.size() != before;
    bool post = false;
    std::uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      leadingFraction(s, frac, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return invalidDuration(orig);

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + Quote(orig));
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const auto unit = std::find_if(std::begin(kDurationUnits), std::end(kDurationUnits),
                                   [&](const DurationUnit& u) { return u.name == unitText; });
    if (unit == std::end(kDurationUnits))
      return Fail("time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig));

    if (whole > kDurationLimit / unit->ns) return invalidDuration(orig);
    whole *= unit->ns;
    if (frac > 0) {
      whole += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                          (static_cast<double>(unit->ns) / scale));
      if (whole > kDurationLimit) return invalidDuration(orig);
    }
    total += whole;
    if (total > kDurationLimit) return invalidDuration(orig);
  }
  if (neg) return Duration{static_cast<std::int64_t>(-total)};  // -2^63 included
  if (total > kDurationLimit - 1) return invalidDuration(orig);
  return Duration{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u =
      neg ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    std::string unit;
    if (u < 1'000) {
      out = std::to_string(u);
      unit = "ns";
    } else if (u < 1'000'000) {
      std::string frac;
      out = std::to_string(fmtFrac(u, 3, frac)) + frac;
      unit = "\xc2\xb5s";
    } else {
      std::string frac;
      out = std::to_string(fmtFrac(u, 6, frac)) + frac;
      unit = "ms";
    }
    return (neg ? "-" : "") + out + unit;
  }
  std::string frac;
  u = fmtFrac(u, 9, frac);
  out = std::to_string(u % 60) + frac + "s";
  u /= 60;
  if (u > 0) {
    out = std::to_string(u % 60) + "m" + out;
    u /= 60;
    if (u > 0) out = std::to_string(u) + "h" + out;
  }
  return (neg ? "-" : "") + out;
}

void FlagSet::Text(std::string_view name, std::string* target, std::string def,
                   std::string_view help) {
  *target = def;
  flags_.push_back({std::string(name), target, std::string(help), std::move(def)});
}

void FlagSet::Switch(std::string_view name, bool* target, bool def, std::string_view help) {
  *target = def;
  flags_.push_back({std::string(name), target, std::string(help), def ? "true" : "false"});
}

void FlagSet::DurationFlag(std::string_view name, Duration* target, Duration def,
                           std::string_view help) {
  *target = def;
  flags_.push_back({std::string(name), target, std::string(help), FormatDuration(def)});
}

void FlagSet::Multi(std::string_view name, multiFlag* target, std::string_view help) {
  flags_.push_back({std::string(name), target, std::string(help), target->String()});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<> FlagSet::set(const Flag& f, std::string_view value, bool hasValue) {
  if (auto* b = std::get_if<bool*>(&f.target)) {
    auto v = hasValue ? parseBool(value) : Result<bool>(true);
    if (!v)
      return Fail("invalid boolean value " + Quote(value) + " for -" + f.name + ": " +
                  v.error().text);
    **b = *v;
    return {};
  }
  if (!hasValue) return Fail("flag needs an argument: -" + f.name);
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    **s = std::string(value);
  } else if (auto* d = std::get_if<Duration*>(&f.target)) {
    auto v = ParseDuration(value);
    if (!v)
      return Fail("invalid value " + Quote(value) + " for flag -" + f.name + ": " + v.error().text);
    **d = *v;
  } else {
    std::get<multiFlag*>(f.target)->Set(std::string(value));
  }
  return {};
}

Result<FlagSet::Parsed> FlagSet::Parse(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    ++i;

    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") return Parsed::Help;
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    // A flag that needs a value takes the next argument when none followed "=".
    if (!hasValue && !std::holds_alternative<bool*>(f->target) && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (auto r = set(*f, value, hasValue); !r) return std::unexpected(r.error());
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Parsed::Ok;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    const std::string kind = std::visit([](const auto& t) { return kindName(t); }, f->target);
    if (!kind.empty()) line += " " + kind;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (f->defText != std::visit([](const auto& t) { return zeroText(t); }, f->target)) {
      line += std::holds_alternative<std::string*>(f->target)
                  ? " (default " + Quote(f->defText) + ")"
                  : " (default " + f->defText + ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::ParseOrExit(std::span<const std::string> args) {
  auto r = Parse(args);
  if (r && *r == Parsed::Ok) return;
  std::string text = r ? "" : r.error().text + "\n";
  text += Usage();
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::exit(r ? 0 : 2);
}

}  // namespace kestrune::core
