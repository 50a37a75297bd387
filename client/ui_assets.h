// ui_assets.h: the dashboard's files, carried inside the program and served
// as they are. The build turns client/ui into a generated source
// (cmake/embed_ui.cmake), so the program needs no files beside it.
#pragma once

#include <span>
#include <string_view>

namespace kestrune::client {

struct UiAsset {
  std::string_view name;  // the file's name in client/ui, as "app.js"
  std::string_view data;  // its bytes, unchanged
};

// Every embedded file, in the order the build lists them.
std::span<const UiAsset> UiAssets();

}  // namespace kestrune::client
