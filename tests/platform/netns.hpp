// Two private network namespaces joined by a veth pair, for multicast tests
// that must not meet other runs' traffic: each run gets its own names, so
// port 5353 in them is free. Needs root and the `ip` program.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"

extern char** environ;

namespace netns_test {

inline constexpr const char* kIp = "/usr/sbin/ip";

class NetnsPair {
 public:
  // Empty when the pair could be made; otherwise why not.
  std::string make() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    if (!std::filesystem::exists(kIp)) return "needs the ip program (iproute2)";
    static std::atomic<int> counter{0};
    int n = counter++;
    // The process id and the count apart, so that no two runs make one name.
    std::string tag = fmt::format("{}n{}", ::getpid(), n);
    ns_a_ = "vzmdns" + tag + "a";
    ns_b_ = "vzmdns" + tag + "b";
    veth_a_ = "vz" + tag + "a";
    veth_b_ = "vz" + tag + "b";
    if (veth_a_.size() > 15) return "interface name too long";
    std::vector<std::vector<std::string>> steps = {
        {"netns", "add", ns_a_},
        {"netns", "add", ns_b_},
        {"link", "add", veth_a_, "type", "veth", "peer", "name", veth_b_},
        {"link", "set", veth_a_, "netns", ns_a_},
        {"link", "set", veth_b_, "netns", ns_b_},
        {"-n", ns_a_, "addr", "add", std::string(kAddressA) + "/24", "dev", veth_a_},
        {"-n", ns_b_, "addr", "add", std::string(kAddressB) + "/24", "dev", veth_b_},
        {"-n", ns_a_, "link", "set", veth_a_, "up"},
        {"-n", ns_b_, "link", "set", veth_b_, "up"},
        {"-n", ns_a_, "link", "set", "lo", "up"},
        {"-n", ns_b_, "link", "set", "lo", "up"},
    };
    for (const auto& args : steps) {
      auto r = vz::platform::run_program(kIp, args, std::chrono::seconds(10));
      if (!r || !r->success) return "could not set up the network namespaces (ip " + args[0] + " " + args[1] + ")";
      // Only what this pair added is deleted at its end.
      if (args[0] == "netns") made_.push_back(args[2]);
    }
    return "";
  }
  ~NetnsPair() {
    for (const auto& ns : made_) (void)vz::platform::run_program(kIp, {"netns", "del", ns}, std::chrono::seconds(10));
  }

  static constexpr const char* kAddressA = "10.213.7.1";
  static constexpr const char* kAddressB = "10.213.7.2";
  const std::string& ns_a() const { return ns_a_; }
  const std::string& ns_b() const { return ns_b_; }
  const std::string& veth_a() const { return veth_a_; }
  const std::string& veth_b() const { return veth_b_; }

  // Moves the calling thread into namespace `ns`.
  static void enter(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::setns(fd, CLONE_NEWNET);
      ::close(fd);
    }
  }

  // Runs `f` on a thread that lives in namespace `ns`; threads that it
  // starts live there too.
  template <class F>
  static auto in(const std::string& ns, F&& f) {
    using R = decltype(f());
    std::packaged_task<R()> task(std::forward<F>(f));
    auto result = task.get_future();
    std::thread t([&] {
      enter(ns);
      task();
    });
    t.join();
    return result.get();
  }

 private:
  std::vector<std::string> made_;
  std::string ns_a_, ns_b_, veth_a_, veth_b_;
};

// A program started in the background and ended (by its id) at the end.
class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool start(const std::vector<std::string>& argv, const std::string& log_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    return ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  ~Background() { stop(); }

 private:
  pid_t pid_ = -1;
};

}  // namespace netns_test
