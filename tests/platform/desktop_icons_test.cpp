// The companion's icon as the desktop's icon theme gets it: every size a
// launcher or window switcher asks for, and a scalable one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/desktop_shell.hpp"
#include "platform/identity.hpp"

namespace fs = std::filesystem;
using namespace vz::platform;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vz-icons-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Width and height of the picture, and the alpha of its corner and centre.
struct Picture {
  int width = 0, height = 0, corner_alpha = -1, centre_alpha = -1;
};

Picture load(const fs::path& p, int size = -1) {
  GError* err = nullptr;
  GdkPixbuf* pb = size > 0 ? gdk_pixbuf_new_from_file_at_size(p.c_str(), size, size, &err)
                           : gdk_pixbuf_new_from_file(p.c_str(), &err);
  if (!pb) {
    ADD_FAILURE() << p << ": " << (err ? err->message : "not a picture");
    if (err) g_error_free(err);
    return {};
  }
  Picture out{gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb)};
  if (gdk_pixbuf_get_has_alpha(pb) && gdk_pixbuf_get_n_channels(pb) == 4) {
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb);
    out.corner_alpha = px[3];
    out.centre_alpha = px[(out.height / 2) * stride + (out.width / 2) * 4 + 3];
  }
  g_object_unref(pb);
  return out;
}

}  // namespace

TEST(AppIcon, EverySizeAndAScalableOne) {
  TempDir home;
  ASSERT_TRUE(install_app_icons(home.path));
  const fs::path theme = home.path / "icons" / "hicolor";
  const std::string name = std::string(kIconName);
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    auto n = std::to_string(size);
    Picture p = load(theme / (n + "x" + n) / "apps" / (name + ".png"));
    EXPECT_EQ(p.width, size);
    EXPECT_EQ(p.height, size);
    // A rounded tile: clear in the corner, solid in the middle.
    EXPECT_EQ(p.corner_alpha, 0) << size;
    EXPECT_EQ(p.centre_alpha, 255) << size;
  }
  Picture svg = load(theme / "scalable" / "apps" / (name + ".svg"), 96);
  EXPECT_EQ(svg.width, 96);
  EXPECT_EQ(svg.corner_alpha, 0);
  EXPECT_EQ(svg.centre_alpha, 255);

  // Written again over the old files.
  EXPECT_TRUE(install_app_icons(home.path));
  // A folder that cannot be made is an error, not a crash.
  std::ofstream(home.path / "file") << "x";
  EXPECT_FALSE(install_app_icons(home.path / "file"));
}
