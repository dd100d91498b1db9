// avahi-daemon as a peer on one end of a private link (NetnsPair), with a
// private D-Bus and its own /run/avahi-daemon, and avahi-browse to ask it.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "netns.hpp"

namespace netns_test {

class AvahiPeer {
 public:
  AvahiPeer() = default;
  AvahiPeer(const AvahiPeer&) = delete;
  AvahiPeer& operator=(const AvahiPeer&) = delete;
  ~AvahiPeer() { stop(); }

  // The program that is not installed, or empty.
  static std::string missing() {
    for (const char* p : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse", "/usr/bin/avahi-publish", "/usr/bin/dbus-daemon"})
      if (!std::filesystem::exists(p)) return std::string(p) + " is not installed";
    return "";
  }

  // Starts avahi in namespace `ns` on interface `veth`; empty once it
  // answers, otherwise what went wrong.
  std::string start(const std::string& ns, const std::string& veth) {
    using namespace std::chrono_literals;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("vz-avahi-{}-{}", ::getpid(), ns);
    std::filesystem::create_directories(dir_);
    bus_ = "unix:path=" + (dir_ / "bus").string();
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << bus_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    host_ = "vzpeer" + veth;
    std::ofstream(dir_ / "avahi.conf") << "[server]\nhost-name=" << host_ << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces="
                                      << veth
                                      << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                         "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    if (!bus_daemon_.start({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()},
                           (dir_ / "bus.log").string()))
      return "the private D-Bus could not be started";
    for (int i = 0; i < 1200 && !std::filesystem::exists(dir_ / "bus"); ++i) std::this_thread::sleep_for(50ms);
    if (!std::filesystem::exists(dir_ / "bus")) return "the private D-Bus did not start";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.c_str(), 1);
    // Its own /run/avahi-daemon in a mount namespace of its own, so that it
    // meets no other avahi's pid file.
    std::string script = "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && exec /usr/sbin/avahi-daemon "
                         "--no-drop-root --no-chroot --no-rlimits --no-proc-title -f " +
                         (dir_ / "avahi.conf").string();
    if (!avahi_.start({kIp, "netns", "exec", ns, "/bin/sh", "-c", script}, (dir_ / "avahi.log").string()))
      return "avahi-daemon could not be started";
    // Ready once it answers on the bus.
    for (int i = 0; i < 100; ++i) {
      auto r = vz::platform::run_program("/usr/bin/avahi-browse", {"-atp"}, 5s);
      if (r && r->success) return "";
      if (!avahi_.running()) break;
      std::this_thread::sleep_for(100ms);
    }
    return "avahi-daemon did not start; see " + (dir_ / "avahi.log").string();
  }

  void stop() {
    avahi_.stop();
    bus_daemon_.stop();
    if (dir_.empty()) return;
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  // Asks `avahi-browse -rpt type` until `done` holds for its output (or a
  // bound that only guards against a hang, 120 s, passes): that output, or
  // none.
  std::optional<std::string> browse_until(const std::string& type, const std::function<bool(const std::string&)>& done,
                                          std::string* last = nullptr) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = vz::platform::run_program("/usr/bin/avahi-browse", {"-rpt", type}, 10s);
      if (r && last) *last = r->out;
      if (r && done(r->out)) return r->out;
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  const std::string& host() const { return host_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string bus_, host_;
  Background bus_daemon_, avahi_;
};

}  // namespace netns_test
