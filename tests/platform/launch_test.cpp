#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <sys/stat.h>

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

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return launches.size() >= n; });
  }
  SingleInstance::Handler handler() {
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
  std::ofstream(dir.path / "instance.sock") << "stale";
  std::unique_ptr<SingleInstance> again;
  auto r = SingleInstance::acquire(dir.path, {{"prog"}, "/"}, nullptr, again);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, SingleInstance::Role::Primary);
}

TEST(SingleInstance, RuntimeFolderIsPrivate) {
  TempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved ? saved : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  auto f = runtime_dir(dir.path / "data");
  ASSERT_TRUE(f) << f.error().chain_text();
  EXPECT_EQ(*f, dir.path / "data" / "run");
  EXPECT_FALSE(runtime_dir(""));
  EXPECT_EQ(fs::status(*f).permissions() & fs::perms::all, fs::perms::owner_all);

  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  auto g = runtime_dir(dir.path / "data");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, dir.path / "one.velto.zozevadir");
  // A folder that others may write into is refused.
  ::chmod(g->c_str(), 0777);
  EXPECT_FALSE(runtime_dir(dir.path / "data"));
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}
