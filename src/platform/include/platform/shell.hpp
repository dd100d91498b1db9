// The window shell as the core sees it: the one window, the tray icon, the
// page's command bridge and the desktop facilities, each a small interface so
// that the core's handlers can be tested against a fake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop_entries.hpp"
#include "platform/launch.hpp"
#include "vz/result.hpp"

namespace vz::platform {

enum class ShellError { NoWindow, NoTray, Failed };

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status hide() = 0;
  virtual bool is_visible() const = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual std::string id() const = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

enum class WindowEvent { CloseRequested, Focused, Moved, Resized };

// Settles one call of the page's `invoke`; usable from any thread, once.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(nlohmann::json value) = 0;
};

struct Invocation {
  std::string command;
  nlohmann::json args;  // the page's argument object
  std::shared_ptr<Responder> responder;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// The application handle: everything the core may ask of the shell.
class Shell {
 public:
  virtual ~Shell() = default;
  // The window with this label, or none.
  virtual Window* window(std::string_view label) = 0;
  // The tray icon with this id, or none.
  virtual Tray* tray(std::string_view id) = 0;
  // Creates the tray icon with its menu.
  virtual Status build_tray(std::string id, std::string tooltip, std::vector<TrayMenuItem> menu) = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;
  // Runs `fn` on the main thread, between events.
  virtual void post(std::function<void()> fn) = 0;
  // Whether the window and the tray icon can exist (a display is there).
  virtual bool has_display() const = 0;
  // The process arguments, the program path first.
  virtual const std::vector<std::string>& args() const = 0;
  virtual UrlOpener& opener() = 0;
  virtual Notifier& notifier() = 0;
  virtual Autostart& autostart() = 0;
  // Whether this process holds the lock of the data folder, so that no other
  // copy of the program writes there.
  virtual bool holds_data_folder() const { return false; }
};

// What the core hands to the shell. Every callback runs on the main thread.
struct ShellHandlers {
  // Once, when the event loop is ready, before any other callback.
  std::function<Status(Shell&)> setup;
  // The page's commands; false when the name is not a command (the shell
  // then rejects the call itself).
  std::function<bool(Shell&, Invocation&)> invoke;
  std::function<void(Shell&, Window&, WindowEvent, bool& prevent_close)> window_event;
  std::function<void(Shell&, std::string_view item_id)> tray_menu;
  std::function<void(Shell&, const TrayIconEvent&)> tray_icon;
  std::function<void(Shell&, SecondLaunch)> second_instance;
  // The event "deep-link://new-url": a JSON array of link texts.
  std::function<void(Shell&, std::string payload)> deep_link;
  // The final exit event.
  std::function<void(Shell&)> exit;
};

// The shell's own rejections.
std::string unknown_command_text(std::string_view command);
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view why);

}  // namespace vz::platform
