// icons_test.cc: the icon files the tray carries (sizes, depth, the PNG
// image of the application icon, the same bytes as the committed files, and
// those files the same as what their SVG sources draw), and their copies in
// the user's folder, rewritten at every start.
#include "tray/icons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kestrune::tray {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

unsigned le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | std::uint32_t(le16(b, at + 2)) << 16;
}

// One image as an icon file's directory describes it.
struct Image {
  unsigned size;      // width and height, px
  unsigned bitCount;  // from the image itself for PNG
  bool png;
};

// The directory of an ICO file, with each image's data checked to lie inside the file.
std::vector<Image> readDirectory(std::string_view ico) {
  std::vector<Image> images;
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return images;
  const unsigned count = le16(ico, 4);
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    if (entry + 16 > ico.size()) return {};
    const unsigned width = static_cast<unsigned char>(ico[entry]);
    const unsigned height = static_cast<unsigned char>(ico[entry + 1]);
    const std::uint32_t bytes = le32(ico, entry + 8), offset = le32(ico, entry + 12);
    if (width != height || offset + std::uint64_t(bytes) > ico.size()) return {};
    const std::string_view data = ico.substr(offset, bytes);
    Image img{width == 0 ? 256 : width, le16(ico, entry + 6),
              data.starts_with("\x89PNG\r\n\x1a\n")};
    if (img.png)
      img.bitCount =
          static_cast<unsigned char>(data[24]) == 8 && static_cast<unsigned char>(data[25]) == 6
              ? 32  // 8-bit RGBA
              : 0;
    images.push_back(img);
  }
  return images;
}

TEST(CarriedIcons, SizesDepthAndTheApplicationIconsPNG) {
  struct Case {
    const char* name;
    std::vector<unsigned> sizes;
    unsigned pngSize;  // 0: no image stored as PNG
  } cases[] = {
      {"icons/on.ico", {16, 20, 24, 32, 48}, 0},
      {"icons/off.ico", {16, 20, 24, 32, 48}, 0},
      {"icons/busy.ico", {16, 20, 24, 32, 48}, 0},
      {"icons/error.ico", {16, 20, 24, 32, 48}, 0},
      {"icons/kestrune.ico", {16, 20, 24, 32, 48, 64, 256}, 256},
  };
  for (const Case& c : cases) {
    const auto data = Carried(c.name);
    ASSERT_TRUE(data) << c.name;
    std::vector<unsigned> sizes;
    for (const Image& img : readDirectory(*data)) {
      sizes.push_back(img.size);
      EXPECT_EQ(img.bitCount, 32u) << c.name << " " << img.size;
      EXPECT_EQ(img.png, img.size == c.pngSize) << c.name << " " << img.size;
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
  EXPECT_EQ(CarriedFiles().size(), std::size(cases));
}

TEST(CarriedIcons, SameBytesAsTheCommittedFiles) {
  for (const CarriedFile& f : CarriedFiles()) {
    EXPECT_EQ(f.data, readFile(fs::path(KESTRUNE_SOURCE_DIR) / "tray" / f.name)) << f.name;
  }
}

// Needs rsvg-convert and icotool (scripts/setup.sh installs them).
TEST(CarriedIcons, CommittedFilesAreWhatTheirSourcesDraw) {
  const std::string script = std::string(KESTRUNE_SOURCE_DIR) + "/tray/icons/gen_icons.sh";
  EXPECT_EQ(std::system(("bash '" + script + "' --check").c_str()), 0)
      << "run tray/icons/gen_icons.sh after changing an SVG source";
}

class WrittenIcons : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tray-icons-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(WrittenIcons, WritesTheFourStateIconsCreatingTheFolder) {
  const fs::path folder = root_ / "Local" / "Kestrune" / "icons";
  const std::vector<IconFile> files = WriteStateIcons(folder);
  std::vector<std::string> names;
  for (const IconFile& f : files) {
    names.push_back(f.name);
    EXPECT_EQ(f.path, folder / (f.name + ".ico"));
    EXPECT_EQ(readFile(f.path), *Carried("icons/" + f.name + ".ico")) << f.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"on", "off", "busy", "error"}));
  EXPECT_FALSE(fs::exists(folder / "kestrune.ico"));
}

TEST_F(WrittenIcons, RepairsDamagedFilesAtTheNextStart) {
  const fs::path folder = root_ / "icons";
  (void)WriteStateIcons(folder);
  writeFile(folder / "busy.ico", "damaged");
  writeFile(folder / "on.ico", std::string(200000, 'x'));  // longer than the icon
  fs::remove(folder / "off.ico");
  (void)WriteStateIcons(folder);
  for (std::string_view name : kStateIcons) {
    const std::string file = std::string(name) + ".ico";
    EXPECT_EQ(readFile(folder / file), *Carried("icons/" + file)) << name;
  }
}

TEST_F(WrittenIcons, AnUnwritableFolderStillListsTheFilesToLoad) {
  fs::create_directories(root_);
  writeFile(root_ / "icons", "a file where the folder should be");
  const std::vector<IconFile> files = WriteStateIcons(root_ / "icons");
  EXPECT_EQ(files.size(), std::size(kStateIcons));
}

}  // namespace
}  // namespace kestrune::tray
