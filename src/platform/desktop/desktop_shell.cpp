/*
 * Runs the desktop side of the program: a GTK window with a WebKit page, a tray icon,
 * notifications and the main loop, or the loop alone when there is no display. run_shell settles
 * which copy may run, then DesktopShell::run builds the window, calls the set-up handler and loops
 * until exit is asked for. The page sends commands through the injected bridge to on_invoke, and a
 * ReplyResponder carries the answer back. GTK and WebKit objects belong to the main thread, so
 * work from other threads goes through post_main. catch_quit_signals_early belongs before
 * run_shell, which moves the signals over to the loop.
 */
#include "platform/desktop_shell.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
// The two compilers announce the sanitizer differently. The __has_feature test is nested because a
// preprocessor without that macro could not parse it in a combined condition.
#define VZ_SHELL_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VZ_SHELL_ANNOTATE 1
#endif
#endif
#ifdef VZ_SHELL_ANNOTATE
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/identity.hpp"
#include "platform/launch.hpp"
#include "vz/fs.hpp"
#include "vz/json.hpp"
#include "vz/log.hpp"

namespace vz::platform {

namespace {

// Set by the first handler of the quit signals, before the event loop's own.
volatile std::sig_atomic_t g_early_quit = 0;
// The first handler also writes a byte here, which the event loop watches:
// it may run on another thread and finish only after the shell took the
// signals and read the flag.
int g_early_pipe[2] = {-1, -1};

// Runs as a signal handler, so it keeps to a flag and a write, both allowed there. The pipe does
// not block, so a full one cannot hang the interrupted thread.
extern "C" void on_early_quit(int) {
  g_early_quit = 1;
  if (g_early_pipe[1] >= 0) {
    // write may change errno, and the interrupted code may be about to read its own value.
    const int saved = errno;
    (void)!::write(g_early_pipe[1], "q", 1);
    errno = saved;
  }
}

constexpr const char* kTarget = "vz::platform::shell";
constexpr const char* kHandlerName = "zozevadirInvoke";
// The name under which the page finds the bridge: `<global>.core.invoke`.
constexpr const char* kBridgeGlobal = "__ZOZEVADIR_SHELL__";

// GLib hands a posted function to the main loop through its own futex
// locks, which the thread sanitizer does not see when GLib is not built with
// it: the poster releases the boxed function once it is built and the main
// loop acquires it before running it, so what the poster did before posting
// happens before the function. Outside the sanitizer these are nothing.
void handoff_release([[maybe_unused]] void* at) {
#ifdef VZ_SHELL_ANNOTATE
  __tsan_release(at);
#endif
}

void handoff_acquire([[maybe_unused]] void* at) {
#ifdef VZ_SHELL_ANNOTATE
  __tsan_acquire(at);
#endif
}

// Runs `fn` on the main loop's thread, from any thread.
void post_main(std::function<void()> fn) {
  // The function lives on the heap because it has to outlast this call. GLib deletes it through
  // the destroy callback once the source is removed.
  auto* boxed = new std::function<void()>(std::move(fn));
  handoff_release(boxed);
  // Default priority puts the function level with ordinary events instead of behind them, as an
  // idle source normally would be. Functions posted one after another run in that order.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        handoff_acquire(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) {
        handoff_acquire(data);
        delete static_cast<std::function<void()>*>(data);
      });
}

bool display_present() {
  // A variable that is set but empty counts as absent, so DISPLAY="" alone does not lead to a
  // window.
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v && *v) return true;
  }
  return false;
}

// Whether `uri` is a page of the program's own content scheme.
bool own_page(const char* uri) {
  // The slash after the origin is part of the comparison: without it, a longer host that merely
  // begins with the same characters would pass. A null address is not an own page.
  return uri && std::string_view(uri).starts_with(std::string(kContentOrigin) + "/");
}

// Bytes that are not valid UTF-8 are replaced, where the default setting would throw and leave the
// caller without an answer.
std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The companion's icon: a rounded blue tile with a light "V", drawn on a
// 32-unit square at any size, and the same as a scalable picture.
constexpr int kTrayIconSize = 32;
// Holds the same shape as make_icon: corner radius 7, the points 9,9 to 16,24 to 23,9 and a stroke
// of 3.6. A change to one has to be made in the other.
constexpr const char* kIconSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">"
    "<rect width=\"32\" height=\"32\" rx=\"7\" fill=\"#3B5BDB\"/>"
    "<path d=\"M9 9 16 24 23 9\" fill=\"none\" stroke=\"#FFFFFF\" stroke-width=\"3.6\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>\n";

