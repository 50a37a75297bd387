// wintun_driver.cc: the removal's Wintun calls on Windows. wintun.dll is
// loaded here on its own (the adapter's loader in win32_real.cc needs other
// exports), from the same two folders only.
#include "os/windows/wintun_driver.h"

// clang-format off
#include <windows.h>
// clang-format on

#include "os/windows/text.h"

namespace kestrune::os::windows {

namespace {

using windows_text::systemError;
using windows_text::widen;

// As the library declares them.
using OpenAdapterFn = void*(WINAPI*)(LPCWSTR name);
using CloseAdapterFn = void(WINAPI*)(void* adapter);
using DeleteDriverFn = BOOL(WINAPI*)();

template <class Fn>
Fn lookup(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

class SystemDriver final : public WintunDriver {
 public:
  ~SystemDriver() override {
    if (dll_ != nullptr) FreeLibrary(dll_);
  }

  Result<> Load() override {
    if (dll_ != nullptr) return {};
    // Never the current folder or PATH, where anyone could leave a library of that name.
    HMODULE dll = LoadLibraryExW(
        L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return Fail("Unable to load library: " + systemError(GetLastError()));
    open_ = lookup<OpenAdapterFn>(dll, "WintunOpenAdapter");
    close_ = lookup<CloseAdapterFn>(dll, "WintunCloseAdapter");
    delete_ = lookup<DeleteDriverFn>(dll, "WintunDeleteDriver");
    const char* absent = open_ == nullptr     ? "WintunOpenAdapter"
                         : close_ == nullptr  ? "WintunCloseAdapter"
                         : delete_ == nullptr ? "WintunDeleteDriver"
                                              : nullptr;
    if (absent != nullptr) {
      const DWORD code = GetLastError();
      FreeLibrary(dll);
      return Fail(std::string("Unable to find ") + absent + ": " + systemError(code));
    }
    dll_ = dll;
    return {};
  }

  bool AdapterExists(std::string_view name) override {
    void* adapter = open_(widen(name).c_str());
    if (adapter == nullptr) return false;
    close_(adapter);  // an opened adapter stays; only its creator's close removes it
    return true;
  }

  SysResult<> DeleteDriver() override {
    if (delete_()) return {};
    const DWORD code = GetLastError();
    return SysFail("WintunDeleteDriver", code, systemError(code));
  }

 private:
  HMODULE dll_ = nullptr;
  OpenAdapterFn open_ = nullptr;
  CloseAdapterFn close_ = nullptr;
  DeleteDriverFn delete_ = nullptr;
};

}  // namespace

std::unique_ptr<WintunDriver> SystemWintunDriver() { return std::make_unique<SystemDriver>(); }

}  // namespace kestrune::os::windows
