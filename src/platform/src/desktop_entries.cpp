/*
 * Builds the desktop entries that start this program at login and make it the handler of its link
 * scheme, and writes them into the user's XDG folders. One builder produces the text of each, and
 * that text also serves as the state: the file on disk is compared with what would be written now.
 * Helper commands run as child processes whose exit is not reported, so success there means only
 * that the child was started.
 */
#include "platform/desktop_entries.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/identity.hpp"
#include "vz/fs.hpp"

extern char** environ;

namespace vz::platform {

namespace {

// A relative or empty value counts as unset, as the XDG rules accept absolute paths only. The
// fallback is then joined to HOME: "/home/u" and ".config" give "/home/u/.config".
Result<std::filesystem::path> xdg_folder(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return Error(DesktopError::BadPath, "no home folder");
  return std::filesystem::path(home) / fallback;
}

std::string entry_file_name() { return std::string(kIdentifier) + ".desktop"; }

// Writes an entry file, creating its folder first; `what` names it in errors.
Status write_entry(const std::filesystem::path& file, std::string_view text, std::string_view what) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Error(DesktopError::Io, "cannot create " + file.parent_path().string() + ": " + ec.message());
  auto st = write_file_atomic(file, text);
  if (!st) return Error(DesktopError::Io, "cannot write the " + std::string(what), st.error());
  return ok();
}

}  // namespace

// Escapes in two passes whose order matters: first the quoting of the argument, then the escaping
// of the whole value. One backslash in a path becomes two in `quoted` and four in the result;
// "100%" becomes "100%%" inside the quotes.
Result<std::string> desktop_exec_arg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters without this cast. Real ones are refused because a line feed would end the Exec
    // line and start a new key.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return Error(DesktopError::BadPath, "a control character in a command");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The Exec value is itself a string value: its backslashes are escaped once
  // more, and "%" starts a field code unless doubled.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

namespace {

// An application entry that runs `exe` with `exec_args`, then `extra` lines.
Result<std::string> application_entry(const std::filesystem::path& exe, std::string_view exec_args,
                                      std::string_view extra) {
  VZ_TRY(std::string cmd, desktop_exec_arg(exe.string()));
  // Only the program path is quoted. `exec_args` goes in as it is, so that "%u" stays a field
  // code, and `extra` must consist of whole lines that end in a line feed.
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + std::string(kProductName) + "\nExec=" + cmd +
         " " + std::string(exec_args) + "\nIcon=" + std::string(kIconName) + "\nStartupWMClass=" +
         std::string(kWindowClass) + "\nTerminal=false\n" + std::string(extra);
}

}  // namespace

Result<std::string> autostart_entry(const std::filesystem::path& exe) {
  return application_entry(exe, kMinimizedArg, "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
}

Result<std::string> link_handler_entry(const std::filesystem::path& exe) {
  return application_entry(exe, "%u",
                           "Categories=Utility;\nMimeType=x-scheme-handler/" + std::string(kDeepLinkScheme) + ";\n");
}

Result<std::filesystem::path> XdgAutostart::default_entry_file() {
  VZ_TRY(auto config, xdg_folder("XDG_CONFIG_HOME", ".config"));
  return config / "autostart" / entry_file_name();
}

// Answers false only when the file is missing; other read errors are returned. This query can also
// write: a file whose text differs is replaced.
Result<bool> XdgAutostart::is_enabled() {
  VZ_TRY(std::string wanted, autostart_entry(exe_));
  auto current = read_file(file_);
  if (!current) {
    if (current.error().is(FsError::NotFound)) return false;
    return Error(DesktopError::Io, "cannot read the autostart entry", current.error());
  }
  if (*current == wanted) return true;
  // Our entry, written for the program where it was before: it is made to run
  // this program, so that it counts as on and turning start at login off
  // removes it instead of leaving it behind.
  auto st = write_file_atomic(file_, wanted);
  if (!st) return Error(DesktopError::Io, "cannot update the autostart entry", st.error());
  return true;
}

Status XdgAutostart::enable() {
  VZ_TRY(std::string text, autostart_entry(exe_));
  return write_entry(file_, text, "autostart entry");
}

Status XdgAutostart::disable() {
  std::error_code ec;
  // Removing a file that is not there sets no error, so turning it off twice succeeds.
  std::filesystem::remove(file_, ec);
  if (ec) return Error(DesktopError::Io, "cannot remove the autostart entry: " + ec.message());
  return ok();
}

Status install_link_handler(const std::filesystem::path& exe) {
  VZ_TRY(auto data, xdg_folder("XDG_DATA_HOME", ".local/share"));
  auto file = data / "applications" / entry_file_name();
  VZ_TRY(std::string text, link_handler_entry(exe));
  auto current = read_file(file);
  // An unchanged file also skips xdg-mime, which leaves alone a default handler the user has
  // chosen since. A file that cannot be read is simply written again.
  if (current && *current == text) return ok();
  VZ_TRY_STATUS(write_entry(file, text, "link handler entry"));
  // xdg-mime takes the entry's file name, not its path, so the entry has to be in the applications
  // folder first.
  return spawn_detached({"xdg-mime", "default", entry_file_name(),
                         "x-scheme-handler/" + std::string(kDeepLinkScheme)});
}

// `argv` must hold at least the program name, which is looked up in PATH. The pointers collected
// here borrow from `argv`, which outlives the spawn call.
Status spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return Error(DesktopError::Spawn, argv[0] + ": " + std::strerror(rc));
  // Someone has to wait for the child or it stays a zombie after it ends. The thread captures the
  // pid by value because this function returns long before that.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

Status XdgOpener::open(const std::string& url) {
  // "--" is not understood by xdg-open; a link never starts with "-" anyway.
  if (url.empty() || url[0] == '-') return Error(DesktopError::Spawn, "not a link");
  return spawn_detached({"xdg-open", url});
}

}  // namespace vz::platform