void install_app_icon();

// Returns a new pixbuf that the caller must unref. All coordinates below are in the 32-unit square
// and the scale does the rest: at size 64 the factor is 2, so the corner radius of 7 covers 14
// pixels.
GdkPixbuf* make_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 32.0, size / 32.0);
  constexpr double r = 7;
  cairo_new_sub_path(cr);
  // The four quarter arcs run clockwise from the top right corner. Cairo joins the end of one to
  // the start of the next with a straight line, and closing the path adds the last edge.
  cairo_arc(cr, 32 - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, 32 - r, 32 - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, 32 - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x3B / 255.0, 0x5B / 255.0, 0xDB / 255.0);
  cairo_fill(cr);
  cairo_move_to(cr, 9, 9);
  cairo_line_to(cr, 16, 24);
  cairo_line_to(cr, 23, 9);
  cairo_set_line_width(cr, 3.6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // The pixels are copied into the pixbuf, so the surface can go right after.
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pb;
}

class GtkWindowHandle;

// Answers one `invoke` of the page through WebKit's message reply.
class ReplyResponder final : public Responder {
 public:
  // Takes its own references to the reply and the script context, since the answer may come long
  // after WebKit's callback has returned. They are given up in send, not in the destructor.
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  // If every holder drops the responder without answering, the page still gets a rejection and its
  // promise does not stay pending.
  ~ReplyResponder() override {
    if (!settled_.exchange(true)) send({{"ok", false}, {"error", "Zozevadir stopped before it could answer."}});
  }
  void resolve(nlohmann::json value) override {
    // The exchange lets exactly one caller through, even when two threads answer at once. A second
    // send would release the same references twice.
    if (!settled_.exchange(true)) send({{"ok", true}, {"value", std::move(value)}});
  }
  void reject(nlohmann::json value) override {
    if (!settled_.exchange(true)) send({{"ok", false}, {"error", std::move(value)}});
  }

