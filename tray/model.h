// model.h: what the tray decides, as plain functions of what it knows: its
// reading of the control API's status, the two text tables, what a refresh
// shows (state word, icon, tooltip, balloon), the menu and its commands, and
// texts cut to the notification area's fixed UTF-16 arrays. No OS headers;
// main.cc hands the results to Win32.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tray {

namespace tray_limits {
// Fixed arrays of the notification-area record, in UTF-16 units with the
// terminating zero.
inline constexpr std::size_t kTipUnits = 128;
inline constexpr std::size_t kBalloonTitleUnits = 64;
inline constexpr std::size_t kBalloonTextUnits = 256;
inline constexpr double kMegabitsPerByte = 8 / 1e6;  // bytes/s x 8 / 1,000,000 = Mbit/s
}  // namespace tray_limits

// One entry of the status's "networks"; the tray reads only these two keys.
struct NetState {
  bool active = false;
  bool alive = false;
};

// The tray's reading of the control API's status answer. A new record per
// poll; never changed once shared.
struct Status {
  std::string state;
  bool configured = false;
  std::string mode;
  std::string lang;
  double rxBps = 0;
  double txBps = 0;
  std::vector<NetState> networks;
};

// Reads a status answer body. Unknown keys are ignored, keys match without
// regard to letter case, absent or null keys keep the field's default, and a
// body of null is an empty status. A body that is not JSON, not an object, or
// holds a known key of the wrong type gives nothing.
std::optional<Status> ReadStatus(std::string_view body);

// One language's texts. connectedFormat takes the network count ("%d") and
// the download and upload rates in Mbit/s ("%.1f" each).
struct Texts {
  bool rtl;
  std::string_view open;
  std::string_view connect;
  std::string_view disconnect;
  std::string_view modeMenu;
  std::string_view closeIcon;
  std::string_view modeAuto;
  std::string_view modeBond;
  std::string_view modeFailover;
  const char* connectedFormat;
  std::string_view connecting;
  std::string_view notConnected;
  std::string_view noDeviceLink;
  std::string_view noStatus;
  std::string_view connectedTitle;
  std::string_view lostTitle;
  std::string_view lostText;
};

extern const Texts kArabicTexts;
extern const Texts kEnglishTexts;

// With a status, its "lang" decides: English only for exactly "en". Without
// one (the service is down), the Windows display language does: Arabic for an
// Arabic display, English otherwise.
const Texts& TextsFor(const Status* st, bool uiArabic);

// The state word, icon name ("on", "off", "busy" or "error") and tooltip text
// (without the "Kestrune: " prefix) for a status, or for none.
struct Look {
  std::string state;
  std::string_view icon;
  std::string text;
};
Look Describe(const Status* st, const Texts& texts);

// What the window thread remembers from one refresh to the next.
struct IconMemory {
  std::string shownIcon;  // empty before the first refresh and after a taskbar restart
  std::string lastState;
  bool everSawState = false;
};

struct Balloon {
  std::string title;
  std::string text;
};

// One refresh of the icon: the tooltip is sent every time, the icon only when
// it changed, a balloon only on a change of state after the first refresh.
struct RefreshPlan {
  std::string tip;                  // "Kestrune: " and the tooltip text
  std::optional<std::string> icon;  // set when the shown icon must change
  std::optional<Balloon> balloon;
};

// Decides a refresh for the status (null: the last poll failed) and updates memory.
RefreshPlan PlanRefresh(IconMemory& memory, const Status* st, bool uiArabic);

// Menu command identifiers, as TrackPopupMenu returns them; 0 is "dismissed".
namespace menu_ids {
inline constexpr unsigned kOpen = 1;
inline constexpr unsigned kConnect = 2;
inline constexpr unsigned kDisconnect = 3;
inline constexpr unsigned kModeAuto = 10;
inline constexpr unsigned kModeBond = 11;
inline constexpr unsigned kModeFailover = 12;
inline constexpr unsigned kClose = 20;
}  // namespace menu_ids

struct MenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string_view text;
  unsigned id = 0;  // 0 for separators and the submenu
  bool grayed = false;
  bool checked = false;
  std::vector<MenuItem> items;  // the submenu's entries
};

struct Menu {
  std::vector<MenuItem> items;
  unsigned defaultId = menu_ids::kOpen;  // shown in bold
  bool rtl = false;                      // lay the menu out right to left
};

// The pop-up menu for the status (null: no status).
Menu BuildMenu(const Status* st, bool uiArabic);

// What a command returned by the menu asks for.
struct Action {
  enum class Kind { None, Open, Post, Quit };
  Kind kind = Kind::None;
  std::string_view path;  // for Post: the control API path
};
Action ActionFor(unsigned command);

// True when the first argument (after the program's name) is "--open" in any letter case.
bool OpenRequested(std::span<const std::string_view> args);

// UTF-8 to UTF-16; each byte of an invalid sequence becomes U+FFFD.
std::u16string ToUTF16(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string FromUTF16(std::u16string_view utf16);
// The text as it fits an array of capacity units with its terminating zero:
// at most capacity - 1 units, never ending inside a surrogate pair.
std::u16string FitUTF16(std::string_view text, std::size_t capacity);

}  // namespace kestrune::tray
