// Install jobs end to end against the fakes: the simulated phone, the Apple
// sign-in, anisette and developer-services fakes and the package host. A job
// finds the phone, downloads, signs, copies, installs, checks and records.
#include <gtest/gtest.h>

#include "app/install_job.hpp"
#include "app/installs.hpp"
#include "app/settings.hpp"
#include "fake_anisette.hpp"
#include "fake_developer.hpp"
#include "fake_developer_assets.hpp"
#include "fake_grandslam.hpp"
#include "fake_shell.hpp"
#include "fixtures.hpp"
#include "ipa_host.hpp"
#include "phones_world.hpp"
#include "sealtide/profile.hpp"
#include "shared_storage.hpp"
#include "support/zip_writer.hpp"
#include "tandril/error.hpp"
#include "test_ca.hpp"
#include "verifier.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"
#include "vz/plist.hpp"

namespace phones_test {
namespace {

namespace fs = std::filesystem;
using fakes::ipa_host::IpaHost;
using fakes::ipa_host::Plan;

constexpr const char* kTeam = "TEAM123456";

// The defaults describe a complete package, so a test writes {} or sets just the fields it cares
// about.
struct AppSpec {
  std::string id = "com.example.demo";
  std::string name = "Demo";
  std::string build = "7";
  std::optional<std::string> minimum_os = std::string("15.0");
  // Nested app extensions (folder under the app, id).
  std::vector<std::pair<std::string, std::string>> extensions;
};

// A package with one app: an arm64 executable, a resource and its extensions.
std::string make_ipa(const fs::path& dir, const AppSpec& spec) {
  // Folder and package names carry the id, so packages with different ids can be built in one dir;
  // two with the same id would share this source folder.
  fs::path root = dir / ("ipa-src-" + spec.id);
  fs::path app = root / (spec.name + ".app");
  vz::PlistDict d;
  d.set("CFBundleIdentifier", spec.id);
  d.set("CFBundleExecutable", spec.name);
  d.set("CFBundleName", spec.name);
  d.set("CFBundleVersion", spec.build);
  // Without a value the key is left out of Info.plist altogether rather than written empty.
  if (spec.minimum_os) d.set("MinimumOSVersion", *spec.minimum_os);
  sealtide_test::write_bytes(app / "Info.plist", vz::plist_to_xml(vz::Plist(std::move(d))));
  // The executable's file name must equal CFBundleExecutable, which is why both come from
  // spec.name.
  sealtide_test::write_bytes(app / spec.name, sealtide_test::macho_fixture(sealtide_test::MachoKind::Exe64));
  sealtide_test::write_bytes(app / "Assets" / "picture.png", std::string(5000, 'p'));
  // The folder is relative to the app and may be nested; each extension gets its own id but the
  // same executable name, Ext.
  for (const auto& [folder, id] : spec.extensions) {
    vz::PlistDict e;
    e.set("CFBundleIdentifier", id);
    e.set("CFBundleExecutable", "Ext");
    e.set("CFBundleName", "Ext");
    sealtide_test::write_bytes(app / folder / "Info.plist", vz::plist_to_xml(vz::Plist(std::move(e))));
    sealtide_test::write_bytes(app / folder / "Ext", sealtide_test::macho_fixture(sealtide_test::MachoKind::Exe64));
  }
  fs::path ipa = dir / ("pkg-" + spec.id + ".ipa");
  {
    // The tree goes in under Payload/, so Demo.app ends up as Payload/Demo.app, the layout of an
    // IPA. The archive is closed before the file is read back, or its end could be missing from
    // the bytes.
    vz_test::ZipWriter zip(ipa);
    zip.add_tree(root, "Payload/");
    zip.close();
  }
  return *vz::read_file(ipa);
}

// Joins the simulated phone of PhonesWorld to the sign-in, anisette and developer-services fakes
// by putting their addresses into the state. Inside this fixture the plain name InstallJob means
// the fixture itself, so the job type is spelled vzl::InstallJob.
class InstallJob : public PhonesWorld {
 protected:
  void SetUp() override {
    PhonesWorld::SetUp();
    app_.emplace(vzl::AppHandle{shell_, state_, io_.get_executor()});
    auto& apple = state_->apple;
    apple.grandslam_base = grandslam_.base_url();
    apple.two_factor_base = grandslam_.base_url();
    apple.developer_services_base = dev_.base_url();
    // These anchors serve the Apple connections; the package download takes its own through the
    // install options below, so the test CA is given in both places.
    apple.extra_trust_anchors = {fakes::apple::test_ca().ca_pem};
    apple.anisette_servers = {anisette_.base_url()};
    // The callback holds a pointer to the fixture and uses its keychain_, so it must not be called
    // once the fixture is gone.
    apple.storage = [this](const std::string& service) { return keychain_.storage(service); };
    fs::create_directories(state_->data_dir);
    grandslam_.account().second_factor = "";
    std::string email = grandslam_.account().email;
    std::string password = grandslam_.account().password;
    // The remembered e-mail and the password loader below have to agree, because no test types in
    // an account; together they let a job sign in unattended.
    ASSERT_TRUE(vzl::Settings::change(state_->data_dir, [&](vzl::Settings& s) { s.rememberedEmail = email; }));
    // E-mail and password are captured by copy because the locals end with SetUp while the loader
    // is called later. For an e-mail other than the account's it answers nothing.
    state_->load_saved_password = [email, password](const std::string& e) -> std::optional<std::string> {
      if (e == email) return password;
      return std::nullopt;
    };
    vzl::InstallOptions options;
    options.download.extra_anchors = {fakes::apple::test_ca().ca_pem};
    // Comes last, when the addresses, anchors, storage and account are already in place.
    vzl::use_install_jobs(*app_, options);
  }