 private:
  // Passes both references on to the posted function, which returns the value and releases them.
  // The JSON text is made on the calling thread, so only the finished string crosses over.
  void send(const nlohmann::json& envelope) {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* ctx = ctx_;
    std::string text = dump(envelope);
    // The reply object is only touched on the main thread; it is released there.
    post_main([reply, ctx, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> settled_{false};
};

class LibNotifier final : public Notifier {
 public:
  // The strings are copied into the posted function because the caller's references may be gone
  // when it runs.
  void notify(const std::string& title, const std::string& body) override {
    post_main([title, body] { show_notification(title, body); });
  }
};

class AppIndicatorTray final : public Tray {
 public:
  // Takes over one reference to the indicator and one to the menu; the destructor gives both back.
  AppIndicatorTray(std::string id, AppIndicator* indicator, GtkWidget* menu)
      : id_(std::move(id)), indicator_(indicator), menu_(menu) {}
  ~AppIndicatorTray() override {
    // The icon is hidden before its reference goes. The menu is then destroyed as a widget and
    // finally released, as our own reference would otherwise keep it in memory.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  std::string id() const override { return id_; }
  Status set_tooltip(const std::string& text) override {
    // Indicator hosts show the title as the icon's tooltip.
    app_indicator_set_title(indicator_, text.c_str());
    return ok();
  }

 private:
  std::string id_;
  AppIndicator* indicator_;
  GtkWidget* menu_;
};

class DesktopShell;

class GtkWindowHandle final : public Window {
 public:
  // The pointer is borrowed: dropping the handle does not destroy the widget. DesktopShell does
  // that, or GTK does when the user closes the window.
  explicit GtkWindowHandle(GtkWidget* window) : window_(window) {}
  std::string label() const override { return std::string(kMainWindowLabel); }
  Status show() override {
    gtk_widget_show_all(window_);
    return ok();
  }
  Status unminimize() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return ok();
  }
  Status set_focus() override {
    // Requests to come forward may have no input event behind them, so there is no event time to
    // pass on.
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    return ok();
  }
  Status hide() override {
    gtk_widget_hide(window_);
    return ok();
  }
  bool is_visible() const override { return gtk_widget_get_visible(window_); }
  GtkWidget* widget() const { return window_; }

 private:
  GtkWidget* window_;
};

// Looks for a bus address in the environment, then for a socket such as /run/user/1000/bus. This
// cheap test keeps tray_host_present from asking GLib for a bus where none can be found.
bool session_bus_reachable() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  return g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
}

// Whether the desktop shows indicator icons (a StatusNotifier host is there).
bool tray_host_present(std::string& why) {
  if (!session_bus_reachable()) {
    why = "no session bus";
    return false;
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    why = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return false;
  }
  // Asks the bus whether anyone owns the watcher name. The call blocks the main thread, so it is
  // limited to 2000 milliseconds; an error or a timeout counts as no tray, with the reason in
  // `why`.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    why = err ? err->message : "the session bus did not answer";
    if (err) g_error_free(err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  if (!owned) why = "this desktop has no tray";
  return owned;
}

class DesktopShell final : public Shell {
 public:
  DesktopShell(const ShellOptions& o, const ShellHandlers& h)
      : options_(o),
        handlers_(h),
        autostart_(XdgAutostart::default_entry_file().value_or(std::filesystem::path()), o.exe) {}

  ~DesktopShell() override {
    tray_.reset();
    if (window_) {
      GtkWidget* w = window_->widget();
      // The handlers are disconnected first, because destroying the window would otherwise call
      // on_destroy on a shell that is being taken apart. The widget pointer is fetched beforehand,
      // as the handle is gone by then.
      g_signal_handlers_disconnect_by_data(w, this);
      window_.reset();
      gtk_widget_destroy(w);
    }
    if (loop_) g_main_loop_unref(loop_);
  }

  // The system's quit request (SIGINT, SIGTERM) goes to the event loop from
  // here on: it ends the loop once that runs, so a request during start-up
  // still ends the run cleanly. A request that came before, while the first
  // handler held the signals, is passed on the same way.
  void catch_quit_signals() {
    g_unix_signal_add(SIGINT, &DesktopShell::on_signal, this);
    g_unix_signal_add(SIGTERM, &DesktopShell::on_signal, this);
    // The byte is left unread in the pipe. That does not make the watch fire again and again,
    // since its callback removes it after the first call.
    if (g_early_pipe[0] >= 0) g_unix_fd_add(g_early_pipe[0], G_IO_IN, &DesktopShell::on_early_byte, this);
    else if (g_early_quit) g_idle_add(&DesktopShell::on_early_signal, this);
  }

  // Returns the exit code of the whole run. A missing display is not a failure: the set-up handler
  // and the loop run either way, only without window and tray. The loop object is made first so
  // that exit can be called from any later step.
  int run() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    bool display = options_.use_display && display_present();
    // The window's class (and its app id) is the one the desktop entries name.
    // GDK's start-up replaces the class with the program name capitalised, so
    // the class is set once GTK has started.
    g_set_prgname(std::string(kWindowClass).c_str());
    // The variables only say that a display was promised. If GTK cannot open it, the run goes on
    // without one.
    if (display && !gtk_init_check(nullptr, nullptr)) display = false;
    if (display) gdk_set_program_class(std::string(kWindowClass).c_str());
    gui_ = display;
    if (!gui_) {
      log::warn(kTarget, "no display: running without the window and the tray icon");
    } else {
      build_window();
      // Both steps are a convenience for the desktop, so a failure is logged and start-up
      // continues. The icon is written even when the link handler could not be registered.
      if (options_.install_link_handler && !options_.exe.empty()) {
        auto st = install_link_handler(options_.exe);
        if (!st) log::warn(kTarget, "could not register the link handler: {}", st.error().chain_text());
        install_app_icon();
      }
    }
    if (handlers_.setup) {
      auto st = handlers_.setup(*this);
      // A failed set-up ends the run with code 1, and the exit handler is not called for it.
      if (!st) {
        std::fprintf(stderr, "Velto Zozevadir could not start: %s\n", st.error().chain_text().c_str());
        return 1;
      }
    }
    // Quitting a loop that is not running yet has no effect in GLib, so an exit during set-up
    // would be lost without this flag. After exit(3) in set-up the loop is skipped and 3 is
    // returned, unless the exit handler sets another code.
    if (!exiting_) g_main_loop_run(loop_);
    if (handlers_.exit) handlers_.exit(*this);
    return exit_code_;
  }

  // Shell
  Window* window(std::string_view label) override {
    // Gives null for another label, without a display and after the window was destroyed, so
    // callers have to check.
    return window_ && label == kMainWindowLabel ? window_.get() : nullptr;
  }
  Tray* tray(std::string_view id) override { return tray_ && tray_->id() == id ? tray_.get() : nullptr; }
  Status build_tray(std::string id, std::string tooltip, std::vector<TrayMenuItem> items) override;
  // May be called more than once, and the last code wins. It only asks the loop to end; the exit
  // handler runs afterwards, from run.
  void exit(int code) override {
    exit_code_ = code;
    exiting_ = true;
    if (loop_) g_main_loop_quit(loop_);
  }
  void post(std::function<void()> fn) override { post_main(std::move(fn)); }
  const std::vector<std::string>& args() const override { return options_.args; }
  UrlOpener& opener() override { return opener_; }
  Notifier& notifier() override { return notifier_; }
  Autostart& autostart() override { return autostart_; }
  bool has_display() const override { return gui_; }
  bool holds_data_folder() const override { return holds_data_folder_; }
  void set_holds_data_folder(bool held) { holds_data_folder_ = held; }

  void second_launch(SecondLaunch launch) {
    // The links are taken out before the launch is moved into the first handler, which leaves
    // nothing to read afterwards. The second-instance handler runs before the deep-link handler.
    auto links = links_in_args(launch.args);
    if (handlers_.second_instance) handlers_.second_instance(*this, std::move(launch));
    if (!links.empty() && handlers_.deep_link) handlers_.deep_link(*this, deep_link_payload(links));
  }

 private:
  static gboolean on_signal(gpointer self) {
    static_cast<DesktopShell*>(self)->exit(0);
    // The source stays installed, so a repeated signal arrives here again and simply asks for the
    // exit once more.
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_early_signal(gpointer self) {
    static_cast<DesktopShell*>(self)->exit(0);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_early_byte(gint, GIOCondition, gpointer self) { return on_early_signal(self); }

  void build_window();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Whatever the page asks for is refused. Returning TRUE tells WebKit that the request is
    // settled, so no default handling follows.
    webkit_permission_request_deny(request);
    return TRUE;
  }

  ShellOptions options_;
  ShellHandlers handlers_;
  GMainLoop* loop_ = nullptr;
  bool gui_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  bool holds_data_folder_ = false;
  std::unique_ptr<GtkWindowHandle> window_;
  // Borrowed from the window, which owns the view as its child. on_destroy sets it to null, and
  // on_invoke checks for that.
  WebKitWebView* web_view_ = nullptr;
  std::unique_ptr<AppIndicatorTray> tray_;
  XdgOpener opener_;
  LibNotifier notifier_;
  XdgAutostart autostart_;
};

// A GLib failure as the shell's, the GLib error freed.
Error take_error(GError* err) {
  // The message is copied before the error that holds it is freed.
  std::string why = err ? err->message : "unknown";
  if (err) g_error_free(err);
  return Error(ShellError::Failed, why);
}

}  // namespace

// Writes one PNG per size, for example under icons/hicolor/48x48/apps for a size of 48, and then
// the scalable SVG. The first failure ends it, and files written up to then stay in place.
Status install_app_icons(const std::filesystem::path& data_home) {
  namespace fs = std::filesystem;
  fs::path theme = data_home / "icons" / "hicolor";
  std::string file = std::string(kIconName);
  for (int size : kAppIconSizes) {
    fs::path folder = theme / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error(ShellError::Failed, ec.message());
    GdkPixbuf* icon = make_icon(size);
    GError* err = nullptr;
    bool saved = gdk_pixbuf_save(icon, (folder / (file + ".png")).c_str(), "png", &err, nullptr);
    g_object_unref(icon);
    if (!saved) return take_error(err);
  }
  fs::path scalable = theme / "scalable" / "apps";
  std::error_code ec;
  fs::create_directories(scalable, ec);
  if (ec) return Error(ShellError::Failed, ec.message());
  GError* err = nullptr;
  // A length of -1 makes GLib take the text up to its terminating zero.
  if (!g_file_set_contents((scalable / (file + ".svg")).c_str(), kIconSvg, -1, &err)) return take_error(err);
  return ok();
}

void show_notification(const std::string& title, const std::string& body) {
  // The library is started on first use, so a run that never notifies does not touch it. If that
  // fails, the notification is dropped with a warning and the next one tries again.
  if (!notify_is_initted() && !notify_init(std::string(kProductName).c_str())) {
    log::warn(kTarget, "notifications are not available");
    return;
  }
  // The icon and the desktop entry let the desktop show it as the
  // companion's and group it under the companion.
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), std::string(kIconName).c_str());
  // The new variant has a floating reference that the notification takes over, so it is not
  // released here.
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(std::string(kIdentifier).c_str()));
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    log::warn(kTarget, "could not show a notification: {}", err ? err->message : "unknown error");
    if (err) g_error_free(err);
  }
  g_object_unref(n);
}

