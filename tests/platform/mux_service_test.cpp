// Whether the system's own device multiplexer starts when a phone is plugged
// in, told from a made-up file system root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/mux_service.hpp"

namespace fs = std::filesystem;

namespace {

// One throwaway directory tree under /tmp, gone when the object leaves scope.
struct Root {
  fs::path path;
  Root() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vz-mux-root-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Root() {
    // With an error code remove_all reports failure without a filesystem_error, which would end
    // the program if it left a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // `at` must be relative: joining an absolute path with `/` would drop the root and write to the
  // real system.
  void file(const std::string& at, const std::string& text, bool program = false) {
    fs::create_directories((path / at).parent_path());
    std::ofstream(path / at) << text;
    // Replaces the mode with 0711; a file made by ofstream alone has no execute bit, which the
    // "program not executable" row relies on.
    if (program) fs::permissions(path / at, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  // `to` is stored as given, so "/dev/null" names the real device outside the root.
  void link(const std::string& at, const fs::path& to) {
    fs::create_directories((path / at).parent_path());
    fs::create_symlink(to, path / at);
  }
};

const char* const kRule = "SUBSYSTEM==\"usb\", RUN+=\"start the multiplexer\"\n";

}  // namespace

TEST(SystemMux, InstalledToStartOnDemand) {
  struct Case {
    const char* what;
    std::vector<std::string> programs;                        // executable files
    std::vector<std::pair<std::string, std::string>> files;   // path, text
    std::vector<std::pair<std::string, std::string>> links;   // path, target
    bool want;
  };
  // A file in etc hides its namesake in usr/lib, so an empty 39-usbmuxd.rules there gives false,
  // while 90-usbmuxd-local.rules has a different name and still counts. The 40-other.rules row
  // holds the same kRule text yet wants false, so the file name matters.
  const std::vector<Case> cases = {
      {"nothing installed", {}, {}, {}, false},
      {"the program without a rule", {"usr/sbin/usbmuxd"}, {}, {}, false},
      {"a rule without the program", {}, {{"usr/lib/udev/rules.d/39-usbmuxd.rules", kRule}}, {}, false},
      {"program and packaged rule", {"usr/sbin/usbmuxd"}, {{"usr/lib/udev/rules.d/39-usbmuxd.rules", kRule}}, {}, true},
      {"program in /sbin, rule in /lib", {"sbin/usbmuxd"}, {{"lib/udev/rules.d/39-usbmuxd.rules", kRule}}, {}, true},
      {"rule of the system's own", {"usr/bin/usbmuxd"}, {{"etc/udev/rules.d/85-usbmuxd.rules", kRule}}, {}, true},
      {"program not executable", {}, {{"usr/sbin/usbmuxd", "x"}, {"usr/lib/udev/rules.d/39-usbmuxd.rules", kRule}},
       {}, false},
      {"rule masked by a link to /dev/null", {"usr/sbin/usbmuxd"}, {{"usr/lib/udev/rules.d/39-usbmuxd.rules", kRule}},
       {{"etc/udev/rules.d/39-usbmuxd.rules", "/dev/null"}}, false},
      {"rule masked by an empty file", {"usr/sbin/usbmuxd"},
       {{"usr/lib/udev/rules.d/39-usbmuxd.rules", kRule}, {"etc/udev/rules.d/39-usbmuxd.rules", ""}}, {}, false},
      {"another rule name still live", {"usr/sbin/usbmuxd"},
       {{"usr/lib/udev/rules.d/39-usbmuxd.rules", kRule}, {"etc/udev/rules.d/39-usbmuxd.rules", ""},
        {"etc/udev/rules.d/90-usbmuxd-local.rules", kRule}},
       {}, true},
      {"a rule for something else", {"usr/sbin/usbmuxd"}, {{"usr/lib/udev/rules.d/40-other.rules", kRule}}, {},
       false},
  };
  for (const auto& c : cases) {
    // A new root for each row, so files of one case can't satisfy the next.
    Root root;
    for (const auto& p : c.programs) root.file(p, "#!/bin/sh\n", true);
    for (const auto& [p, text] : c.files) root.file(p, text);
    for (const auto& [p, to] : c.links) root.link(p, to);
    EXPECT_EQ(vz::platform::system_mux_on_demand(root.path), c.want) << c.what;
  }
}