  // Serves `body` at every path of a new package host.
  std::string serve(std::string body) {
    // Each call starts a host of its own, kept in hosts_ until the fixture ends so that the
    // address still answers while a job downloads. The pointers keep a host in place when the
    // vector grows.
    hosts_.push_back(std::make_unique<IpaHost>([body](const std::string&) { return Plan{.body = body}; }));
    return hosts_.back()->base_url() + "/builds/app.ipa?sig=secret";
  }

  // The app name "Demo App" differs from the bundle's "Demo" on purpose, so a check can tell which
  // of the two was used. A udid of nullopt names no phone.
  vzl::InstallRequest download_request(const std::string& url, const std::optional<std::string>& udid) {
    vzl::InstallRequest r;
    r.ipaUrl = url;
    r.source.from = vzl::IpaSource::Download{url};
    r.appName = "Demo App";
    r.udid = udid;
    r.appId = "app-1";
    return r;
  }

  // Drives the run time until the job has ended.
  vzl::InstallJob wait_for(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // An io_context that has stopped or run out of work returns at once from its run calls until
    // it is restarted.
    io_.restart();
    while (true) {
      auto job = vzl::job_by_id(*state_, id);
      if (!job) throw std::runtime_error("the job is gone");
      if (job->finishedAt) return *job;
      // Runs at most one handler and waits 50 ms at the longest, so the job is looked at again
      // after each handler and the deadline is still checked while nothing happens. The throw then
      // fails the test instead of letting it hang.
      io_.run_one_for(std::chrono::milliseconds(50));
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the job did not end");
    }
  }