namespace {

// The icon in the user's icon theme, under the name the desktop entries
// give, so that launchers, docks and window switchers show the companion.
void install_app_icon() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Only absolute paths are used, as a relative one would depend on the working directory. With
  // XDG_DATA_HOME="data" and HOME="/home/user" the icons go to /home/user/.local/share; with
  // neither usable, nothing is written.
  std::filesystem::path base = data && *data == '/' ? std::filesystem::path(data)
                               : home && *home == '/' ? std::filesystem::path(home) / ".local/share"
                                                      : std::filesystem::path();
  if (base.empty()) return;
  auto st = install_app_icons(base);
  if (!st) log::warn(kTarget, "could not write the window's icon: {}", st.error().chain_text());
}

void DesktopShell::build_window() {
  // Every size, so that the window switcher picks a sharp one.
  GList* icons = nullptr;
  for (int size : kAppIconSizes) icons = g_list_append(icons, make_icon(size));
  // GTK keeps its own references to the icons, so the list and ours are released straight away.
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), 480, 760);
  GdkGeometry hints{};
  hints.min_width = 380;
  hints.min_height = 520;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(win), TRUE);

  WebKitWebContext* ctx = webkit_web_context_new();
  // The scheme has to be known to the context before the view loads its first address, which uses
  // it. The shell is passed along without ownership, so it must outlive the requests.
  webkit_web_context_register_uri_scheme(ctx, std::string(kContentScheme).c_str(),
                                         &DesktopShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kContentScheme).c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  // The handler name appears in three places that must agree: the registration above, the signal
  // detail here and the injected script.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&DesktopShell::on_invoke), this);
  std::string script = bridge_script();
  // The script goes into the top frame only, so embedded frames get no bridge. It runs at document
  // start, which makes the bridge available before the page's own scripts.
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  // The context and the content manager can only be given while the view is being constructed,
  // hence the generic constructor instead of setters.
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                           "settings", settings, nullptr));
  // The view holds its own references to these three objects from here on.
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(ctx);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&DesktopShell::on_decide_policy), this);
  g_signal_connect(web_view_, "permission-request", G_CALLBACK(&DesktopShell::on_permission), this);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(web_view_));
  // The view is shown inside a window that is still hidden. The page can load meanwhile, and the
  // window appears when show is called on its handle.
  gtk_widget_show(GTK_WIDGET(web_view_));

  g_signal_connect(win, "delete-event", G_CALLBACK(&DesktopShell::on_delete), this);
  g_signal_connect(win, "destroy", G_CALLBACK(&DesktopShell::on_destroy), this);
  window_ = std::make_unique<GtkWindowHandle>(win);

  std::string url = std::string(kContentOrigin) + "/index.html";
  webkit_web_view_load_uri(web_view_, url.c_str());
}

