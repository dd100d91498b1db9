#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>

#include "app/fresh.hpp"
#include "app/lib.hpp"
#include "app/mux.hpp"
#include "test_dir.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

extern char** environ;
namespace fs = std::filesystem;

// The real program: it creates its data folder and log, writes the start line,
// and the system's quit request ends it cleanly.
TEST(Program, StartsLogsAndQuitsOnSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    TestDir dir;
    std::string xdg = "XDG_DATA_HOME=" + dir.path.string();
    std::vector<std::string> env_store = {xdg, "HOME=" + dir.path.string()};
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = VZ_APP_BINARY;
    std::string minimized = "--minimized";
    char* argv[] = {bin.data(), minimized.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    auto log = dir / "one.velto.zozevadir/logs/zozevadir.log";
    std::string content;
    for (int i = 0; i < 600 && content.find("Velto Zozevadir 0.1.11 started") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      content = vz::read_file(log).value_or("");
    }
    EXPECT_NE(content.find(" INFO velto_zozevadir_lib: Velto Zozevadir 0.1.11 started\n"), std::string::npos) << content;
    EXPECT_LT(content.find(" INFO velto_zozevadir_lib: a new install of Velto Zozevadir: starting over\n"),
              content.find("Velto Zozevadir 0.1.11 started"));
    EXPECT_EQ(fs::status(dir / "one.velto.zozevadir").permissions() & fs::perms::all, fs::perms::owner_all);
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The window steps run after the start line and before the device
// multiplexer is chosen and the state files are read.
TEST(Setup, WindowStepsComeBeforeTheMultiplexerAndTheState) {
  namespace vzl = velto_zozevadir_lib;
  TestDir dir;
  auto data = dir / "data";
  auto exe = dir / "exe";
  std::ofstream(exe) << "binary";
  fs::create_directories(data);
  std::ofstream(data / "install.json") << vzl::install_fingerprint(exe);  // the same installation
  std::ofstream(data / "installs.json") << "not json";
  vzl::reset_mux_choice_for_tests();
  vz::log::ScopedCapture logs;
  bool ran = false;
  vzl::SetupOptions options;
  options.args = {"prog", "--minimized"};
  options.data_dir = data;
  options.exe = exe;
  options.window_steps = [&](const fs::path& d, bool show) {
    ran = true;
    EXPECT_EQ(d, data);
    EXPECT_FALSE(show);
    EXPECT_TRUE(logs.contains(vz::log::Level::Info, "velto_zozevadir_lib", "Velto Zozevadir 0.1.11 started"));
    EXPECT_TRUE(vzl::mux_starting());
    EXPECT_TRUE(fs::exists(data / "installs.json"));  // not read yet
  };
  boost::asio::io_context io;
  auto out = vzl::setup(options, io.get_executor());
  ASSERT_TRUE(out);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(out->reset);
  EXPECT_FALSE(vzl::mux_starting());
  EXPECT_FALSE(fs::exists(data / "installs.json"));  // kept aside by the load
  vzl::reset_mux_choice_for_tests();
}
