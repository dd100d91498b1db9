// Host check with an injected program runner, the child-process runner, and
// the device multiplexer choice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "app/clock.hpp"
#include "app/host.hpp"
#include "app/phones/mux.hpp"
#include "ostrel/error.hpp"
#include "platform/process.hpp"
#include "vz/log.hpp"

namespace vzl = velto_zozevadir_lib;
using vzl::HostStatus;

// For iOS 18.0 the outcome moves from NeedsUpdate on 13.6.1 to MayNeedUpdate on 14.5 and Fine on
// 16.0. A macOS version that is absent or malformed, such as "14a" or "-14", gives Fine, so
// unknown facts raise no warning. Surrounding spaces and a leading plus are accepted: "  14.1  "
// and "+14.1" both count as 14.1.
TEST(PhonesHost, VersionRule) {
  struct Case {
    const char* ios;
    std::optional<std::string> mac;
    HostStatus expect;
  } cases[] = {
      {"17.5", "14.5", HostStatus::Fine},
      {"18.0", "14.5", HostStatus::MayNeedUpdate},
      {"18.0", "13.6.1", HostStatus::NeedsUpdate},
      {"26.0", "15.6", HostStatus::MayNeedUpdate},
      {"26.0", "26.0", HostStatus::Fine},
      {"26.0", "14.7", HostStatus::NeedsUpdate},
      {"13.7", "11.0", HostStatus::Fine},
      {"19.0", "11.0", HostStatus::Fine},
      {"18.0", "10.15.7", HostStatus::Fine},
      {"18.0", "16.0", HostStatus::Fine},
      {"26.0", std::nullopt, HostStatus::Fine},
      {"18.0", "  14.1  ", HostStatus::MayNeedUpdate},
      {"18.0", "+14.1", HostStatus::MayNeedUpdate},
      {"18.0", "14a", HostStatus::Fine},
      {"18.0", "+", HostStatus::Fine},
      {"18.0", "-14", HostStatus::Fine},
      {"18.0", "", HostStatus::Fine},
      {"18.0", "99999999999.1", HostStatus::Fine},
      {"", "11.0", HostStatus::Fine},
      {"+17.2", "13.0", HostStatus::MayNeedUpdate},
  };
  for (const auto& c : cases) {
    // The other facts keep their defaults, so the two versions alone decide the result.
    vzl::HostFacts facts;
    facts.macos = c.mac;
    EXPECT_EQ(vzl::host_status(facts, c.ios), c.expect) << c.ios << " on " << c.mac.value_or("none");
  }
  // A running updater outranks the versions: even macOS 26.0 then reports NeedsUpdate.
  vzl::HostFacts updating{"26.0", std::nullopt, true};
  EXPECT_EQ(vzl::host_status(updating, "17.0"), HostStatus::NeedsUpdate);
}

// Replaces the Mac programs with a scripted runner. The facts cache and the runner are shared by
// the whole process, so both are reset around each test.
class HostCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    vzl::forget_host_facts();
    // With no version files the MobileDevice version stays None unless a test supplies some.
    vzl::set_host_version_files({});
    vzl::set_host_tool_runner([this](const std::string& program, const std::vector<std::string>& args) {
      calls[program] += 1;
      if (program == "/usr/bin/sw_vers") {
        EXPECT_EQ(args, std::vector<std::string>{"-productVersion"});
        // An empty optional stands for a program that could not be run, unlike a ToolOutput whose
        // success flag is false.
        if (!macos) return std::optional<vzl::ToolOutput>();
        return std::optional<vzl::ToolOutput>(vzl::ToolOutput{true, *macos});
      }
      EXPECT_EQ(program, "/usr/bin/pgrep");
      EXPECT_EQ(args, (std::vector<std::string>{"-x", "MobileDeviceUpdater"}));
      // pgrep reports a match through its exit status, so the success flag carries the answer and
      // the output can stay empty.
      return std::optional<vzl::ToolOutput>(vzl::ToolOutput{updater, ""});
    });
  }
  void TearDown() override {
    // The runner captures this fixture, so it must be removed before the fixture is destroyed.
    vzl::set_host_tool_runner(nullptr);
    vzl::forget_host_facts();
  }
  std::optional<std::string> macos = "14.5";
  bool updater = false;
  // Counts runs per program, which lets a test tell a cached answer from a fresh one.
  std::map<std::string, int> calls;
};

