// Desktop entry files: start at login (XDG autostart) and the handler of the
// companion's link scheme, plus the opener of links in the desktop's default
// application.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vz/result.hpp"

namespace vz::platform {

enum class DesktopError { BadPath, Io, Spawn };

// One argument of an Exec line: double-quoted with the quoting rules of
// desktop entries, then escaped as a desktop-entry string. Fails on control
// characters, which an Exec line cannot carry.
Result<std::string> desktop_exec_arg(std::string_view arg);

// The autostart entry that runs `exe --minimized`.
Result<std::string> autostart_entry(const std::filesystem::path& exe);
// The application entry that opens links of the companion's scheme.
Result<std::string> link_handler_entry(const std::filesystem::path& exe);

// Start at login.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// $XDG_CONFIG_HOME/autostart/one.velto.zozevadir.desktop (else ~/.config).
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path entry_file, std::filesystem::path exe)
      : file_(std::move(entry_file)), exe_(std::move(exe)) {}
  static Result<std::filesystem::path> default_entry_file();
  // Enabled when the entry is there; an entry that runs the program from
  // where it was before is first made to run this program.
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

 private:
  std::filesystem::path file_;
  std::filesystem::path exe_;
};

// Writes the link handler entry into $XDG_DATA_HOME/applications (else
// ~/.local/share/applications) and, when it changed, makes it the default
// handler of the scheme.
Status install_link_handler(const std::filesystem::path& exe);

// Opens links in the desktop's default application.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status open(const std::string& url) = 0;
};

// Runs `xdg-open URL` as an argument vector, never through a shell.
class XdgOpener final : public UrlOpener {
 public:
  Status open(const std::string& url) override;
};

// Starts a program with an argument vector and reaps it in the background.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace vz::platform