  vz::platform::testing::FakeShell shell_;
  std::optional<vzl::AppHandle> app_;
  fakes::apple::FakeGrandSlam grandslam_;
  fakes::apple::FakeAnisetteServer anisette_;
  fakes::apple::FakeDeveloperServices dev_;
  // Built from dev_, so it must stay declared after it; members are made in order and destroyed in
  // reverse.
  fakes::apple::FakeDeveloperAssets assets_{dev_};
  app_test::MemoryKeychain keychain_;
  std::vector<std::unique_ptr<IpaHost>> hosts_;
};

TEST_F(InstallJob, RunsEveryStepToDoneAndRecordsTheInstall) {
  auto& sim = add_phone({.udid = "00008110-000A1C2E3E90801E"});
  std::string url = serve(make_ipa(dir_.path, {}));
  vz::log::ScopedCapture logs;
  std::string id = vzl::start_install_job(state_, download_request(url, sim.udid()));
  auto job = wait_for(id);

  ASSERT_EQ(job.state, vzl::JobState::Done) << job.message;
  EXPECT_EQ(job.message,
            "Demo App is on your iPhone, and if it says Untrusted Developer, trust your Apple ID in Settings, General, "
            "VPN & Device Management.");
  EXPECT_FLOAT_EQ(job.progress, 1.0f);
  EXPECT_EQ(job.deviceUdid, sim.udid());
  ASSERT_TRUE(job.expiresAt);
  // Just a lower bound, 24 * 6 = 144 hours from now, so the time the job itself took does not
  // matter.
  EXPECT_GT(*job.expiresAt, vz::utc_now() + std::chrono::hours(24 * 6));

  // The phone has the app, signed for the team.
  std::string signed_id = std::string("com.example.demo.") + kTeam;
  EXPECT_TRUE(sim.services->installed_apps().contains(signed_id));
  // The signed files are read back from where the job copied them on the phone, not from the
  // computer's work folder.
  fs::path staged = sim.services->afc_root() / "PublicStaging" / "Demo.app";
  sealtide_test::ExpectedSignature expected;
  expected.identifier = signed_id;
  expected.team_id = kTeam;
  auto profile = sealtide::parse_provisioning_profile(sealtide_test::read_bytes(staged / "embedded.mobileprovision"));
  ASSERT_TRUE(profile);
  // Entitlements, Info.plist and CodeResources are taken from the staged app itself, so the
  // signature is checked against the very files that lie beside it. The identifier and team are
  // set independently above.
  expected.entitlements = profile->entitlements;
  expected.info_plist = sealtide_test::read_bytes(staged / "Info.plist");
  expected.code_resources = sealtide_test::read_bytes(staged / "_CodeSignature" / "CodeResources");
  expected.trust_root_pem = fakes::apple::FakeDeveloperAssets::ca_pem();
  auto report = sealtide_test::verify_signed_macho(sealtide_test::read_bytes(staged / "Demo"), expected);
  EXPECT_TRUE(report.ok()) << report.text();

  // The record, the kept package and no work folder or download left behind.
  auto records = state_->install_records.copy();
  // An ASSERT, since the lines after it index records[0].
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].bundleId, "com.example.demo");
  EXPECT_EQ(records[0].signedBundleId, signed_id);
  EXPECT_EQ(records[0].appName, "Demo App");
  EXPECT_EQ(records[0].udid, sim.udid());
  EXPECT_EQ(records[0].deviceName, "Test iPhone");
  EXPECT_EQ(records[0].ipaUrl, url);
  // The kept package is named after the original bundle id, not the signed one, while the download
  // was named after the job.
  EXPECT_EQ(fs::path(records[0].ipaPath), state_->data_dir / "ipas" / "com.example.demo.ipa");
  EXPECT_TRUE(fs::is_regular_file(records[0].ipaPath));
  EXPECT_FALSE(fs::exists(state_->data_dir / "ipas" / ("download-" + id + ".ipa")));
  EXPECT_FALSE(fs::exists(state_->data_dir / "work" / id));
  // The list in memory and the one on disk must agree, or a restart would show different installs.
  EXPECT_EQ(vzl::load_install_records(state_->data_dir), records);
  EXPECT_EQ(vzl::sign_in_status(*state_).state, "signedIn");
}

// A sideload error in the chain decides by its kind and code; the message's words count just when
// there is none. In "first one wins" the outer text speaks of a session, which alone would allow a
// retry, yet the invalid bundle beneath it gives false.
TEST(SigningRetry, FollowsTheFirstSideloadErrorElseTheWords) {
  // An error code that is none of the sideload kinds, which leaves the text as the sole thing to
  // judge by.
  enum class Plain { Failed };
  struct Case {
    const char* name;
    vz::Error error;
    bool retry;
  };
  const Case cases[] = {
      {"certificate limit", tandril::developer_error(7460, "too many certificates"), false},
      {"device exists", tandril::developer_error(35, "exists"), false},
      {"other developer code", tandril::developer_error(6000, "refused"), true},
      {"wrapped developer code",
       tandril::wrap(tandril::developer_error(1102, "no"), "Failed to add developer device"), false},
      {"auth message", tandril::auth_error(-22406, "expired"), true},
      {"bad bundle", tandril::invalid_bundle("no executable"), false},
      {"first one wins", tandril::wrap(tandril::invalid_bundle("x"), "the session ended"), false},
      {"plain text with Session", vz::Error(Plain::Failed, "The Session ended"), true},
      {"plain text with app IDs", vz::Error(Plain::Failed, "no more App IDs"), true},
      {"plain text, nothing", vz::Error(Plain::Failed, "disk full"), false},
  };
  // EXPECT lets the remaining rows run after a failure, and the name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(vzl::signing_may_retry(c.error), c.retry) << c.name;
}

}  // namespace
}  // namespace phones_test
