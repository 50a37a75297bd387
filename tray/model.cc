// model.cc: the tray's decisions: status reading, texts, refresh, menu and
// UTF-16 conversion. Everything here is pure; the window thread owns the
// IconMemory it passes in.
#include "tray/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace kestrune::tray {

// The field order must follow the declaration in Texts, as designated initializers require.
// connectedFormat goes straight to snprintf in connectedText, so both tables need the same
// conversions in the same order: one %d, then two %.1f, download before upload. A translation that
// reorders them would misread the arguments.
const Texts kArabicTexts = {
    .rtl = true,
    .open = "فتح Kestrune",
    .connect = "اتصال",
    .disconnect = "قطع الاتصال",
    .modeMenu = "طريقة الدمج",
    .closeIcon = "إغلاق أيقونة الشريط",
    .modeAuto = "تلقائي",
    .modeBond = "أقصى سرعة",
    .modeFailover = "احتياطي",
    .connectedFormat = "متصل عبر %d شبكة | تنزيل %.1f، رفع %.1f ميغابت/ث",
    .connecting = "جارٍ الاتصال",
    .notConnected = "غير متصل",
    .noDeviceLink = "أضف رابط الجهاز من النافذة",
    .noStatus = "الخدمة متوقفة",
    .connectedTitle = "Kestrune متصل",
    .lostTitle = "انقطع الاتصال بخادم Kestrune",
    .lostText = "يعيد Kestrune الاتصال تلقائياً.",
};

const Texts kEnglishTexts = {
    .rtl = false,
    .open = "Open Kestrune",
    .connect = "Connect",
    .disconnect = "Disconnect",
    .modeMenu = "Bonding mode",
    .closeIcon = "Close the tray icon",
    .modeAuto = "Automatic",
    .modeBond = "Maximum speed",
    .modeFailover = "Backup only",
    .connectedFormat = "Connected over %d network(s) | down %.1f, up %.1f Mbit/s",
    .connecting = "Connecting",
    .notConnected = "Not connected",
    .noDeviceLink = "Add the device link in the window",
    .noStatus = "Service not running",
    .connectedTitle = "Kestrune connected",
    .lostTitle = "Lost the Kestrune server",
    .lostText = "Kestrune reconnects on its own.",
};

namespace {

using Json = nlohmann::json;

// Added only in PlanRefresh and only to the tooltip; a balloon reuses the same look text without
// it.
constexpr std::string_view kTipPrefix = "Kestrune: ";

// The control API's paths for the menu's commands.
struct CommandPath {
  unsigned id;
  std::string_view path;
};
// Searched by ActionFor. The paths are string literals, so the view in a returned Action stays
// valid in the detached task that posts it.
constexpr CommandPath kCommandPaths[] = {
    {menu_ids::kConnect, "/api/connect"},
    {menu_ids::kDisconnect, "/api/disconnect"},
    {menu_ids::kModeAuto, "/api/mode?m=auto"},
    {menu_ids::kModeBond, "/api/mode?m=bond"},
    {menu_ids::kModeFailover, "/api/mode?m=failover"},
};

// Folds only ASCII A to Z; other bytes must match exactly. Used for JSON keys and for the command
// line's "--open".
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member named key, or failing that the first whose name equals it
// without regard to letter case; null when absent or null in the JSON.
const Json* find(const Json& obj, std::string_view key) {
  // obj must be a JSON object, because it.key() throws on other types; ReadStatus and readNetworks
  // check that first. The fallback walks the keys in the library's sorted order, not the body's:
  // given both "Mode" and "MODE", "MODE" wins. An exact key holding null counts as absent, and no
  // other spelling is then tried.
  const Json* hit = nullptr;
  if (auto it = obj.find(key); it != obj.end()) {
    hit = &*it;
  } else {
    for (auto it = obj.begin(); it != obj.end() && hit == nullptr; ++it) {
      if (equalFold(it.key(), key)) hit = &it.value();
    }
  }
  return hit != nullptr && hit->is_null() ? nullptr : hit;
}

// Each reader leaves out alone when the key is absent and fails on a wrong type.
bool readText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = find(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = find(obj, key);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// Takes integers as well as fractions. A rate that is not finite is refused, since it would end up
// printed in the tooltip.
bool readRate(const Json& obj, std::string_view key, double& out) {
  const Json* v = find(obj, key);
  if (v == nullptr) return true;
  if (!v->is_number() || !std::isfinite(v->get<double>())) return false;
  out = v->get<double>();
  return true;
}

bool readNetworks(const Json& obj, std::vector<NetState>& out) {
  const Json* v = find(obj, "networks");
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  // Filled apart from out, so a bad entry halfway leaves out untouched. A null entry is kept as a
  // default NetState, which connectedText does not count.
  std::vector<NetState> nets;
  for (const Json& item : *v) {
    NetState n;
    if (!item.is_null()) {
      if (!item.is_object()) return false;
      if (!readBool(item, "active", n.active) || !readBool(item, "alive", n.alive)) return false;
    }
    nets.push_back(n);
  }
  out = std::move(nets);
  return true;
}

// Counts only networks that are both active and alive. The rates are bytes per second: rxBps of
// 1,250,000 prints as 10.0 Mbit/s.
std::string connectedText(const Status& st, const Texts& texts) {
  int networks = 0;
  for (const NetState& n : st.networks) networks += n.active && n.alive ? 1 : 0;
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, texts.connectedFormat, networks,
                              st.rxBps * tray_limits::kMegabitsPerByte,
                              st.txBps * tray_limits::kMegabitsPerByte);
  // snprintf returns the length it wanted, not the length it wrote. A finite rate can still print
  // as hundreds of digits, so the count is capped at the 255 bytes buf really holds; an encoding
  // error (negative n) gives an empty text.
  return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(std::size_t(n), sizeof buf - 1));
}

