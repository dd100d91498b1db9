// A desktop notification server on a private session bus of its own: it
// owns org.freedesktop.Notifications and keeps every Notify call it answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <sys/types.h>

namespace fakes::desktop {

struct Notification {
  std::string app_name;
  uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  // Text hints as text; others in GVariant's own text form.
  std::map<std::string, std::string> hints;
  int32_t expire_timeout = -1;
};

class NotificationServer {
 public:
  NotificationServer() = default;
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;
  ~NotificationServer();

  // Starts a private bus daemon and the server on it; empty once the name
  // is owned, else what went wrong. The bus's address is `address()`.
  std::string start();
  const std::string& address() const { return address_; }

  // Waits (at most `limit`) until `n` notifications came in; all of them.
  std::vector<Notification> wait_for(size_t n, std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  void stop();

  pid_t bus_pid_ = -1;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Notification> received_;
  uint32_t next_id_ = 1;
};

}  // namespace fakes::desktop
