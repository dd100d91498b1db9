// The service clients against the simulated phone: every service opened by
// connect_service through the multiplexer.
#include <fstream>
#include <random>

#include "fakes/phone/app_check.hpp"
#include "ostrel/services/afc.hpp"
#include "ostrel/services/amfi.hpp"
#include "ostrel/services/heartbeat.hpp"
#include "ostrel/services/installation_proxy.hpp"
#include "ostrel/services/misagent.hpp"
#include "ostrel/services/service_connect.hpp"
#include "services_fixture.hpp"

namespace ostrel_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using namespace ostrel::services;
using fakes::phone::FakeInstallFailure;

// Runs the service clients against a simulated phone and compares what they return with what the
// phone's folders and counters hold. A test first puts files, profiles or planned replies into the
// fake services, then runs a client coroutine to its end through the fixture, then checks the
// result and the phone's side. Small helpers make repeatable random bytes from a seed, write and
// read files, and reduce a folder to a map that can be compared with another. The install tests
// add a sealed app in the staging folder before each test, so they need no upload.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The temporary stream closes at the end of the statement, so the bytes are on disk for whatever
// runs next. Parent folders are made first because ofstream does not create them.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Written as a binary plist, so the install and lookup tests also cover the phone reading that
// form. The version 7 is read back through lookup.
std::string info_plist(const std::string& bundle_id) {
  vz::PlistDict info;
  info.set("CFBundleIdentifier", bundle_id);
  info.set("CFBundleName", "Demo");
  info.set("CFBundleVersion", "7");
  info.set("CFBundleExecutable", "Demo");
  return vz::plist_to_binary(vz::Plist(info));
}

// Every entry under `dir`: relative path -> size and hash of the bytes
// ("<link>" for links, a trailing "/" for folders).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into links to folders by default, so a link that points back at
  // its own parent is listed once and not followed round for good.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be recorded as a folder.
    if (it->is_symlink()) {
      out[rel] = "<link>";
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::string bytes = read(it->path());
      out[rel] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return out;
}