// Lets the window-event handler decide what closing means. If it sets `prevent`, TRUE stops GTK
// and the window survives; otherwise GTK destroys it, which leads to on_destroy and ends the run.
gboolean DesktopShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  bool prevent = false;
  if (self->handlers_.window_event && self->window_) {
    self->handlers_.window_event(*self, *self->window_, WindowEvent::CloseRequested, prevent);
  }
  return prevent ? TRUE : FALSE;
}

void DesktopShell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  // The widget is already being destroyed by GTK, so the handle and the view pointer are only
  // forgotten here.
  self->window_.reset();
  self->web_view_ = nullptr;
  // The last window is gone: the event loop ends.
  self->exit(0);
}

// Answers requests of the content scheme from the asset source in the options. A foreign origin,
// an absent source and an unknown path all end in the same "not found" error.
void DesktopShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  std::optional<ServedAsset> served;
  if (own_page(webkit_uri_scheme_request_get_uri(request)) && self->options_.assets) {
    served = serve_asset(*self->options_.assets, webkit_uri_scheme_request_get_path(request));
  }
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  // The bytes point into the heap string instead of copying it. The free function deletes the
  // string when the last reference goes, which may be after this method has returned.
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  // The response takes over the headers, which is why they are missing from the releases below.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean DesktopShell::on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  // Made before any check so that each path, including the refusals, has something to answer with.
  // TRUE is returned throughout, because the responder now looks after the reply.
  auto responder = std::make_shared<ReplyResponder>(reply, jsc_value_get_context(value));
  // Only the page of the content scheme may call.
  if (!own_page(self->web_view_ ? webkit_web_view_get_uri(self->web_view_) : nullptr)) {
    responder->reject("Zozevadir could not read that command.");
    return TRUE;
  }
  std::optional<Invocation> inv;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto parsed = parse_json(text);
    g_free(text);
    if (parsed && parsed->value.is_object() && parsed->value.contains("cmd") && parsed->value["cmd"].is_string()) {
      // A missing "args" becomes an empty object: {"cmd":"status"} arrives as the command "status"
      // with {}. The handler may keep the responder and answer after this method has returned.
      inv = Invocation{parsed->value["cmd"].get<std::string>(),
                       parsed->value.contains("args") ? parsed->value["args"] : nlohmann::json::object(), responder};
    }
  }
  if (!inv) {
    responder->reject("Zozevadir could not read that command.");
    return TRUE;
  }
  bool handled = self->handlers_.invoke && self->handlers_.invoke(*self, *inv);
  // A false result means the command is not known. If the handler has answered already, this
  // rejection changes nothing, as a responder settles once.
  if (!handled) responder->reject(unknown_command_text(inv->command));
  return TRUE;
}

