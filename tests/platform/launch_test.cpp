/*
 * Checks what happens when the program is launched: links are picked out of the arguments, a
 * single running copy is settled on, and the runtime and data folders are guarded.
 * SingleInstance::acquire makes the first launch the primary one, and later launches pass it their
 * arguments and working folder. Other tests hold the lock by hand to act as a copy that does not
 * answer. Each test that touches files works in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "platform/launch.hpp"

using namespace vz::platform;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vz-platform-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Gathers launches that may arrive on another thread. The tests read launches without the lock,
// which works only after wait_for() has seen the full number arrive.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  // The condition is also checked before waiting, so launches that came earlier count. False means
  // that 60 seconds passed.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return launches.size() >= n; });
  }
  SingleInstance::Handler handler() {
    // Captures this, so the object has to outlive the instance that holds the handler; the test
    // declares it first for that reason.
    return [this](SecondLaunch l) {
      std::lock_guard lock(mu);
      launches.push_back(std::move(l));
      cv.notify_all();
    };
  }
};

}  // namespace

TEST(LaunchLinks, OnlyAbsoluteLinksOfOurScheme) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> links;
  };
  // The scheme is matched whatever its case, but the link keeps its spelling. It must be followed
  // directly by a colon, so a longer scheme or the bare word is no link, and one with a space is
  // dropped.
  const Case cases[] = {
      {{"/usr/bin/velto-zozevadir"}, {}},
      {{"/usr/bin/velto-zozevadir", "--minimized"}, {}},
      {{"prog", "velto-zozevadir://open?app=a1&name=X"}, {"velto-zozevadir://open?app=a1&name=X"}},
      {{"prog", "VELTO-ZOZEVADIR:open"}, {"VELTO-ZOZEVADIR:open"}},
      {{"prog", "velto-zozevadirx://open"}, {}},
      {{"prog", "https://example.com/?app=a"}, {}},
      {{"prog", "velto-zozevadir"}, {}},
      {{"prog", "velto-zozevadir://a b"}, {}},
      {{"prog", "velto-zozevadir:a", "x", "velto-zozevadir:b"}, {"velto-zozevadir:a", "velto-zozevadir:b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(links_in_args(c.args), c.links) << c.args.back();
  // The payload is a JSON array, so quotes inside a link are escaped, and no links give an empty
  // array rather than an empty text.
  EXPECT_EQ(deep_link_payload({"velto-zozevadir:a", "velto-zozevadir:\"b\""}),
            R"(["velto-zozevadir:a","velto-zozevadir:\"b\""])");
  EXPECT_EQ(deep_link_payload({}), "[]");
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  TempDir dir;
  Received got;
  std::unique_ptr<SingleInstance> first;
  auto role = SingleInstance::acquire(dir.path, {{"prog"}, "/"}, got.handler(), first);
  ASSERT_TRUE(role) << role.error().chain_text();
  EXPECT_EQ(*role, SingleInstance::Role::Primary);

  // Two rounds show that the first copy goes on listening after a handover. The last argument,
  // with a non-ASCII letter, a space and quotes, has to arrive unchanged.
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<SingleInstance> second;
    SecondLaunch launch{{"prog", "velto-zozevadir://x?app=" + std::to_string(i), "ü \"q\""}, "/home/u"};
    auto r = SingleInstance::acquire(dir.path, launch, nullptr, second);
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(*r, SingleInstance::Role::Secondary);
    EXPECT_FALSE(second);
  }
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_EQ(got.launches[0].args, (std::vector<std::string>{"prog", "velto-zozevadir://x?app=0", "ü \"q\""}));
  EXPECT_EQ(got.launches[1].args[1], "velto-zozevadir://x?app=1");
  EXPECT_EQ(got.launches[0].cwd, "/home/u");

  // Once the first copy has ended, the next launch is the first again, even
  // though an old socket file is left behind.
  first.reset();
  // Written after reset(), so the first copy's shutdown cannot remove it. A file at the socket's
  // path alone must not count as a running copy.
  std::ofstream(dir.path / "instance.sock") << "stale";
  std::unique_ptr<SingleInstance> again;
  auto r = SingleInstance::acquire(dir.path, {{"prog"}, "/"}, nullptr, again);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, SingleInstance::Role::Primary);
}

TEST(SingleInstance, RuntimeFolderIsPrivate) {
  TempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because changing the environment may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  auto f = runtime_dir(dir.path / "data");
  ASSERT_TRUE(f) << f.error().chain_text();
  EXPECT_EQ(*f, dir.path / "data" / "run");
  // With neither the variable nor a data folder there is no place for the folder, so this is an
  // error.
  EXPECT_FALSE(runtime_dir(""));
  EXPECT_EQ(fs::status(*f).permissions() & fs::perms::all, fs::perms::owner_all);

  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  auto g = runtime_dir(dir.path / "data");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, dir.path / "one.velto.zozevadir");
  // A folder that others may write into is refused.
  ::chmod(g->c_str(), 0777);
  // The folder already exists here, so its mode has to be checked on each call, not just set when
  // it is made.
  EXPECT_FALSE(runtime_dir(dir.path / "data"));
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

// A copy that holds the lock is running, whether or not it answers: a later
// launch never becomes the first beside it. Once the lock is let go during
// the wait, the launch is the first.
TEST(SingleInstance, HeldLockWithoutAnAnswerIsNeverPrimary) {
  struct Holder {
    int lock_fd = -1;
    int listen_fd = -1;
    ~Holder() {
      if (lock_fd >= 0) ::close(lock_fd);
      if (listen_fd >= 0) ::close(listen_fd);
    }
  };
  struct Case {
    const char* name;
    bool listens;  // a socket that is there but never accepts (a stopped copy)
  };
  for (const Case& c : {Case{"no socket yet", false}, Case{"socket that never answers", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Holder holder;
    // A flock belongs to the open file, not to the process, so this lock also keeps out another
    // open of the same file within the test.
    holder.lock_fd = ::open((dir.path / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(holder.lock_fd, LOCK_EX | LOCK_NB), 0);
    if (c.listens) {
      holder.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The address starts zeroed and its last byte is left alone, so the path stays terminated.
      std::strncpy(addr.sun_path, (dir.path / "instance.sock").c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(holder.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      // The kernel completes connections into the backlog without an accept, so a launch can
      // connect and still get no answer.
      ASSERT_EQ(::listen(holder.listen_fd, 8), 0);
    }
    std::unique_ptr<SingleInstance> second;
    auto r = SingleInstance::acquire(dir.path, {{"prog"}, "/"}, nullptr, second, std::chrono::milliseconds(100));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(InstanceError::NoAnswer)) << r.error().chain_text();
    EXPECT_FALSE(second);

    // The holder ends while the launch waits: the launch is the first.
    if (holder.listen_fd >= 0) ::close(holder.listen_fd);
    // Keeps ~Holder from closing the number again, when it may already belong to another file.
    holder.listen_fd = -1;
    ::unlink((dir.path / "instance.sock").c_str());
    std::thread ending([&] {
      ::close(holder.lock_fd);
      holder.lock_fd = -1;
    });
    std::unique_ptr<SingleInstance> first;
    r = SingleInstance::acquire(dir.path, {{"prog"}, "/"}, nullptr, first, std::chrono::seconds(60));
    // Joined before the assertion: returning early with the thread still joinable would end the
    // whole test program.
    ending.join();
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(*r, SingleInstance::Role::Primary);
  }
}

// The data folder itself is locked: one holder at a time.
TEST(FolderLock, OneHolderAtATime) {
  TempDir dir;
  auto first = FolderLock::take(dir.path);
  ASSERT_TRUE(first) << first.error().chain_text();
  // Refused even within one process, so the lock guards against a second holder anywhere.
  auto second = FolderLock::take(dir.path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(InstanceError::Busy)) << second.error().chain_text();
  EXPECT_TRUE(fs::is_empty(dir.path));  // no file is added to the folder
  first->reset();
  EXPECT_TRUE(FolderLock::take(dir.path));
  // A missing folder gives an error of its own, so callers can tell it from one in use.
  EXPECT_TRUE(FolderLock::take(dir.path / "missing").error().is(InstanceError::Folder));
}
