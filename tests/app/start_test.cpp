#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include "test_dir.hpp"
#include "vz/fs.hpp"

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
    for (int i = 0; i < 100 && content.find("Velto Zozevadir 0.1.11 started") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      content = vz::read_file(log).value_or("");
    }
    EXPECT_NE(content.find(" INFO velto_zozevadir_lib: Velto Zozevadir 0.1.11 started\n"), std::string::npos) << content;
    EXPECT_LT(content.find("a new install of Velto Zozevadir: starting over"),
              content.find("Velto Zozevadir 0.1.11 started"));
    EXPECT_EQ(fs::status(dir / "one.velto.zozevadir").permissions() & fs::perms::all, fs::perms::owner_all);
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