gboolean DesktopShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A request for a new window is dropped, so links that ask for one open nothing.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // The window shows the program's own page and nothing else.
    if (!own_page(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default handling, which applies to own pages and to the
  // other decision types.
  return FALSE;
}

// Needs a display and a running indicator host, and reports NoTray with a reason otherwise. tray_
// is set only at the end, so an early failure leaves an existing tray as it was.
Status DesktopShell::build_tray(std::string id, std::string tooltip, std::vector<TrayMenuItem> items) {
  if (!gui_) return Error(ShellError::NoTray, "no display");
  std::string why;
  if (!tray_host_present(why)) return Error(ShellError::NoTray, why);

  // The icon goes to a private folder where the indicator host can read it.
  auto folder = runtime_dir(options_.data_dir);
  if (!folder) return folder.error().wrap(ShellError::NoTray, "no folder for the tray image");
  // The indicator is given this name without the extension, together with the folder to search, so
  // the file written below must be the name plus ".png".
  std::string icon_name = "velto-zozevadir-tray";
  GdkPixbuf* icon = make_icon(kTrayIconSize);
  GError* err = nullptr;
  bool saved = gdk_pixbuf_save(icon, (*folder / (icon_name + ".png")).c_str(), "png", &err, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::string msg = err ? err->message : "could not write the tray image";
    if (err) g_error_free(err);
    return Error(ShellError::NoTray, msg);
  }

  // Our own reference keeps the menu alive until the tray icon is dropped.
  GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  for (const auto& item : items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(mi, item.enabled);
    // The item carries its own copy of the id, because `items` is gone by the time someone clicks.
    // The copy is freed with the menu item.
    g_object_set_data_full(G_OBJECT(mi), "vz-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* self = static_cast<DesktopShell*>(data);
                       const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "vz-id"));
                       // The handler receives the id rather than the label, so the text can change
                       // without touching it.
                       if (self->handlers_.tray_menu && item_id) self->handlers_.tray_menu(*self, item_id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator = app_indicator_new_with_path(std::string(kIdentifier).c_str(), icon_name.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        folder->c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_title(indicator, tooltip.c_str());
  // Activated last, once the menu and the title are in place, since an indicator is not displayed
  // without a menu.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator's reference and the menu reference taken above both pass to the tray object.
  tray_ = std::make_unique<AppIndicatorTray>(std::move(id), indicator, menu);
  return ok();
}

}  // namespace

std::string bridge_script() {
  // Builds the page's half of the bridge. invoke("status") posts {"cmd":"status","args":{}}, and
  // arguments that cannot be turned into JSON reject the promise at once. The answer is the text
  // made by ReplyResponder::send, where "ok" decides between returning "value" and throwing
  // "error". The bridge is frozen and its property is not writable, so page code cannot replace
  // it.
  return std::string(R"JS((() => {
  const handler = window.webkit.messageHandlers.)JS") +
         kHandlerName + R"JS(;
  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handler.postMessage(message).then((answer) => {
      const r = JSON.parse(answer);
      if (r.ok) return r.value;
      throw r.error;
    });
  };
  const bridge = Object.freeze({ core: Object.freeze({ invoke }) });
  Object.defineProperty(window, ")JS" +
         kBridgeGlobal + R"JS(", { value: bridge, writable: false, configurable: false, enumerable: false });
})();
)JS";
}

