// json.h: the one JSON layer every reader and writer of the programs goes
// through. Reading ignores unknown keys, matches keys without regard to letter
// case and leaves the field alone when its key is absent. Writing keeps the
// record's key order (ordered objects) and writes <, > and & inside strings as
// \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"

namespace kestrune::json {

using Value = nlohmann::json;            // what readers get
using Ordered = nlohmann::ordered_json;  // what writers build: keys stay in insertion order

// Parses text; the error is the parser's own message.
[[nodiscard]] Result<Value> Parse(std::string_view text);
// Parses text that may hold a secret: the error names the place, never the
// text read there.
[[nodiscard]] Result<Value> ParseSecret(std::string_view text);

// Compact (indent < 0) or indented output, with <, > and & escaped.
std::string Dump(const Ordered& v, int indent = -1);

// The member whose key equals key, or failing that the first whose key equals
// it without regard to ASCII letter case; nullptr when absent or obj is no object.
const Value* Find(const Value& obj, std::string_view key);

// Fails unless v is an object ("json: cannot read <what> from <type>").
[[nodiscard]] Result<> RequireObject(const Value& v, std::string_view what);

namespace detail {
std::string typeError(std::string_view key, std::string_view want, const Value& got);
}

// Reads obj[key] into out when present; a value of the wrong type or range
// fails. null leaves out unchanged, as absent keys do.
template <class T>
[[nodiscard]] Result<> Get(const Value& obj, std::string_view key, T& out);

template <class T>
Result<> getValue(const Value& v, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Fail(detail::typeError(key, "a boolean", v));
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Fail(detail::typeError(key, "a smaller number", v));
      out = static_cast<T>(n);
    } else if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<std::uint64_t>(n) >
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return Fail(detail::typeError(key, "a number in range", v));
      out = static_cast<T>(n);
    } else {
      return Fail(detail::typeError(key, "an integer", v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Fail(detail::typeError(key, "a number", v));
    out = v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Fail(detail::typeError(key, "a string", v));
    out = v.get<std::string>();
  } else {
    static_assert(std::is_same_v<T, std::vector<typename T::value_type>>, "unsupported field type");
    if (!v.is_array()) return Fail(detail::typeError(key, "an array", v));
    T items;
    items.reserve(v.size());
    for (const auto& item : v) {
      typename T::value_type x{};
      if (!item.is_null()) {
        if (auto r = getValue(item, key, x); !r) return r;
      }
      items.push_back(std::move(x));
    }
    out = std::move(items);
  }
  return {};
}

template <class T>
Result<> Get(const Value& obj, std::string_view key, T& out) {
  const Value* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  return getValue(*v, key, out);
}

}  // namespace kestrune::json
