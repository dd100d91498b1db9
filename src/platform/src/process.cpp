/*
 * Runs a program without a shell, collects its standard output through a pipe and enforces one
 * time limit over both reading and exit. run_program spawns the child, reads until the pipe
 * closes, then polls for the exit status. Fd and Child clean up on every return path, so an early
 * error or timeout also kills and reaps the child.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vz::platform {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Kills and reaps the child unless it was reaped already.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

}  // namespace

Result<ProgramOutput> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  if (!program.is_absolute()) {
    return Error(ProcessError::NotAbsolute, "not an absolute program path: " + program.string());
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error(ProcessError::Io, std::strerror(errno));
  Fd read_end{pipefd[0]};
  Fd write_end{pipefd[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives into the program
  // while both original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  // argv needs writable strings, and these copies must outlive the spawn call because argv only
  // points into them.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  Child child;
  // posix_spawn, not posix_spawnp: the path is used as given.
  int rc = ::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn, so it is reset before the destructor could
    // signal it.
    child.pid = -1;
    return Error(ProcessError::Spawn, "could not start " + path + ": " + std::strerror(rc));
  }
  ::close(write_end.fd);
  // The parent must give up its write end, or read would never report end of output. The -1 stops
  // the destructor from closing the number again.
  write_end.fd = -1;

  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so 0.4 ms left already counts as expired. Output
    // gathered so far is discarded.
    if (left.count() <= 0) return Error(ProcessError::TimedOut, path + " ran out of time");
    pollfd p{read_end.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ProcessError::Io, std::strerror(errno));
    }
    if (n == 0) continue;  // the deadline check above ends it
    ssize_t got = ::read(read_end.fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(ProcessError::Io, std::strerror(errno));
    }
    if (got == 0) break;  // end of output
    out.append(buf, static_cast<size_t>(got));
  }
  // Output closed; wait for the exit within what is left of the limit.
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(child.pid, &st, WNOHANG);
    if (r == child.pid) {
      // Once reaped, the pid may be reused by another process, so the destructor must not kill it.
      child.pid = -1;
      // A non-zero exit or death by signal is still a result, with the flag false and the output
      // kept.
      return ProgramOutput{WIFEXITED(st) && WEXITSTATUS(st) == 0, std::move(out)};
    }
    if (r < 0 && errno != EINTR) {
      child.pid = -1;
      return Error(ProcessError::Io, std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error(ProcessError::TimedOut, path + " ran out of time");
    }
    ::usleep(2000);
  }
}

}  // namespace vz::platform
