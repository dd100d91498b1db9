/*
 * Lets one copy of the program run per runtime folder and passes the arguments of later launches
 * to it. The lock on instance.lock decides who is primary; instance.sock only carries messages.
 * The primary serves the socket on its own thread, while a later launch sends its arguments and
 * working folder as JSON and waits for "ok". Shutdown runs in reverse: the thread ends, the socket
 * goes, and the lock is released last. A separate lock guards a folder against copies that use
 * different runtime folders.
 */
#include "platform/launch.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

#include "platform/identity.hpp"
#include "vz/fs.hpp"
#include "vz/json.hpp"
#include "vz/log.hpp"

namespace vz::platform {

namespace {

constexpr const char* kTarget = "vz::platform::launch";
constexpr std::size_t kMaxMessage = 1 << 20;

// Reads errno, so it has to run before any cleanup call such as close(), which may change it.
Error sys_error(InstanceError kind, std::string what) {
  return Error(kind, what + ": " + std::strerror(errno));
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed struct and the size minus one keep the path terminated. A longer path would be cut
  // silently, which is why acquire() checks the length first.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into a plain error; otherwise SIGPIPE would by default
    // end the process. A partial send goes on with the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, the limit or the time-out.
std::string read_until_eof(int fd) {
  std::string out;
  char buf[4096];
  // The size is tested before each read, so the result can pass the limit by up to 4095 bytes. The
  // caller cannot tell a cut message from a complete one here; the JSON parser finds out.
  while (out.size() < kMaxMessage) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void set_timeout(int fd, std::chrono::milliseconds wait) {
  // Splits the time into seconds and microseconds: 2500 ms gives 2 and 500000. Zero would mean no
  // limit at all to the socket.
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<SecondLaunch> decode_launch(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  const Json& v = parsed->value;
  // contains() has to come first: on a const object, operator[] must not be given a missing key.
  if (!v.is_object() || !v.contains("args") || !v["args"].is_array()) return std::nullopt;
  SecondLaunch launch;
  for (const auto& a : v["args"]) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  // The folder is optional: when it is absent or not a string, the launch is still accepted,
  // whereas one argument that is not a string rejects it.
  if (v.contains("cwd") && v["cwd"].is_string()) launch.cwd = v["cwd"].get<std::string>();
  return launch;
}

}  // namespace

std::vector<std::string> links_in_args(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args) {
    auto url = boost::urls::parse_absolute_uri(a);
    // Schemes ignore case, but the link is kept as it was typed. Options and plain paths have no
    // scheme and fail to parse.
    if (url && boost::urls::grammar::ci_is_equal(url->scheme(), kDeepLinkScheme)) links.push_back(a);
  }
  return links;
}

std::string deep_link_payload(const std::vector<std::string>& links) {
  Json arr = Json::array();
  for (const auto& l : links) arr.push_back(l);
  // Arguments are raw bytes and may not be UTF-8; without `replace`, dump() would throw on them.
  return arr.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::filesystem::path> runtime_dir(const std::filesystem::path& data_dir) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir;
  if (xdg && *xdg == '/') {
    dir = std::filesystem::path(xdg) / kIdentifier;
  } else {
    if (data_dir.empty() || !data_dir.is_absolute()) {
      return Error(InstanceError::Folder, "no runtime folder and no data folder");
    }
    (void)create_private_dir(data_dir);
    dir = data_dir / "run";
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return sys_error(InstanceError::Folder, "cannot create " + dir.string());
  }
  struct stat st {};
  // lstat does not follow links, so a symlink here fails the folder test whatever it points to.
  // Mode 0755 & 022 is 0 and passes; 0775 & 022 is 020 and is refused.
  if (::lstat(dir.c_str(), &st) != 0) return sys_error(InstanceError::Folder, "cannot read " + dir.string());
  // Anyone else's folder, or one others may write into, is not ours to use.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
    return Error(InstanceError::Folder, dir.string() + " is not a private folder of this user");
  }
  return dir;
}

// `out` is set only for Role::Primary. `patience` bounds the retries and also serves as the socket
// time-out once connected.
Result<SingleInstance::Role> SingleInstance::acquire(const std::filesystem::path& folder,
                                                     const SecondLaunch& launch, Handler on_second,
                                                     std::unique_ptr<SingleInstance>& out,
                                                     std::chrono::milliseconds patience) {
  auto socket_path = folder / "instance.sock";
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error(InstanceError::Socket, "the socket path is too long: " + socket_path.string());
  }
  // O_CLOEXEC matters for the lock: a child that inherited the descriptor would keep the lock held
  // after this process ends. The file is never deleted, or two copies could lock different files
  // under one name.
  int lock_fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return sys_error(InstanceError::Folder, "cannot open the instance lock");

