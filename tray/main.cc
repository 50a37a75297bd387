// main.cc: the tray program. One icon in the notification area shows the
// state of the Kestrune service, read from its control API every 2 s; a
// balloon tells when the connection comes up or is lost; the menu opens the
// dashboard, connects or disconnects, and picks the bonding mode.
//
// Threads: the window's thread runs the message loop, refresh and the menu,
// and alone calls Shell_NotifyIconW after start; the poll task and short
// tasks for menu commands and for opening the dashboard reach it only by
// posting kStatusMessage.

// windows.h first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tray/api.h"
#include "tray/model.h"
#include "tray/win32.h"

namespace kestrune::tray {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;    // the icon's callback
constexpr UINT kStatusMessage = WM_APP + 2;  // a new status is stored
constexpr UINT kIconId = 1;
constexpr wchar_t kMutexName[] = L"Local\\KestruneTray";
constexpr wchar_t kClassName[] = L"KestruneTrayWindow";
constexpr wchar_t kWindowTitle[] = L"Kestrune tray host";
constexpr std::string_view kStartTip = "Kestrune";
constexpr std::string_view kStartIcon = "off";
constexpr UINT kTrackFlags = TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD;

static_assert(sizeof(void*) != 8 || sizeof(NOTIFYICONDATAW) == 976,
              "the notification record must have the full current layout");
static_assert(sizeof NOTIFYICONDATAW::szTip / sizeof(wchar_t) == tray_limits::kTipUnits);
static_assert(sizeof NOTIFYICONDATAW::szInfoTitle / sizeof(wchar_t) ==
              tray_limits::kBalloonTitleUnits);
static_assert(sizeof NOTIFYICONDATAW::szInfo / sizeof(wchar_t) == tray_limits::kBalloonTextUnits);

struct Tray {
  // Set on the window's thread before the first task starts, then only read.
  HWND hwnd = nullptr;
  std::map<std::string, HICON, std::less<>> icons;
  UINT taskbarMsg = 0;
  const ApiEndpoint api;
  // The texts without a status follow the Windows display language.
  const bool uiArabic = PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_ARABIC;

  std::mutex mu;
  std::shared_ptr<const Status> st;  // guarded by mu; null when the last poll failed

  IconMemory memory;  // window's thread only
};

// The one tray of the process. Never destroyed: detached tasks may still use
// it while the process exits.
Tray& tray() {
  static Tray* const t = new Tray;
  return *t;
}

std::shared_ptr<const Status> currentStatus(Tray& t) {
  std::lock_guard lock(t.mu);
  return t.st;
}

HICON iconFor(const Tray& t, std::string_view name) {
  const auto it = t.icons.find(name);
  return it == t.icons.end() ? nullptr : it->second;
}

// The common part of every notification-area request.
NOTIFYICONDATAW nid(const Tray& t) {
  NOTIFYICONDATAW d;
  std::memset(&d, 0, sizeof d);
  d.cbSize = sizeof d;
  d.hWnd = t.hwnd;
  d.uID = kIconId;
  d.uCallbackMessage = kIconMessage;
  return d;
}

template <std::size_t N>
void copyUTF16(wchar_t (&dst)[N], std::string_view text) {
  const std::u16string units = FitUTF16(text, N);
  std::copy(units.begin(), units.end(), dst);
  dst[units.size()] = 0;
}

void addIcon(const Tray& t) {
  NOTIFYICONDATAW d = nid(t);
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.hIcon = iconFor(t, kStartIcon);
  copyUTF16(d.szTip, kStartTip);
  Shell_NotifyIconW(NIM_ADD, &d);
}

void removeIcon(const Tray& t) {
  NOTIFYICONDATAW d = nid(t);
  Shell_NotifyIconW(NIM_DELETE, &d);
}

// Reads the status, stores it (or its absence) and has the window refresh.
void fetch(Tray& t) {
  std::optional<Status> got = FetchStatus(t.api);
  auto st = got ? std::make_shared<const Status>(std::move(*got)) : nullptr;
  {
    std::lock_guard lock(t.mu);
    t.st = std::move(st);
  }
  PostMessageW(t.hwnd, kStatusMessage, 0, 0);
}

[[noreturn]] void poll(Tray& t) {
  for (;;) {
    fetch(t);
    std::this_thread::sleep_for(api_limits::kPollPeriod);
  }
}

void openInTask() { std::thread(OpenDashboardWindow).detach(); }

// Window's thread only.
void refresh(Tray& t) {
  const std::shared_ptr<const Status> st = currentStatus(t);
  const RefreshPlan plan = PlanRefresh(t.memory, st.get(), t.uiArabic);
  NOTIFYICONDATAW d = nid(t);
  d.uFlags = NIF_TIP;
  copyUTF16(d.szTip, plan.tip);
  if (plan.icon) {
    d.uFlags |= NIF_ICON;
    d.hIcon = iconFor(t, *plan.icon);
  }
  if (plan.balloon) {
    d.uFlags |= NIF_INFO;
    d.dwInfoFlags = NIIF_INFO | NIIF_NOSOUND;
    copyUTF16(d.szInfoTitle, plan.balloon->title);
    copyUTF16(d.szInfo, plan.balloon->text);
  }
  Shell_NotifyIconW(NIM_MODIFY, &d);
}

void appendItems(HMENU menu, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        break;
      case MenuItem::Kind::Submenu: {
        HMENU sub = CreatePopupMenu();  // destroyed with its parent
        appendItems(sub, item.items);
        AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), Wide(item.text).c_str());
        break;
      }
      case MenuItem::Kind::Item:
        AppendMenuW(menu,
                    MF_STRING | (item.grayed ? MF_GRAYED : 0u) | (item.checked ? MF_CHECKED : 0u),
                    item.id, Wide(item.text).c_str());
        break;
    }
  }
}

