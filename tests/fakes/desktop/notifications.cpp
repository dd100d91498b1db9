/*
 * Runs a private D-Bus session bus as a child process and answers notification calls on it from a
 * background GLib main loop. start() spawns the daemon, reads its address from a pipe, connects,
 * registers the object, claims the name and then hands the main context to a thread. On that
 * thread on_call() appends to the received list under the mutex and wakes wait_for(), which runs
 * on the caller's thread. stop() takes these pieces down in reverse: loop thread, connection, main
 * context, daemon.
 */
#include "notifications.hpp"

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fakes::desktop {

namespace {

// The org.freedesktop.Notifications interface a notification server offers on the session bus.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

// Also cleans up after a start() that failed halfway, since start() returns its error and leaves
// the daemon and connection in place.
NotificationServer::~NotificationServer() { stop(); }

std::string NotificationServer::start() {
  // The bus prints its address on fd 3 once it listens.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // With --nofork the spawned pid is the daemon itself, so stop() can signal and reap it.
  std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--print-address=3"};
  // These pointers lead into the strings of args, so args must not change or go away before the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  // A failed spawn leaves no usable pid; -1 skips the read loop here and the kill in stop().
  if (::posix_spawnp(&bus_pid_, "dbus-daemon", &fa, nullptr, argv.data(), environ) != 0) bus_pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string line;
  while (bus_pid_ > 0 && line.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    char buf[256];
    // The 30 seconds apply to each wait, not to the whole loop.
    if (::poll(&p, 1, 30000) != 1) break;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero means the write end is closed, as when the daemon exits early; this works because the
    // parent closed its own copy above.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
  if (address_.empty()) return "the private session bus did not start";

  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers calls for an object to the context that is thread-default when it is
  // registered, so this must come before the registration below.
  g_main_context_push_thread_default(context_);
  GError* err = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  std::string failure;
  if (connection_) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&NotificationServer::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                      this, nullptr, &err);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, err ? nullptr : &err);
    guint reply = 0;
    if (r) {
      g_variant_get(r, "(u)", &reply);
      g_variant_unref(r);
    }
    if (reply != 1) failure = "the notification name could not be owned";
  } else {
    failure = "could not join the private session bus";
  }
  if (err) {
    failure += std::string(": ") + err->message;
    g_error_free(err);
  }
  // Pushing the context also acquired it, so it must be released here before the new thread can
  // run the loop on it.
  g_main_context_pop_thread_default(context_);
  if (!failure.empty()) return failure;
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  return "";
}

void NotificationServer::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                 GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* me = static_cast<NotificationServer*>(self);
  std::string m = method;
  if (m == "GetCapabilities") {
    const char* caps[] = {"body", "icon-static", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
  } else if (m == "CloseNotification") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "Notify") {
    Notification n;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // GDBus has checked the arguments against kIntrospection, so this format must change together
    // with that XML. The & strings point into params and are copied below; the two iterators are
    // owned here and must be freed.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &n.replaces_id, &icon, &summary, &body, &actions, &hints,
                  &n.expire_timeout);
    n.app_name = app;
    n.app_icon = icon;
    n.summary = summary;
    n.body = body;
    const char* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) n.actions.push_back(action);
    g_variant_iter_free(actions);
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The loop call releases the previous value on each pass, so the body must not unref it or
    // leave early.
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        n.hints[key] = g_variant_get_string(value, nullptr);
      } else {
        // TRUE adds type annotations, so a byte hint of 2 is stored as "byte 0x02".
        gchar* text = g_variant_print(value, TRUE);
        n.hints[key] = text;
        g_free(text);
      }
    }
    g_variant_iter_free(hints);
    uint32_t id;
    {
      std::lock_guard lock(me->mu_);
      // A replacement keeps its id and uses up no new one: calls with replaces_id 0, 1, 0 get ids
      // 1, 1, 2, yet all three are stored as separate entries.
      id = n.replaces_id ? n.replaces_id : me->next_id_++;
      me->received_.push_back(std::move(n));
    }
    me->cv_.notify_all();
    // Sent after the entry is stored, so a client that has its id can rely on the call being in
    // the list.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

std::vector<Notification> NotificationServer::wait_for(size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  // On timeout the result holds fewer than n entries. Replacements count towards n, and earlier
  // entries stay in the list, so n is a total since the start.
  cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  return received_;
}

void NotificationServer::stop() {
  if (thread_.joinable()) {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    // on_call() runs on this thread, so the connection, loop and context are released only after
    // it has ended.
    thread_.join();
  }
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
  loop_ = nullptr;
  context_ = nullptr;
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGTERM);
    int st;
    ::waitpid(bus_pid_, &st, 0);
    bus_pid_ = -1;
  }
}

}  // namespace fakes::desktop