// Appends code point cp (a valid scalar value) to out as UTF-16.
void appendUTF16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(char16_t(cp));
    return;
  }
  // Twenty bits remain, split ten and ten. U+1F600 leaves 0xF600: the high half is 0xD800 + 0x3D =
  // 0xD83D, the low half 0xDC00 + 0x200 = 0xDE00.
  cp -= 0x10000;
  out.push_back(char16_t(0xD800 + (cp >> 10)));
  out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
}

// Expects a scalar value: a surrogate would be encoded as it stands, so FromUTF16 replaces lone
// ones first. U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the sequence at s[i]; returns the code point and its length, or
// U+FFFD and 1 for a byte that does not start a valid, shortest sequence.
std::pair<char32_t, std::size_t> decodeUTF8(std::string_view s, std::size_t i) {
  // Reads as unsigned: with a signed char, bytes from 0x80 up would be negative and fail the range
  // tests below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // shortest form
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // shortest form
    if (lead == 0xF4) hi = 0x8F;  // at most U+10FFFF
  } else {
    // Reached by stray continuation bytes (0x80 to 0xBF), by 0xC0 and 0xC1, which could only start
    // overlong forms, and by leads above 0xF4.
    return {kReplacement, 1};
  }
  // The length test must come first, or b(1) could read past the end. A failure consumes one byte
  // only, so decoding resumes at the next and no valid character is swallowed: E2 82 41 gives
  // U+FFFD, U+FFFD, "A".
  if (i + len > s.size() || b(1) < lo || b(1) > hi) return {kReplacement, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  return {cp, len};
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::optional<Status> ReadStatus(std::string_view body) {
  const Json doc = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  Status st;
  // Must precede the object test, which would reject null. The result is a status with default
  // fields, not the absence of one, so Describe shows it as not configured.
  if (doc.is_null()) return st;
  if (!doc.is_object()) return std::nullopt;
  // Stops at the first reader that fails; the partly filled record is then dropped whole.
  const bool ok = readText(doc, "state", st.state) && readBool(doc, "configured", st.configured) &&
                  readText(doc, "mode", st.mode) && readText(doc, "lang", st.lang) &&
                  readRate(doc, "rxBps", st.rxBps) && readRate(doc, "txBps", st.txBps) &&
                  readNetworks(doc, st.networks);
  if (!ok) return std::nullopt;
  return st;
}

// Returns one of the two global tables, so the reference and the views taken from it outlive the
// status.
const Texts& TextsFor(const Status* st, bool uiArabic) {
  if (st == nullptr) return uiArabic ? kArabicTexts : kEnglishTexts;
  return st->lang == "en" ? kEnglishTexts : kArabicTexts;
}

// The order matters: configured is tested before the state word, so an unconfigured service gets
// the "off" icon whatever state it reports. Unknown state words fall through to "not connected".
// The word "offline" stands for a missing status, so PlanRefresh sees a failed poll as a state
// change.
Look Describe(const Status* st, const Texts& texts) {
  if (st == nullptr) return {"offline", "error", std::string(texts.noStatus)};
  if (!st->configured) return {st->state, "off", std::string(texts.noDeviceLink)};
  if (st->state == "connected") return {st->state, "on", connectedText(*st, texts)};
  if (st->state == "connecting" || st->state == "reconnecting")
    return {st->state, "busy", std::string(texts.connecting)};
  return {st->state, "off", std::string(texts.notConnected)};
}

RefreshPlan PlanRefresh(IconMemory& memory, const Status* st, bool uiArabic) {
  const Texts& texts = TextsFor(st, uiArabic);
  Look look = Describe(st, texts);
  RefreshPlan plan;
  plan.tip = std::string(kTipPrefix) + look.text;
  // An empty shownIcon matches no icon name, so clearing it, as the window procedure does when the
  // taskbar is recreated, forces the icon to be sent again.
  if (look.icon != memory.shownIcon) {
    memory.shownIcon = std::string(look.icon);
    plan.icon = memory.shownIcon;
  }
  // Without everSawState the first refresh would differ from the empty lastState and could raise a
  // balloon at start. Leaving "connected" announces a loss unless the new state is "disconnected":
  // connected, reconnecting, connected gives a lost balloon and then a connected one, while
  // connected, disconnected, connecting gives none.
  if (memory.everSawState && look.state != memory.lastState) {
    if (look.state == "connected") {
      plan.balloon = Balloon{std::string(texts.connectedTitle), look.text};
    } else if (memory.lastState == "connected" && look.state != "disconnected") {
      plan.balloon = Balloon{std::string(texts.lostTitle), std::string(texts.lostText)};
    }
  }
  // Only after the comparisons above, which need the previous state; the move also empties
  // look.state.
  memory.lastState = std::move(look.state);
  memory.everSawState = true;
  return plan;
}

// The items' texts are views into the global tables, so the menu does not depend on the status
// after it is built.
Menu BuildMenu(const Status* st, bool uiArabic) {
  const Texts& texts = TextsFor(st, uiArabic);
  using Kind = MenuItem::Kind;
  Menu menu;
  menu.rtl = texts.rtl;
  menu.items.push_back({.text = texts.open, .id = menu_ids::kOpen});
  menu.items.push_back({.kind = Kind::Separator});
  // Without a usable service, Connect is shown but grayed. Otherwise only "disconnected" offers
  // Connect; other states, "connecting" included, offer Disconnect.
  if (st == nullptr || !st->configured) {
    menu.items.push_back({.text = texts.connect, .id = menu_ids::kConnect, .grayed = true});
  } else if (st->state == "disconnected") {
    menu.items.push_back({.text = texts.connect, .id = menu_ids::kConnect});
  } else {
    menu.items.push_back({.text = texts.disconnect, .id = menu_ids::kDisconnect});
  }
  MenuItem modes{.kind = Kind::Submenu, .text = texts.modeMenu};
  const struct {
    std::string_view mode;
    std::string_view text;
    unsigned id;
  } choices[] = {{"auto", texts.modeAuto, menu_ids::kModeAuto},
                 {"bond", texts.modeBond, menu_ids::kModeBond},
                 {"failover", texts.modeFailover, menu_ids::kModeFailover}};
  // A mode word that matches none of the three leaves every choice unchecked. The choices are
  // grayed only without a status, so an unconfigured service can still be given a mode.
  for (const auto& c : choices) {
    modes.items.push_back({.text = c.text,
                           .id = c.id,
                           .grayed = st == nullptr,
                           .checked = st != nullptr && st->mode == c.mode});
  }
  menu.items.push_back(std::move(modes));
  menu.items.push_back({.kind = Kind::Separator});
  menu.items.push_back({.text = texts.closeIcon, .id = menu_ids::kClose});
  return menu;
}

Action ActionFor(unsigned command) {
  if (command == menu_ids::kOpen) return {Action::Kind::Open, {}};
  if (command == menu_ids::kClose) return {Action::Kind::Quit, {}};
  for (const CommandPath& c : kCommandPaths) {
    if (c.id == command) return {Action::Kind::Post, c.path};
  }
  // Reached by 0, a dismissed menu, and by ids not in the table: the default Action has kind None.
  return {};
}

bool OpenRequested(std::span<const std::string_view> args) {
  // Only the first argument is looked at; "--open" in a later place has no effect.
  return !args.empty() && equalFold(args.front(), "--open");
}

std::u16string ToUTF16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: a sequence never yields more units than it has bytes, four bytes giving
  // two units and an invalid byte one.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto [cp, len] = decodeUTF8(utf8, i);
    appendUTF16(out, cp);
    i += len;
  }
  return out;
}

std::string FromUTF16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    // The bounds test guards the look at the next unit. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600, and the extra ++i skips the low half so it is not replaced as a lone one.
    if (isHighSurrogate(u) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
      appendUTF8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      appendUTF8(out, kReplacement);
    } else {
      appendUTF8(out, u);
    }
  }
  return out;
}

// Capacity counts the terminating zero, which the caller writes itself at index size(). With 128,
// a text of 127 units passes whole; a longer one is cut to 127, or to 126 when unit 126 is the
// first half of a pair. Capacity 0 gives an empty text instead of wrapping around.
std::u16string FitUTF16(std::string_view text, std::size_t capacity) {
  std::u16string units = ToUTF16(text);
  const std::size_t room = capacity == 0 ? 0 : capacity - 1;
  if (units.size() <= room) return units;
  std::size_t cut = room;
  // A pair cut in half would leave a lone high surrogate: drop it too.
  if (cut > 0 && isHighSurrogate(units[cut - 1])) --cut;
  units.resize(cut);
  return units;
}

}  // namespace kestrune::tray
