// icons.h: the icon files the tray carries inside itself (tray/icons, turned
// into a generated source by tray/embed_icons.cmake) and their copies in the
// user's folder, which the notification area loads by file name.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tray {

struct CarriedFile {
  std::string_view name;  // as "icons/on.ico"
  std::string_view data;  // its bytes, unchanged
};

// Every carried file, in the order the build lists them.
std::span<const CarriedFile> CarriedFiles();

// The carried file of that name, or nothing.
std::optional<std::string_view> Carried(std::string_view name);

// The state icons in the order they are written and loaded.
inline constexpr std::string_view kStateIcons[] = {"on", "off", "busy", "error"};

struct IconFile {
  std::string name;  // "on", "off", "busy" or "error"
  std::filesystem::path path;
};

// Writes every carried state icon into folder as <name>.ico, creating the
// folder and its parents and replacing what is there, and lists the files to
// load. A folder or file that cannot be written is skipped quietly: loading
// that file then fails and its state shows no picture.
std::vector<IconFile> WriteStateIcons(const std::filesystem::path& folder);

}  // namespace kestrune::tray