// Must come before run_shell, as installing these handlers later would displace the ones GLib sets
// up. The pipe is made before the handlers, so a signal that arrives at once finds its descriptors
// ready.
void catch_quit_signals_early() {
  // Without the pipe, the flag alone tells the shell.
  (void)::pipe2(g_early_pipe, O_CLOEXEC | O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = &on_early_quit;
  sigemptyset(&action.sa_mask);
  // System calls interrupted by the signal are resumed where possible, so start-up code need not
  // deal with EINTR for them.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // A launcher may have left them blocked: one it sent meanwhile comes now.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

// Takes the signals first, then the single-instance lock, then the data folder, and only then runs
// the shell. It returns 0 when the launch was left to a running copy, 1 when another copy blocks
// this one, and otherwise the shell's own code.
int run_shell(const ShellOptions& options, const ShellHandlers& handlers) {
  DesktopShell shell(options, handlers);
  // Before anything is written (the single-instance lock, the data folder).
  shell.catch_quit_signals();
  char cwd[4096];
  // If the working directory cannot be read, the launch is described with an empty one.
  SecondLaunch me{options.args, ::getcwd(cwd, sizeof cwd) ? cwd : ""};

  std::unique_ptr<SingleInstance> instance;
  auto folder = runtime_dir(options.data_dir);
  if (!folder) {
    log::warn(kTarget, "single instance is not available: {}", folder.error().chain_text());
  } else {
    auto role = SingleInstance::acquire(
        *folder, me,
        [&shell](SecondLaunch launch) {
          // Moves the launch over to the main loop, where the shell's handlers run. The shell is
          // captured by reference, so the listener has to stop before the shell is destroyed.
          post_main([&shell, launch = std::move(launch)]() mutable { shell.second_launch(std::move(launch)); });
        },
        instance);
    if (role && *role == SingleInstance::Role::Secondary) return 0;
    // A copy holds the lock: this one does not run beside it, even when that
    // copy does not answer (stopped, or hanging).
    if (!role && role.error().is(InstanceError::NoAnswer)) {
      log::error(kTarget, "Velto Zozevadir is already running: {}", role.error().chain_text());
      return 1;
    }
    // Other failures do not stop the program: it runs without the single-instance check, and the
    // folder lock below still guards the data.
    if (!role) log::warn(kTarget, "single instance is not available: {}", role.error().chain_text());
  }
  // One copy per data folder too, whatever runtime folder each copy uses.
  std::unique_ptr<FolderLock> data_lock;
  if (!options.data_dir.empty()) {
    (void)create_private_dir(options.data_dir);  // set-up reports a folder that cannot be made
    auto locked = FolderLock::take(options.data_dir);
    // Only a folder held by another copy ends the run. If the lock fails for another reason, the
    // shell starts with holds_data_folder false and the handlers can act on that.
    if (!locked && locked.error().is(InstanceError::Busy)) {
      log::error(kTarget, "Velto Zozevadir is already running: {}", locked.error().chain_text());
      return 1;
    }
    if (locked) data_lock = std::move(*locked);
    else log::warn(kTarget, "the data folder could not be locked: {}", locked.error().chain_text());
    // Told to the shell before run, so that the set-up handler already sees the right answer.
    shell.set_holds_data_folder(data_lock != nullptr);
  }
  // data_lock stays in scope until this function returns, which keeps the folder held while the
  // exit handler runs.
  int code = shell.run();
  instance.reset();  // stops the listener before the shell goes
  return code;
}

}  // namespace vz::platform