void act(Tray& t, const Action& action) {
  switch (action.kind) {
    case Action::Kind::Open:
      openInTask();
      break;
    case Action::Kind::Post:
      std::thread([&t, path = action.path] {
        PostCommand(t.api, path);
        fetch(t);  // shows the result at once
      }).detach();
      break;
    case Action::Kind::Quit:
      PostQuitMessage(0);
      break;
    case Action::Kind::None:
      break;
  }
}

// Window's thread only, at a right-button release on the icon.
void showMenu(Tray& t) {
  const std::shared_ptr<const Status> st = currentStatus(t);
  const Menu model = BuildMenu(st.get(), t.uiArabic);
  HMENU menu = CreatePopupMenu();
  appendItems(menu, model.items);
  SetMenuDefaultItem(menu, model.defaultId, FALSE);
  POINT at{};
  GetCursorPos(&at);
  SetForegroundWindow(t.hwnd);
  const UINT flags = kTrackFlags | (model.rtl ? TPM_LAYOUTRTL : 0u);
  const BOOL command = TrackPopupMenu(menu, flags, at.x, at.y, 0, t.hwnd, nullptr);
  PostMessageW(t.hwnd, WM_NULL, 0, 0);  // so the menu closes on a click elsewhere
  DestroyMenu(menu);
  act(t, ActionFor(static_cast<unsigned>(command)));
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Tray& t = tray();
  if (msg == kIconMessage) {
    // The default notification protocol puts the mouse message itself in lParam.
    switch (static_cast<UINT>(lp)) {
      case WM_LBUTTONUP:
      case WM_LBUTTONDBLCLK:
        openInTask();
        break;
      case WM_RBUTTONUP:
        showMenu(t);
        break;
    }
    return 0;
  }
  if (msg == kStatusMessage) {
    refresh(t);
    return 0;
  }
  if (t.taskbarMsg != 0 && msg == t.taskbarMsg) {
    // Explorer restarted (or its notification area appeared): add the icon again.
    t.memory.shownIcon.clear();
    addIcon(t);
    refresh(t);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A hidden top-level window, so the "TaskbarCreated" broadcast reaches it.
HWND createWindow() {
  WNDCLASSEXW wc;
  std::memset(&wc, 0, sizeof wc);
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
  return CreateWindowExW(0, kClassName, kWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                         nullptr);
}

int run(std::span<const std::string_view> args) {
  const bool open = OpenRequested(args);
  // Held for the life of the process: it marks this session's tray.
  CreateMutexW(nullptr, FALSE, kMutexName);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (open) OpenDashboardWindow();
    return 0;
  }
  Tray& t = tray();
  t.icons = LoadIcons();
  t.taskbarMsg = RegisterWindowMessageW(L"TaskbarCreated");
  t.hwnd = createWindow();
  addIcon(t);
  std::thread(poll, std::ref(t)).detach();
  if (open) openInTask();

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  removeIcon(t);
  return 0;  // the other tasks end with the process
}

}  // namespace

}  // namespace kestrune::tray

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestrune::tray::run(args);
}
