// What a launch of the program carries: links of the companion's scheme among
// the arguments, and the single-instance hand-over of a second launch.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vz/result.hpp"

namespace vz::platform {

// The arguments that are absolute URLs of the companion's scheme, in order.
std::vector<std::string> links_in_args(const std::vector<std::string>& args);

// The payload of a deep-link event: a JSON array of the link texts.
std::string deep_link_payload(const std::vector<std::string>& links);

// What a second launch hands to the first.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// NoAnswer: another copy holds the lock but did not take the launch; Busy:
// another copy holds the data folder.
enum class InstanceError { Folder, Socket, NoAnswer, Busy };

// The folder for the instance socket: $XDG_RUNTIME_DIR/one.velto.zozevadir,
// else the folder "run" in the data folder. Created private to this user.
Result<std::filesystem::path> runtime_dir(const std::filesystem::path& data_dir);

// One running copy per user. The first launch holds a lock file and listens
// on a Unix-domain socket in `folder`; a later launch connects, hands over
// its arguments and ends. A held lock always means a copy runs: when it does
// not take the launch in time the answer is NoAnswer, never Primary.
class SingleInstance {
 public:
  using Handler = std::function<void(SecondLaunch)>;

  enum class Role { Primary, Secondary };

  // Primary: listening; `on_second` is called on the listener's own thread
  // for every later launch. Secondary: `launch` was handed to the primary.
  // `patience`: how long the running copy is given to take the launch.
  static Result<Role> acquire(const std::filesystem::path& folder, const SecondLaunch& launch,
                              Handler on_second, std::unique_ptr<SingleInstance>& out,
                              std::chrono::milliseconds patience = std::chrono::seconds(3));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::filesystem::path socket_path_;
  Handler on_second_;
  std::thread thread_;
};

// The lock of a folder itself, held until this is destroyed.
class FolderLock {
 public:
  // Locks `folder` (which must exist) for this process, without waiting:
  // Busy when another process holds it.
  static Result<std::unique_ptr<FolderLock>> take(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vz::platform