TEST_F(HostCheck, AnswersFromCachedFactsForAMinute) {
  vz::log::ScopedCapture cap;
  EXPECT_FALSE(vzl::check_host("18.0"));  // may need an update, but no recent sign
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::host",
                           "macOS Some(\"14.5\") (MobileDevice None) with iOS 18.0: MayNeedUpdate"));
  // MayNeedUpdate alone does not make check_host return true; together with a recent sign it does.
  // The facts are still cached, so sw_vers is not run again.
  vzl::note_mac_update_sign("GetProhibited");
  EXPECT_TRUE(vzl::check_host("18.0"));
  EXPECT_EQ(calls["/usr/bin/sw_vers"], 1);

  macos = "13.0";
  vzl::phone_clock::advance(std::chrono::seconds(59));
  EXPECT_TRUE(vzl::check_host("18.0"));  // still the cached 14.5 and a sign 59 s old
  EXPECT_EQ(calls["/usr/bin/sw_vers"], 1);
  // Now exactly 60 s have passed since the facts were read, which is enough to expire them. Both
  // programs run a second time and the new 13.0 is seen.
  vzl::phone_clock::advance(std::chrono::seconds(1));
  EXPECT_TRUE(vzl::check_host("18.0"));  // 13.0 now: needs an update
  EXPECT_EQ(calls["/usr/bin/sw_vers"], 2);
  EXPECT_EQ(calls["/usr/bin/pgrep"], 2);

  // Back on 14.5 the result depends on the sign again, which is 660 s old after this step.
  macos = "14.5";
  vzl::phone_clock::advance(std::chrono::seconds(600));
  EXPECT_FALSE(vzl::check_host("18.0"));  // the sign lapsed
}

TEST_F(HostCheck, MissingProgramsAndUpdater) {
  macos.reset();
  EXPECT_FALSE(vzl::check_host("26.0"));
  // The clock has not moved, so without this the earlier facts would still answer and the new
  // values would go unseen.
  vzl::forget_host_facts();
  updater = true;
  macos = "26.0";
  EXPECT_TRUE(vzl::check_host("17.0"));
}

TEST_F(HostCheck, MobileDeviceVersionFromTheFirstUsableFile) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vz-host-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string bad = dir + "/bad.plist", good = dir + "/good.plist";
  std::FILE* f = std::fopen(bad.c_str(), "w");
  std::fputs("<plist><array/></plist>", f);
  std::fclose(f);
  f = std::fopen(good.c_str(), "w");
  // Holds two version keys; the log line below shows that CFBundleVersion, 1643, is the one used.
  std::fputs("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>1643</string>"
             "<key>SourceVersion</key><string>99</string></dict></plist>",
             f);
  std::fclose(f);
  // The order matters: the missing file and the one with an array as its root are passed over
  // before the good one is read.
  vzl::set_host_version_files({dir + "/missing.plist", bad, good});
  vz::log::ScopedCapture cap;
  // 13.0 gives NeedsUpdate for iOS 18.0, which makes check_host true without any sign.
  macos = "13.0";
  EXPECT_TRUE(vzl::check_host("18.0"));
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::host",
                           "macOS Some(\"13.0\") (MobileDevice Some(\"1643\")) with iOS 18.0: NeedsUpdate"));
  std::filesystem::remove_all(dir);
}

TEST(PhonesHost, OnLinuxTheMacProgramsAreAbsent) {
  // Uses the real runner, so facts cached by an earlier test must not answer in its place.
  vzl::forget_host_facts();
  EXPECT_FALSE(vzl::run_tool_output("/usr/bin/sw_vers", {"-productVersion"}));
  EXPECT_FALSE(vzl::check_host("26.0"));
}

TEST(PhonesHost, ChildProcesses) {
  // The space and the dollar sign must arrive unchanged, each argument staying whole and
  // unexpanded.
  auto echo = vz::platform::run_program("/bin/echo", {"a b", "$HOME"});
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->success);
  EXPECT_EQ(echo->out, "a b $HOME\n");  // no shell in between

  // A program that runs and exits with a failure is still a result, with success false; errors are
  // kept for programs that cannot be started or run too long.
  auto failing = vz::platform::run_program("/bin/false", {});
  ASSERT_TRUE(failing);
  EXPECT_FALSE(failing->success);

  // A bare name is refused outright and not searched for in PATH, while an absolute path to
  // nothing fails only when it is started.
  EXPECT_TRUE(vz::platform::run_program("echo", {"x"}).error().is(vz::platform::ProcessError::NotAbsolute));
  EXPECT_TRUE(vz::platform::run_program("/nonexistent/tool", {}).error().is(vz::platform::ProcessError::Spawn));

  auto start = std::chrono::steady_clock::now();
  auto hung = vz::platform::run_program("/bin/sleep", {"30"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(hung.error().is(vz::platform::ProcessError::TimedOut));
  // The bound lies well below the 30 s sleep, proving that the call did not wait for the child,
  // and far above 200 ms to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));

  // printf itself turns the escapes into a newline and the byte 0xFF. The outer spaces are
  // trimmed, the inner newline stays, and the byte that is not valid UTF-8 becomes U+FFFD, the
  // three bytes EF BF BD.
  auto trimmed = vzl::run_tool_output("/usr/bin/printf", {"  15.1\\n\\377 "});
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->out, "15.1\n\xEF\xBF\xBD");
}

