// msi_actions.cc: the installer's two actions that cannot be a plain command
// line, in a small library that the package carries in its Binary table.
//
// ImportLink hands the device link to `kestrune.exe import -` on its standard
// input: on a command line the link, which holds the device's private key,
// would be readable by other users' programs while the import runs. The link
// arrives as the action's CustomActionData, which the package keeps out of
// its log (MsiHiddenProperties and the hidden-target flag).
//
// PurgeConfig removes the configuration folder on an uninstall with PURGE=1.
// It deletes only the plain files in it, never following a link or entering
// a subfolder, so nothing outside the folder can be reached through it.
//
// Both run deferred, as LocalSystem, and log only what carries no secret.
// clang-format off
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
// clang-format on

#include <string>

namespace {

constexpr DWORD kImportLimitMs = 60'000;  // the import writes one small file
constexpr wchar_t kDataSeparator = L'|';  // between the program's path and the link

// Adds one line to the installation's log.
void logLine(MSIHANDLE install, const std::wstring& text) {
  PMSIHANDLE record = MsiCreateRecord(0);
  MsiRecordSetStringW(record, 0, text.c_str());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

// Shows text as the installation's error (a dialog unless the installation is
// silent) and logs it.
void reportError(MSIHANDLE install, const std::wstring& text) {
  PMSIHANDLE record = MsiCreateRecord(0);
  MsiRecordSetStringW(record, 0, text.c_str());
  MsiProcessMessage(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK), record);
}

std::wstring customActionData(MSIHANDLE install) {
  DWORD size = 0;
  wchar_t none[1] = L"";
  if (MsiGetPropertyW(install, L"CustomActionData", none, &size) != ERROR_MORE_DATA) return {};
  std::wstring data(size + 1, L'\0');
  size = static_cast<DWORD>(data.size());
  if (MsiGetPropertyW(install, L"CustomActionData", data.data(), &size) != ERROR_SUCCESS) return {};
  data.resize(size);
  return data;
}

HANDLE nulDevice() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     OPEN_EXISTING, 0, nullptr);
}

// Runs "exe" import - with link on its standard input; its exit code, or a
// text saying what failed before it could run.
DWORD runImport(const std::wstring& exe, const std::string& link, std::wstring& failure) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    failure = L"CreatePipe failed with error " + std::to_wstring(GetLastError());
    return 1;
  }
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);  // the child gets only the reading end
  HANDLE nul = nulDevice();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = readEnd;
  // Its output goes nowhere: an error text may quote part of the link.
  si.hStdOutput = nul;
  si.hStdError = nul;
  std::wstring commandLine = L"\"" + exe + L"\" import -";
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  const DWORD startError = GetLastError();
  CloseHandle(readEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(writeEnd);
    failure = L"starting " + exe + L" failed with error " + std::to_wstring(startError);
    return 1;
  }
  DWORD written = 0;
  WriteFile(writeEnd, link.data(), static_cast<DWORD>(link.size()), &written, nullptr);
  CloseHandle(writeEnd);  // the end of its input
  DWORD code = 1;
  if (WaitForSingleObject(pi.hProcess, kImportLimitMs) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    failure = L"the import did not end within " + std::to_wstring(kImportLimitMs / 1000) + L" s";
  } else {
    GetExitCodeProcess(pi.hProcess, &code);
  }
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

std::string utf8(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall ImportLink(MSIHANDLE install) {
  const std::wstring data = customActionData(install);
  const std::size_t split = data.find(kDataSeparator);
  if (split == std::wstring::npos || split == 0) {
    reportError(install, L"Kestrune: the device link did not reach the installer's import step.");
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring exe = data.substr(0, split);
  std::wstring failure;
  const DWORD code = runImport(exe, utf8(data.substr(split + 1)), failure);
  if (code == 0) {
    logLine(install, L"Kestrune: the device link was imported.");
    return ERROR_SUCCESS;
  }
  if (failure.empty())
    failure = L"kestrune.exe import ended with exit code " + std::to_wstring(code);
  reportError(install, L"Kestrune: the device link could not be imported (" + failure +
                           L"). Check the link, or install without LINK and run "
                           L"\"kestrune import <link>\" as administrator afterwards.");
  return ERROR_INSTALL_FAILURE;
}

extern "C" __declspec(dllexport) UINT __stdcall PurgeConfig(MSIHANDLE install) {
  std::wstring folder = customActionData(install);
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  if (folder.empty()) return ERROR_SUCCESS;
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;  // nothing to remove
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    logLine(install, L"Kestrune: " + folder + L" is not a plain folder; it was left alone.");
    return ERROR_SUCCESS;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const bool plainFile =
          (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
      if (!plainFile) continue;
      const std::wstring file = folder + L"\\" + found.cFileName;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(file.c_str(), found.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
      if (!DeleteFileW(file.c_str()))
        logLine(install, L"Kestrune: could not remove " + file + L" (error " +
                             std::to_wstring(GetLastError()) + L"); remove it by hand.");
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  if (!RemoveDirectoryW(folder.c_str()))
    logLine(install, L"Kestrune: " + folder + L" still holds files of its own (error " +
                         std::to_wstring(GetLastError()) + L"); remove it by hand.");
  return ERROR_SUCCESS;
}