  // The running copy may still be getting its socket ready, or be ending and
  // about to let go of the lock: both are waited for, the lock is tried again
  // each time, and it is never ignored.
  Json msg = {{"args", launch.args}, {"cwd", launch.cwd}};
  std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      auto failed = sys_error(InstanceError::Socket, "socket");
      ::close(lock_fd);
      return failed;
    }
    sockaddr_un addr = socket_address(socket_path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ::close(lock_fd);
      set_timeout(fd, patience);
      // Closing the write side is what tells the running copy that the message is complete;
      // without it both sides would wait for each other until a time-out.
      bool sent = write_all(fd, text) && ::shutdown(fd, SHUT_WR) == 0;
      std::string answer = sent ? read_until_eof(fd) : std::string();
      ::close(fd);
      if (answer.starts_with("ok")) return Role::Secondary;
      return Error(InstanceError::NoAnswer, "the running copy did not take the launch");
    }
    ::close(fd);
    // Tested after the attempt, so even a patience of zero tries the lock and the socket once.
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(lock_fd);
      return Error(InstanceError::NoAnswer, "another copy is running but does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // From here the object owns the descriptors, and its destructor cleans up on the early error
  // returns below.
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = lock_fd;
  self->socket_path_ = socket_path;
  self->on_second_ = std::move(on_second);
  ::unlink(socket_path.c_str());
  // A socket file left by a crashed copy would make bind() fail, hence the unlink above. Holding
  // the lock shows that no live primary is using it.
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return sys_error(InstanceError::Socket, "socket");
  sockaddr_un addr = socket_address(socket_path);
  if (::bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(self->listen_fd_, 8) != 0) {
    return sys_error(InstanceError::Socket, "cannot listen on " + socket_path.string());
  }
  self->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (self->stop_fd_ < 0) return sys_error(InstanceError::Socket, "eventfd");
  // Started last, because serve() reads the descriptors and the handler without a lock. The raw
  // pointer stays valid: moving the unique_ptr does not move the object, and the destructor joins
  // the thread.
  self->thread_ = std::thread([s = self.get()] { s->serve(); });
  out = std::move(self);
  return Role::Primary;
}

void SingleInstance::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping comes before a waiting connection. The event is never read, so it stays signalled.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id; a connection from another user is closed without an
    // answer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    set_timeout(fd, std::chrono::seconds(2));
    auto launch = decode_launch(read_until_eof(fd));
    // Answered before the handler runs, so the second launch does not wait for its work.
    write_all(fd, launch ? "ok\n" : "bad\n");
    ::close(fd);
    if (!launch) {
      log::warn(kTarget, "a second launch sent something unreadable");
      continue;
    }
    // Runs on the serving thread: no other launch is accepted until it returns, and it must not
    // destroy this object, whose destructor joins this thread.
    if (on_second_) on_second_(std::move(*launch));
  }
}

// Wakes the thread and joins it before closing the descriptors it polls.
SingleInstance::~SingleInstance() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  // Released last: if the lock went first, a new primary could bind its socket and the unlink
  // above would remove it.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::unique_ptr<FolderLock>> FolderLock::take(const std::filesystem::path& folder) {
  // The folder itself is locked: no file is added to it, and a copy that
  // uses another runtime folder still meets the lock.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys_error(InstanceError::Folder, "cannot open " + folder.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close() may overwrite errno, which both branches below depend on.
    int err = errno;
    ::close(fd);
    // Only this code means that another holder has the lock, which can also be an earlier take()
    // in this same process, since flock belongs to the opened file and not to the process.
    if (err == EWOULDBLOCK) return Error(InstanceError::Busy, folder.string() + " is in use by another running copy");
    errno = err;
    return sys_error(InstanceError::Folder, "cannot lock " + folder.string());
  }
  return std::unique_ptr<FolderLock>(new FolderLock(fd));
}

FolderLock::~FolderLock() {
  // Closing the only descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vz::platform
