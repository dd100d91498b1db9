// Files that refuse to be written over even to root, as a user meets them:
// a read-only mount of a file or a folder, seen only by a step that runs on
// a thread of its own in a mount namespace of its own (a namespace, like
// capabilities, can belong to one thread), and the immutable attribute.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace read_only_test {

// Empty when `step` ran where each of `paths` is mounted read-only over
// itself; otherwise why it did not run. The rest of the process sees the
// paths as they are, during the step and after it.
inline std::string run_on_read_only_mounts(const std::vector<std::filesystem::path>& paths,
                                           const std::function<void()>& step) {
  std::string why;
  std::thread t([&] {
    auto failed = [&](const std::string& what) { why = what + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare of the mount namespace");
    // Nothing mounted here reaches the namespace the process started in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
    for (const auto& p : paths) {
      if (::mount(p.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("bind of " + p.string());
      if (::mount(nullptr, p.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return failed("read-only mount of " + p.string());
    }
    step();
  });
  t.join();
  return why;
}

// Sets or clears the immutable attribute of `path`, as chattr +i and -i do;
// empty when done, else why not.
inline std::string set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "open of " + path.string() + ": " + std::strerror(errno);
  int flags = 0;
  std::string why;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    why = "reading the attributes of " + path.string() + ": " + std::strerror(errno);
  } else {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
      why = "setting the attributes of " + path.string() + ": " + std::strerror(errno);
  }
  ::close(fd);
  return why;
}

}  // namespace read_only_test