TEST_F(ServicesTest, ConnectServiceSetsTheUdidAndStartsTlsWhenAsked) {
  for (std::string_view service : {afc::kAfcService, heartbeat::kService}) {
    auto conn = run(connect_service(provider(), service));
    ASSERT_TRUE(conn.ok()) << debug_text(conn.error());
    EXPECT_EQ(conn->udid(), h_.phone->info().udid);
    // AFC comes back plain and the heartbeat service comes back with TLS, so one loop covers both
    // ways a service can be opened.
    EXPECT_EQ(conn->is_tls(), service == heartbeat::kService);
  }
  auto missing = run(connect_service(provider(), "com.example.none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is(missing.error(), OstrelError::UnknownErrorType)) << debug_text(missing.error());
}

TEST_F(ServicesTest, ConnectServiceWithoutUdidStillWorks) {
  // Taken out of the phone's unnamed domain before connecting, so the client finds no udid there.
  // The connection must still open and report nullopt rather than an error.
  h_.phone->domain("").erase("UniqueDeviceID");
  auto conn = run(connect_service(provider(), misagent::kService));
  ASSERT_TRUE(conn.ok()) << debug_text(conn.error());
  EXPECT_EQ(conn->udid(), std::nullopt);
}

TEST_F(ServicesTest, AppFolderUploadsByteForByte) {
  const fs::path app = local() / "Demo.app";
  write(app / "Info.plist", info_plist("one.velto.demo"));
  write(app / "Demo", random_bytes(2'621'440, 1));  // 2.5 MiB: three Write requests
  write(app / "Frameworks/Kit.framework/Kit", random_bytes(70'000, 2));
  write(app / "_CodeSignature/CodeResources", "<plist/>");
  write(app / "empty.txt", "");
  fs::create_directories(app / "Empty");
  write(local() / "secret.txt", "outside the app");
  fs::create_symlink(local() / "secret.txt", app / "link-out");
  // A link to the app inside the app: an upload that followed links would go round without end.
  // Both links must be absent from what is staged.
  fs::create_directory_symlink(app, app / "Frameworks/loop");
  // What an earlier failed upload left behind.
  write(services_->afc_root() / "PublicStaging/Demo.app/stale.bin", "old");

  std::vector<double> progress;
  // The coroutine reaches its captures through the lambda object, which is a temporary here. It
  // lives until the end of the full expression, and run returns before that, so the references
  // hold while the coroutine runs.
  auto staged = run([&]() -> vz::Task<vz::Result<std::string>> {
    VZ_CO_TRY(afc::AfcClient client, co_await afc::AfcClient::connect(provider()));
    co_return co_await afc::upload_app(client, app, [&](double f) { progress.push_back(f); });
  }());
  ASSERT_TRUE(staged.ok()) << debug_text(staged.error());
  EXPECT_EQ(*staged, "PublicStaging/Demo.app");

  // The expected map comes from the source folder less its two links. Comparing whole maps also
  // proves that stale.bin was cleared, that the empty folder was made and that the empty file
  // arrived.
  auto expected = snapshot(app);
  expected.erase("link-out");
  expected.erase("Frameworks/loop");
  EXPECT_EQ(snapshot(services_->afc_root() / "PublicStaging/Demo.app"), expected);

  // One call per Write request: 3 for the 2.5 MiB file, 1 each for three more, none for the empty file.
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // The last call must be exactly 1, so the total has to count the same bytes as the Write
  // requests do. A link's target counted in the total would leave the end below 1.
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  EXPECT_GT(progress.front(), 0.0);
}

TEST_F(ServicesTest, EmptyFolderUploadReportsNoProgress) {
  fs::create_directories(local() / "Nothing.app");
  write(local() / "Nothing.app/zero", "");
  int calls = 0;
  auto staged = run([&]() -> vz::Task<vz::Result<std::string>> {
    VZ_CO_TRY(afc::AfcClient client, co_await afc::AfcClient::connect(provider()));
    co_return co_await afc::upload_app(client, local() / "Nothing.app", [&](double) { ++calls; });
  }());
  ASSERT_TRUE(staged.ok()) << debug_text(staged.error());
  // With no bytes to send there is no Write request and so no fraction to report. The file itself
  // must still be created.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::is_regular_file(services_->afc_root() / "PublicStaging/Nothing.app/zero"));
}

TEST_F(ServicesTest, UploadRefusesAFolderWithoutName) {
  // A root path has an empty file name, so its staging target would be PublicStaging itself, and
  // upload clears its target first. This file shows that nothing was cleared before the refusal.
  write(services_->afc_root() / "PublicStaging/keep", "other app");
  auto staged = run([&]() -> vz::Task<vz::Result<std::string>> {
    VZ_CO_TRY(afc::AfcClient client, co_await afc::AfcClient::connect(provider()));
    co_return co_await afc::upload_app(client, "/", {});
  }());
  ASSERT_FALSE(staged.ok());
  EXPECT_TRUE(is(staged.error(), OstrelError::InvalidArgument));
  EXPECT_TRUE(fs::exists(services_->afc_root() / "PublicStaging/keep"));
}

TEST_F(ServicesTest, AfcErrorsAndListings) {
  write(services_->afc_root() / "Downloads/a.txt", "a");
  fs::create_directories(services_->afc_root() / "EmptyDir");
  std::vector<std::string> names, none;
  std::optional<vz::Error> missing, open_failed;
  auto r = run([&]() -> vz::Task<vz::Status> {
    VZ_CO_TRY(afc::AfcClient client, co_await afc::AfcClient::connect(provider()));
    VZ_CO_TRY(names, co_await client.list_dir("Downloads"));
    VZ_CO_TRY(none, co_await client.list_dir("EmptyDir"));
    // These two errors are kept by hand. VZ_CO_TRY would end the coroutine at the first of them,
    // and the open would not be tried.
    auto listed = co_await client.list_dir("Nowhere");
    if (!listed) missing = listed.error();
    auto opened = co_await client.open("Nowhere/x", afc::kModeWriteTruncate);
    if (!opened) open_failed = opened.error();
    co_return vz::ok();
  }());
  ASSERT_TRUE(r.ok()) << debug_text(r.error());
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(missing && open_failed);
  EXPECT_EQ(display_text(*missing), "afc error: Object not found");
  EXPECT_EQ(display_text(*open_failed), "afc error: Object not found");
}

TEST_F(ServicesTest, CrashReportsAreListed) {
  write(services_->crash_root() / "Demo-2026-12-01-101010.ips", "{}");
  write(services_->crash_root() / "JetsamEvent-2026-12-02.ips", "{}");
  auto names = run(afc::list_crash_reports(provider()));
  ASSERT_TRUE(names.ok()) << debug_text(names.error());
  // Directory order is not fixed, so the names are sorted before they are compared.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"Demo-2026-12-01-101010.ips", "JetsamEvent-2026-12-02.ips"}));
}

// Each name of a listing costs a string of its own: a listing of more names
// than any phone keeps is refused before they are made.
TEST_F(ServicesTest, AListingOfMoreNamesThanAnyPhoneKeepsIsRefused) {
  fs::create_directories(services_->crash_root());
  // Ten files past the limit, made straight in the phone's crash folder. The expected error names
  // the limit, 65536.
  for (size_t i = 0; i < afc::kMaxListingNames + 10; ++i)
    std::ofstream(services_->crash_root() / std::to_string(i));
  auto names = run(afc::list_crash_reports(provider()));
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(kind_of(names.error()), OstrelError::UnexpectedResponse);
  EXPECT_EQ(debug_text(names.error()), "UnexpectedResponse(\"directory listing of more than 65536 names\")");
}

class InstallTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    write(services_->afc_root() / "PublicStaging/Demo.app/Info.plist", info_plist("one.velto.demo"));
    fakes::phone::seal_app_for_phone(services_->afc_root() / "PublicStaging/Demo.app", {.udid = h_.phone->info().udid});
  }
  // Opens a new proxy connection for each call and appends the percentages to seen, so a caller
  // that wants one run's progress passes an empty vector.
  vz::Status install(std::vector<uint64_t>& seen) {
    return run([&]() -> vz::Task<vz::Status> {
      VZ_CO_TRY(InstallationProxyClient client, co_await InstallationProxyClient::connect(provider()));
      co_return co_await client.install("PublicStaging/Demo.app", [&](uint64_t p) { seen.push_back(p); });
    }());
  }
};

TEST_F(InstallTest, InstallsWithProgressAndLooksUp) {
  std::vector<uint64_t> seen;
  auto done = install(seen);
  ASSERT_TRUE(done.ok()) << debug_text(done.error());
  EXPECT_EQ(seen, (std::vector<uint64_t>{5, 40, 90}));
  EXPECT_TRUE(fs::is_regular_file(services_->installed_root() / "one.velto.demo/Demo.app/Info.plist"));
  // The phone's folder keeps it for a later run of the phone.
  EXPECT_EQ(fakes::phone::FakePhoneServices(services_->folder()).installed_apps().count("one.velto.demo"), 1u);

  const std::vector<std::string> other{"one.velto.other"}, demo{"one.velto.demo"};
  installation_proxy::LookupResult all, none;
  auto found = run([&]() -> vz::Task<vz::Result<installation_proxy::LookupResult>> {
    VZ_CO_TRY(InstallationProxyClient client, co_await InstallationProxyClient::connect(provider()));
    VZ_CO_TRY(all, co_await client.lookup());
    // An app that is not installed is left out of the result; the lookup still succeeds with an
    // empty map.
    VZ_CO_TRY(none, co_await client.lookup("User", other));
    co_return co_await client.lookup(std::nullopt, demo);
  }());
  ASSERT_TRUE(found.ok()) << debug_text(found.error());
  EXPECT_EQ(all.size(), 1u);
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(found->count("one.velto.demo"), 1u);
  EXPECT_EQ(*found->at("one.velto.demo").get("CFBundleVersion")->as_string(), "7");
}

TEST_F(InstallTest, FailureReplies) {
  // The failure is the phone's error name and description; kind and text are what the client must
  // make of them. An empty error name falls back to the general InstallationProxy kind, and the
  // description is passed on unchanged in each case.
  struct Case {
    FakeInstallFailure failure;
    OstrelError kind;
    std::string text;
  };
  const Case cases[] = {
      {{"", "Could not write the app"}, OstrelError::InstallationProxy, "Could not write the app"},
      {{"ApplicationVerificationFailed",
        "Failed to verify code signature: This device has reached the maximum number of installed apps using a "
        "free developer profile"},
       OstrelError::ApplicationVerificationFailed,
       "Failed to verify code signature: This device has reached the maximum number of installed apps using a "
       "free developer profile"},
      {{"ApplicationVerificationFailed", "The signing certificate has been revoked"},
       OstrelError::ApplicationVerificationFailed, "The signing certificate has been revoked"},
      {{"ApplicationVerificationFailed", "A valid provisioning profile for this executable was not found"},
       OstrelError::ApplicationVerificationFailed, "A valid provisioning profile for this executable was not found"},
  };
  for (const Case& c : cases) {
    services_->set_install_failure(c.failure);
    std::vector<uint64_t> seen;
    auto r = install(seen);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind_of(r.error()), c.kind) << debug_text(r.error());
    EXPECT_EQ(detail_of(r.error())->text, c.text);
    // The phone reports 5 percent before it fails, so progress already shown does not mean that
    // the app was accepted.
    EXPECT_EQ(seen, std::vector<uint64_t>{5});
  }
  EXPECT_TRUE(services_->installed_apps().empty());
}

TEST_F(ServicesTest, ProfilesAreCopied) {
  // The second profile holds a zero byte, so its length 3 is given; built from the literal alone
  // the string would stop after two bytes.
  services_->set_profiles({"profile-one", std::string("\x30\x82\x00", 3)});
  auto profiles = run([&]() -> vz::Task<vz::Result<std::vector<std::string>>> {
    VZ_CO_TRY(MisagentClient client, co_await MisagentClient::connect(provider()));
    co_return co_await client.copy_all();
  }());
  ASSERT_TRUE(profiles.ok()) << debug_text(profiles.error());
  EXPECT_EQ(*profiles, (std::vector<std::string>{"profile-one", std::string("\x30\x82\x00", 3)}));
}

TEST_F(ServicesTest, AmfiActions) {
  services_->set_trust_status(false);
  auto r = run([&]() -> vz::Task<vz::Result<bool>> {
    VZ_CO_TRY(AmfiClient client, co_await AmfiClient::connect(provider()));
    VZ_CO_TRY_STATUS(co_await client.reveal_developer_mode());
    co_return co_await client.trust_app_signer("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  }());
  ASSERT_TRUE(r.ok()) << debug_text(r.error());
  // An answer of not trusted is a false value, not an error, and the phone still records the
  // profile it was asked about.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(services_->developer_mode_revealed());
  EXPECT_EQ(services_->trusted_profiles(), std::vector<std::string>{"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"});
}

// An absent argument leaves its key out of the message, which lets a case send a ping without an
// interval.
vz::PlistDict ping(std::optional<int64_t> interval, std::optional<std::string> command) {
  vz::PlistDict d;
  if (command) d.set("Command", *command);
  if (interval) d.set("Interval", *interval);
  return d;
}

TEST_F(ServicesTest, HeartbeatAnswersPingsUntilTheEnding) {
  struct Case {
    std::vector<vz::PlistDict> messages;
    size_t polos;
    std::function<bool(const vz::Error&)> ending;
  };
  // In the first case Marco and the SleepyTime with an interval of 0 are both answered, making 2,
  // and the SleepyTime without an interval ends the loop. In the second the interval -1 is refused
  // before an answer, so 1 remains.
  const Case cases[] = {
      {{ping(10, "Marco"), ping(0, "SleepyTime"), ping(std::nullopt, "SleepyTime")},
       2,
       [](const vz::Error& e) { return inner_of<HeartbeatError>(e) == HeartbeatError::SleepyTime; }},
      {{ping(2, "Marco"), ping(-1, "Marco")},
       1,
       [](const vz::Error& e) {
         return detail_of(e)->text == "heartbeat Interval is not a valid unsigned integer";
       }},
      {{ping(2, "Marco")}, 1, [](const vz::Error& e) { return is(e, OstrelError::Socket); }},  // phone hangs up
  };
  // The phone's list of answers is not emptied between cases, so the expected size adds up: 2,
  // then 3, then 4.
  size_t total = 0;
  for (const Case& c : cases) {
    services_->set_heartbeat_plan({c.messages, false});
    // (connected, the ending)
    auto [connected, ending] = h_.run([&]() -> vz::Task<std::pair<bool, vz::Error>> {
      auto client = co_await HeartbeatClient::connect(provider());
      if (!client) co_return std::pair{false, client.error()};
      co_return std::pair{true, co_await heartbeat::heartbeat_loop(*client)};
    }());
    ASSERT_TRUE(connected) << debug_text(ending);
    EXPECT_TRUE(c.ending(ending)) << debug_text(ending);
    total += c.polos;
    auto answers = services_->heartbeat_answers();
    ASSERT_EQ(answers.size(), total);
    for (const auto& a : answers) EXPECT_EQ(*a.find("Command")->as_string(), "Polo");
  }
}

}  // namespace
}  // namespace ostrel_test
