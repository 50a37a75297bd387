// json.cc: parsing, escaping and case-insensitive lookup for the JSON layer.
#include "core/json.h"

#include <cctype>

namespace kestrune::json {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string cleanMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "json: " + std::string(what);
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    return Fail(cleanMessage(e.what()));
  }
}

Result<Value> ParseSecret(std::string_view text) {
  auto v = Parse(text);
  if (v) return v;
  // nlohmann ends a syntax error with "; last read: '<the text>'" and what it expected.
  std::string message = std::move(v.error().text);
  if (auto at = message.find("; last read:"); at != std::string::npos) message.resize(at);
  return Fail(std::move(message));
}

std::string Dump(const Ordered& v, int indent) {
  // Outside strings JSON has no <, > or &, so every occurrence is inside one.
  std::string raw = v.dump(indent, ' ', false, Ordered::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Result<> RequireObject(const Value& v, std::string_view what) {
  if (v.is_object()) return {};
  return Fail("json: cannot read " + std::string(what) + " from " + std::string(v.type_name()));
}

namespace detail {
std::string typeError(std::string_view key, std::string_view want, const Value& got) {
  return "json: field \"" + std::string(key) + "\" needs " + std::string(want) + ", not " +
         (got.is_number() ? got.dump() : std::string(got.type_name()));
}
}  // namespace detail

}  // namespace kestrune::json
