// icons.cc: finding carried files and writing the state icons to disk.
#include "tray/icons.h"

#include <fstream>
#include <system_error>

namespace kestrune::tray {

// Looks up carried files by exact name and copies the state icons among them to a folder.
// WriteStateIcons asks Carried for each name, such as "icons/on.ico"; the view returned points at
// the carried bytes.
std::optional<std::string_view> Carried(std::string_view name) {
  for (const CarriedFile& f : CarriedFiles()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

std::vector<IconFile> WriteStateIcons(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  std::vector<IconFile> files;
  for (std::string_view name : kStateIcons) {
    const auto data = Carried("icons/" + std::string(name) + ".ico");
    // A state without a carried icon gets no entry, so positions in the result need not match
    // kStateIcons.
    if (!data) continue;
    IconFile file{std::string(name), folder / (std::string(name) + ".ico")};
    std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
    out.write(data->data(), std::streamsize(data->size()));
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace kestrune::tray
