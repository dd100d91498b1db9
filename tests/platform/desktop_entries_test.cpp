/*
 * Checks the text of the desktop entries and the autostart file kept on disk. Program paths are
 * quoted by desktop_exec_arg, the two entry builders are searched for whole lines, and
 * XdgAutostart is run against a temporary folder and compared with what autostart_entry gives.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/desktop_entries.hpp"
#include "vz/fs.hpp"

using namespace vz::platform;
namespace fs = std::filesystem;

TEST(DesktopEntries, ExecArgumentsAreQuoted) {
  struct Case {
    std::string in, out;
  };
  // Two layers of escaping meet here: a reserved character gets a backslash inside the quotes, and
  // that backslash is doubled because the entry's value is unescaped first. So one backslash
  // becomes four. A percent sign is doubled, as a single one begins a field code such as %u.
  const Case cases[] = {
      {"/usr/bin/velto-zozevadir", R"("/usr/bin/velto-zozevadir")"},
      {"/opt/My Apps/vz", R"("/opt/My Apps/vz")"},
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a$HOME`x`", R"("/a\\$HOME\\`x\\`")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/vz", R"("/100%%/vz")"},
      {"/a;b&c|d'e", R"("/a;b&c|d'e")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.in).value(), c.out) << c.in;
  // A line break would end the Exec line early, so it is refused rather than escaped.
  EXPECT_FALSE(desktop_exec_arg("/a\nb"));
  EXPECT_FALSE(desktop_exec_arg("/a\tb"));
}

TEST(DesktopEntries, EntriesRunTheProgram) {
  auto autostart = autostart_entry("/opt/V Z/velto-zozevadir").value();
  EXPECT_NE(autostart.find("\nExec=\"/opt/V Z/velto-zozevadir\" --minimized\n"), std::string::npos);
  EXPECT_TRUE(autostart.starts_with("[Desktop Entry]\nType=Application\n"));
  auto handler = link_handler_entry("/usr/bin/velto-zozevadir").value();
  EXPECT_NE(handler.find("\nExec=\"/usr/bin/velto-zozevadir\" %u\n"), std::string::npos);
  EXPECT_NE(handler.find("\nMimeType=x-scheme-handler/velto-zozevadir;\n"), std::string::npos);
  // Docks and window switchers find the window's entry and icon.
  for (const auto& entry : {autostart, handler}) {
    EXPECT_NE(entry.find("\nIcon=one.velto.zozevadir\n"), std::string::npos);
    EXPECT_NE(entry.find("\nStartupWMClass=one.velto.zozevadir\n"), std::string::npos);
  }
}

TEST(DesktopEntries, AutostartEnableAndDisable) {
  char tmpl[] = "/tmp/vz-autostart-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  auto file = dir / "autostart" / "one.velto.zozevadir.desktop";
  XdgAutostart a(file, "/usr/bin/velto-zozevadir");
  // Neither the file nor its folder exists yet: that reads as off, not as an error, and enable()
  // has to make the folder.
  EXPECT_EQ(a.is_enabled().value(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled().value(), true);
  EXPECT_EQ(vz::read_file(file).value(), autostart_entry("/usr/bin/velto-zozevadir").value());
  // The program moved: its entry now runs the program where it is, and
  // turning start at login off removes it.
  XdgAutostart moved(file, "/opt/velto-zozevadir");
  EXPECT_EQ(moved.is_enabled().value(), true);
  // No enable() ran for the new path, so creating the object or asking is_enabled() has to rewrite
  // the file.
  EXPECT_EQ(vz::read_file(file).value(), autostart_entry("/opt/velto-zozevadir").value());
  ASSERT_TRUE(moved.disable());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(a.disable());  // already off
  fs::remove_all(dir);
}