// The choice is process-wide and depends on an environment variable, so both are cleared after
// each test to keep one from steering the next.
class MuxChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override { vzl::reset_mux_choice_for_tests(); }
  void TearDown() override {
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    vzl::reset_mux_choice_for_tests();
  }
};

TEST_F(MuxChoiceTest, ChoiceAndStatus) {
  // Before choose_mux runs there is no path and the status reports that it is still starting.
  EXPECT_EQ(vzl::mux_status().path, "none");
  EXPECT_TRUE(vzl::mux_status().starting);
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  vz::log::ScopedCapture cap;
  vzl::choose_mux();
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::mux", "iPhone connection: System (was Unavailable)"));
  EXPECT_EQ(vzl::mux_status().path, "system");
  EXPECT_FALSE(vzl::mux_status().starting);
  EXPECT_EQ(vzl::mux_address(), ostrel::MuxAddress::default_address());
  // Comparing the whole text pins the key names, and that an absent helper error is written as
  // null and not left out.
  vz::Json j = vzl::mux_status();
  EXPECT_EQ(j.dump(),
            "{\"appleDevice\":false,\"appleDeviceSeconds\":0,\"appleDriver\":false,\"eventHeld\":false,"
            "\"helperError\":null,\"muxInterface\":false,\"path\":\"system\",\"starting\":false}");
}

// Any set value makes the choice Custom, even one that cannot be parsed, which then falls back to
// the default address. An empty value is not the same as an unset one: it becomes a Unix socket
// with an empty path.
TEST_F(MuxChoiceTest, AddressesFromTheVariable) {
  struct Case {
    const char* value;
    ostrel::MuxAddress expect;
  } cases[] = {
      {"127.0.0.1:27015", ostrel::MuxAddress::tcp({boost::asio::ip::make_address("127.0.0.1"), 27015})},
      {"/tmp/mux", ostrel::MuxAddress::unix_socket("/tmp/mux")},
      {"", ostrel::MuxAddress::unix_socket("")},
      {"not:an address", ostrel::MuxAddress::default_address()},
  };
  for (const auto& c : cases) {
    ::setenv("USBMUXD_SOCKET_ADDRESS", c.value, 1);
    // Called again for each value, so a later choice has to replace the earlier one without a
    // reset.
    vzl::choose_mux();
    EXPECT_EQ(vzl::mux_choice().kind, vzl::MuxChoiceKind::Custom) << c.value;
    EXPECT_EQ(vzl::mux_status().path, "custom");
    EXPECT_EQ(vzl::mux_address(), c.expect) << c.value;
  }
  ::setenv("USBMUXD_SOCKET_ADDRESS", "", 1);
  // run() returns once the coroutine has finished, so got, captured by reference, is still alive
  // when it is filled. The empty socket path cannot be connected to, which has to surface as a
  // Socket error.
  boost::asio::io_context io;
  std::optional<vz::Result<ostrel::MuxConnection>> got;
  boost::asio::co_spawn(io, [&]() -> vz::Task<void> { got.emplace(co_await vzl::open_mux()); }, boost::asio::detached);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_TRUE(ostrel::is(got->error(), ostrel::OstrelError::Socket));
}

TEST_F(MuxChoiceTest, UpdateSignsFromPhoneErrors) {
  vz::log::ScopedCapture cap;
  // A locked phone says nothing about the Mac's version, so it must leave no log entry;
  // GetProhibited then accounts for the single one.
  vzl::note_mux_error(ostrel::make_error(ostrel::OstrelError::DeviceLocked));
  EXPECT_TRUE(cap.events().empty());
  vzl::note_mux_error(ostrel::make_error(ostrel::OstrelError::GetProhibited));
  EXPECT_EQ(cap.events().size(), 1u);
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::host",
                           "a sign this Mac may need an update to reach the iPhone: "));
}
