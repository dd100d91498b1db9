// Install jobs end to end against the fakes: the simulated phone, the Apple
// sign-in, anisette and developer-services fakes and the package host. A job
// finds the phone, downloads, signs, copies, installs, checks and records.
#include <gtest/gtest.h>

#include <initializer_list>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/install/account.hpp"
#include "app/install/install_job.hpp"
#include "app/installs.hpp"
#include "app/service/job_commands.hpp"
#include "app/settings.hpp"
#include "fake_anisette.hpp"
#include "fake_developer.hpp"
#include "fake_developer_assets.hpp"
#include "fake_grandslam.hpp"
#include "fake_shell.hpp"
#include "fixtures.hpp"
#include "ipa_host.hpp"
#include "phones/phones_world.hpp"
#include "sealtide/profile.hpp"
#include "service/velto_world.hpp"
#include "shared_storage.hpp"
#include "support/plist_shapes.hpp"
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

// The fake account's team. The install adds it to an app's id, so com.example.demo becomes
// com.example.demo.TEAM123456 on the phone, and the developer fakes file certificates and App IDs
// under it.
constexpr const char* kTeam = "TEAM123456";

// The defaults describe an app that installs, so a test names just the fields it changes. The
// designated initializers used for that must follow the order of declaration here.
struct AppSpec {
  std::string id = "com.example.demo";
  // Serves as the folder name, the executable and CFBundleName at once, which is why the staged
  // app is PublicStaging/Demo.app unless a test changes it.
  std::string name = "Demo";
  std::string build = "7";
  // An empty value leaves MinimumOSVersion out of the Info.plist.
  std::optional<std::string> minimum_os = std::string("15.0");
  // Nested app extensions (folder under the app, id).
  std::vector<std::pair<std::string, std::string>> extensions;
  // Files (path, content) and links (path, target) of the app besides.
  std::vector<std::pair<std::string, std::string>> files, links;
};

// A package with one app: an arm64 executable, a resource and its extensions.
std::string make_ipa(const fs::path& dir, const AppSpec& spec) {
  // The source folder is named after the id, and what an earlier call wrote there stays and is
  // packed again. Different shapes in one test therefore need different ids, and a spec with links
  // can be built once per id, because create_symlink throws when the link exists.
  fs::path root = dir / ("ipa-src-" + spec.id);
  fs::path app = root / (spec.name + ".app");
  vz::PlistDict d;
  d.set("CFBundleIdentifier", spec.id);
  d.set("CFBundleExecutable", spec.name);
  d.set("CFBundleName", spec.name);
  d.set("CFBundleVersion", spec.build);
  if (spec.minimum_os) d.set("MinimumOSVersion", *spec.minimum_os);
  sealtide_test::write_bytes(app / "Info.plist", vz::plist_to_xml(vz::Plist(std::move(d))).value());
  sealtide_test::write_bytes(app / spec.name, sealtide_test::macho_fixture(sealtide_test::MachoKind::Exe64));
  sealtide_test::write_bytes(app / "Assets" / "picture.png", std::string(5000, 'p'));
  for (const auto& [folder, id] : spec.extensions) {
    vz::PlistDict e;
    e.set("CFBundleIdentifier", id);
    e.set("CFBundleExecutable", "Ext");
    e.set("CFBundleName", "Ext");
    sealtide_test::write_bytes(app / folder / "Info.plist", vz::plist_to_xml(vz::Plist(std::move(e))).value());
    sealtide_test::write_bytes(app / folder / "Ext", sealtide_test::macho_fixture(sealtide_test::MachoKind::Exe64));
  }
  // Written after the generated files, so an entry with the same path replaces one of them. Tests
  // use this to supply a whole Info.plist of their own, for the app or for an extension.
  for (const auto& [path, content] : spec.files) sealtide_test::write_bytes(app / path, content);
  // The target is stored as written and not checked, so links that dangle or lead out of the app
  // can be made. The folder of the link must exist already: Assets/out.txt works because the
  // picture was written to Assets.
  for (const auto& [path, target] : spec.links) fs::create_symlink(target, app / path);
  fs::path ipa = dir / ("pkg-" + spec.id + ".ipa");
  {
    vz_test::ZipWriter zip(ipa);
    zip.add_tree(root, "Payload/");
    // The archive has to be closed before it is read, as a ZIP file ends with the directory of its
    // entries and is incomplete until that is written.
    zip.close();
  }
  return *vz::read_file(ipa);
}

// Points a real app state at local fakes for sign-in, anisette, developer services and keychain,
// with an account that is already remembered. The usual path is make_ipa, serve, download_request
// and start_install_job, and then wait_for, which turns io_ so that the job can advance. Tests
// bend one fake before the start and read the outcome from the job, the phone and the calls the
// developer fake has logged.
class InstallJob : public PhonesWorld {
 protected:
  // The base goes first, since the rest changes the state_ and uses the io_ that come from it.
  void SetUp() override {
    PhonesWorld::SetUp();
    app_.emplace(vzl::AppHandle{shell_, state_, io_.get_executor()});
    auto& apple = state_->apple;
    apple.grandslam_base = grandslam_.base_url();
    apple.two_factor_base = grandslam_.base_url();
    apple.developer_services_base = dev_.base_url();
    apple.extra_trust_anchors = {fakes::apple::test_ca().ca_pem};
    apple.anisette_servers = {anisette_.base_url()};
    // The account's secrets go to the in-memory keychain, so a run neither reads nor changes the
    // keychain of the computer.
    apple.storage = [this](const std::string& service) { return keychain_.storage(service); };
    fs::create_directories(state_->data_dir);
    // No second factor is set, so a job can sign in with nobody there to type a code.
    grandslam_.account().second_factor = "";
    std::string email = grandslam_.account().email;
    std::string password = grandslam_.account().password;
    ASSERT_TRUE(vzl::Settings::change(state_->data_dir, [&](vzl::Settings& s) { s.rememberedEmail = email; }));
    // Answers for the remembered address alone. The setting and this loader have to agree: a test
    // that clears rememberedEmail has signed the account out as far as a job can tell.
    state_->load_saved_password = [email, password](const std::string& e) -> std::optional<std::string> {
      if (e == email) return password;
      return std::nullopt;
    };
    vzl::InstallOptions options;
    options.download.extra_anchors = {fakes::apple::test_ca().ca_pem};
    // start_install_job takes just the state and the request, so the anchor for the package host
    // reaches the jobs through these options.
    vzl::use_install_jobs(*app_, options);
  }

  // Serves `body` at every path of a new package host.
  std::string serve(std::string body) {
    // The handler keeps its own copy of the body, and hosts_ keeps the host running, because the
    // job downloads after serve has returned.
    hosts_.push_back(std::make_unique<IpaHost>([body](const std::string&) { return Plan{.body = body}; }));
    return hosts_.back()->base_url() + "/builds/app.ipa?sig=secret";
  }

  // The source is what the job fetches from; the case of a saved package below overrides just
  // that. The address ends up whole, query included, in the install record.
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
    // Bounds the wait, so a job that hangs becomes an exception and not a test that runs on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    // An io context that has run out of work stays stopped, and run_one_for would return at once.
    // Restarting it lets a second job in the same test run.
    io_.restart();
    while (true) {
      auto job = vzl::job_by_id(*state_, id);
      if (!job) throw std::runtime_error("the job is gone");
      // finishedAt is set for failed jobs as well as for done ones, so the caller has to check the
      // state itself.
      if (job->finishedAt) return *job;
      // The wait is cut at 50 ms, so the job and the deadline are looked at again even when no
      // handler is ready.
      io_.run_one_for(std::chrono::milliseconds(50));
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the job did not end");
    }
  }

  // Counts over the whole test, since the log is not cleared between jobs. Tests with several
  // cases therefore expect 0 throughout or compare with a count taken before.
  size_t calls(const std::string& action) {
    auto all = dev_.calls();
    return size_t(std::count_if(all.begin(), all.end(), [&](const auto& c) { return c.action == action; }));
  }

  // Puts the account at its certificate limit with live certificates of this
  // machine name that hold another key: signing would revoke them.
  void fill_certificate_limit(std::initializer_list<const char*> serials) {
    vz::UtcTime now = vz::utc_now();
    assets_.with_assets([&](fakes::apple::FakeDeveloperAssets::Assets& a) {
      for (const char* serial : serials) {
        fakes::apple::FakeDeveloperAssets::Certificate c;
        c.certificate_id = std::string("C") + serial;
        c.serial_number = serial;
        c.machine_id = "MID";
        c.machine_name = "Velto Zozevadir";
        c.der = sealtide_test::test_ca().leaf_der;
        // A day ahead, so the certificate still counts as live while the test runs.
        c.expiration = now + std::chrono::hours(24);
        a.certificates[kTeam].push_back(c);
      }
      return 0;
    });
  }

  vz::platform::testing::FakeShell shell_;
  // Optional because the handle is built in SetUp, from the shell, the state and the executor.
  std::optional<vzl::AppHandle> app_;
  fakes::apple::FakeGrandSlam grandslam_;
  fakes::apple::FakeAnisetteServer anisette_;
  fakes::apple::FakeDeveloperServices dev_;
  // Built on dev_, so it must be declared after it: members are initialised in the order of
  // declaration.
  fakes::apple::FakeDeveloperAssets assets_{dev_};
  app_test::MemoryKeychain keychain_;
  // Held by pointer, so a host stays in place when the vector grows, and the addresses handed out
  // earlier go on working.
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
  // The check asks for more than six days and not for an exact time, so it does not depend on how
  // long the run took.
  EXPECT_GT(*job.expiresAt, vz::utc_now() + std::chrono::hours(24 * 6));

  // The phone has the app, signed for the team.
  std::string signed_id = std::string("com.example.demo.") + kTeam;
  EXPECT_TRUE(sim.services->installed_apps().contains(signed_id));
  // What is verified from here on is read from the phone's staging folder and not from the work
  // folder, so the copy is covered along with the signature.
  fs::path staged = sim.services->afc_root() / "PublicStaging" / "Demo.app";
  sealtide_test::ExpectedSignature expected;
  expected.identifier = signed_id;
  expected.team_id = kTeam;
  auto profile = sealtide::parse_provisioning_profile(sealtide_test::read_bytes(staged / "embedded.mobileprovision"));
  ASSERT_TRUE(profile);
  // The signature has to claim just what the embedded profile grants, so the expected entitlements
  // are taken from that profile.
  expected.entitlements = profile->entitlements;
  expected.info_plist = sealtide_test::read_bytes(staged / "Info.plist");
  expected.code_resources = sealtide_test::read_bytes(staged / "_CodeSignature" / "CodeResources");
  expected.trust_root_pem = fakes::apple::FakeDeveloperAssets::ca_pem();
  auto report = sealtide_test::verify_signed_macho(sealtide_test::read_bytes(staged / "Demo"), expected);
  EXPECT_TRUE(report.ok()) << report.text();

  // The record, the kept package and no work folder or download left behind.
  auto records = state_->install_records.copy();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].bundleId, "com.example.demo");
  EXPECT_EQ(records[0].signedBundleId, signed_id);
  EXPECT_EQ(records[0].appName, "Demo App");
  EXPECT_EQ(records[0].udid, sim.udid());
  EXPECT_EQ(records[0].deviceName, "Test iPhone");
  EXPECT_EQ(records[0].ipaUrl, url);
  // The kept package is named after the app's own id, without the team; the signed id is a
  // separate field of the record.
  EXPECT_EQ(fs::path(records[0].ipaPath), state_->data_dir / "ipas" / "com.example.demo.ipa");
  EXPECT_TRUE(fs::is_regular_file(records[0].ipaPath));
  EXPECT_FALSE(fs::exists(state_->data_dir / "ipas" / ("download-" + id + ".ipa")));
  EXPECT_FALSE(fs::exists(state_->data_dir / "work" / id));
  // The list in memory and the one read back from disk must agree, or a restart would show other
  // installs.
  EXPECT_EQ(vzl::load_install_records(state_->data_dir), records);
  EXPECT_EQ(vzl::sign_in_status(*state_).state, "signedIn");
  EXPECT_EQ(calls("listTeams"), 1u) << "the team list is asked for once per job";
  // Each list once, and again only after the job changed it; the App IDs
  // also right before they are registered.
  EXPECT_EQ(calls("listAppIds"), 3u) << "once ahead, again right before registering, once after the App ID was added";
  EXPECT_EQ(calls("listDevices"), 1u);
  EXPECT_EQ(calls("listApplicationGroups"), 1u);
  EXPECT_EQ(calls("listAllDevelopmentCerts"), 2u) << "once ahead, once after the certificate request";
  // The calls counted by name above make 1 + 3 + 1 + 1 + 2 = 8, so 7 are left for the other
  // actions. A change that adds a request anywhere in the job fails here even if those lists stay
  // as they are.
  EXPECT_EQ(dev_.calls().size(), 15u);
}

TEST_F(InstallJob, WhatIsSealedIsWhatReachesThePhone) {
  // A link to a file of the app reaches the phone as that file, sealed under
  // its own path, so the phone (which checks the seal) takes the app.
  auto& sim = add_phone({.udid = "00008110-000A1C2E3E90802E"});
  AppSpec linked;
  linked.files = {{"file with space.txt", "spaced"}};
  linked.links = {{"alias.txt", "file with space.txt"}};
  std::string id = vzl::start_install_job(state_, download_request(serve(make_ipa(dir_.path, linked)), sim.udid()));
  auto job = wait_for(id);
  ASSERT_EQ(job.state, vzl::JobState::Done) << job.message;
  fs::path staged = sim.services->afc_root() / "PublicStaging" / "Demo.app";
  // symlink_status does not follow links. is_regular_file on the path alone would also accept a
  // link to a file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staged / "alias.txt")));
  EXPECT_EQ(sealtide_test::read_bytes(staged / "alias.txt"), "spaced");
  EXPECT_TRUE(sim.services->installed_apps().contains(std::string("com.example.demo.") + kTeam));

  // A link to a folder could reach the phone only as a folder that no seal
  // lists: the app is refused before anything is signed or sent.
  auto& other = add_phone({.udid = "00008110-000A1C2E3E90803E"});
  AppSpec folder;
  folder.id = "com.example.folder";
  folder.files = {{"Data/level.bin", "level"}};
  folder.links = {{"DataLink", "Data"}};
  std::string id2 = vzl::start_install_job(state_, download_request(serve(make_ipa(dir_.path, folder)), other.udid()));
  auto refused = wait_for(id2);
  ASSERT_EQ(refused.state, vzl::JobState::Failed) << refused.message;
  EXPECT_EQ(refused.message, "The app from Velto is incomplete, so build it again in Velto and press Install on iPhone.");
  // Both apps are called Demo.app, and the first is already staged on the first phone. The refused
  // one is sent to a second phone, where a folder of that name could come only from this job.
  EXPECT_FALSE(fs::exists(other.services->afc_root() / "PublicStaging" / "Demo.app"));
  EXPECT_TRUE(other.services->installed_apps().empty());
}

TEST_F(InstallJob, AnAppWithAnExtensionAndAFrameworkInstallsWithTheEntitlementsItsProfilesGrant) {
  // The phone takes each bundle's code only with its team, its signature
  // naming both code directories, and entitlements (the app group among
  // them) that its own profile grants.
  auto& sim = add_phone({.udid = "00008110-000A1C2E3E90804E"});
  AppSpec spec;
  spec.extensions = {{"PlugIns/Share.appex", "com.example.demo.share"}};
  vz::PlistDict kit;
  kit.set("CFBundleIdentifier", "com.example.kit");
  kit.set("CFBundleExecutable", "Kit");
  // The framework goes in through `files` because `extensions` would give it an executable, while
  // a framework's code is a dynamic library.
  spec.files = {{"Frameworks/Kit.framework/Info.plist", vz::plist_to_xml(vz::Plist(kit)).value()},
                {"Frameworks/Kit.framework/Kit", sealtide_test::macho_fixture(sealtide_test::MachoKind::Dylib64)}};
  auto job = wait_for(vzl::start_install_job(state_, download_request(serve(make_ipa(dir_.path, spec)), sim.udid())));
  ASSERT_EQ(job.state, vzl::JobState::Done) << job.message;
  EXPECT_TRUE(sim.services->installed_apps().contains(std::string("com.example.demo.") + kTeam));
  fs::path staged = sim.services->afc_root() / "PublicStaging" / "Demo.app";
  // The extension carries a profile of its own, and this is the one read here, not the app's.
  auto extension = sealtide::parse_provisioning_profile(
      sealtide_test::read_bytes(staged / "PlugIns/Share.appex/embedded.mobileprovision"));
  ASSERT_TRUE(extension);
  const vz::Plist* groups = extension->entitlements.find("com.apple.security.application-groups");
  ASSERT_TRUE(groups && groups->as_array());
  // The group is named after the app and not after the extension, whose id ends in ".share": both
  // get group.com.example.demo.TEAM123456 and so can share data.
  EXPECT_EQ(*groups->as_array(), vz::PlistArray{std::string("group.com.example.demo.") + kTeam});
}

// ---- the queue and the failures on the way ----

TEST_F(InstallJob, AJobWaitsForTheInstallLockBeforeLookingForItsPhone) {
  auto& sim = add_phone({.udid = "00008110-000B1C2E3E90801E"});
  // The test takes the lock itself and plays the install that is still running. It has to hold it
  // before the job gets its first turn.
  run_void(state_->install_lock.lock());
  std::string url = serve(make_ipa(dir_.path, {}));
  std::string id = vzl::start_install_job(state_, download_request(url, sim.udid()));
  // Counted before io_ turns for the job, so requests made while the phone was set up are not laid
  // to the job.
  int before = phone_requests(sim, "GetValue");
  io_.restart();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop also ends at the deadline, so it proves nothing by itself; the checks after it tell
  // whether the message was reached.
  while (vzl::job_by_id(*state_, id)->message != "Waiting for the previous install to finish" &&
         std::chrono::steady_clock::now() < deadline)
    io_.run_one_for(std::chrono::milliseconds(50));
  io_.run_for(std::chrono::milliseconds(300));  // and it stays there
  auto waiting = *vzl::job_by_id(*state_, id);
  EXPECT_EQ(waiting.message, "Waiting for the previous install to finish");
  EXPECT_EQ(waiting.state, vzl::JobState::Connecting);
  EXPECT_FALSE(waiting.finishedAt);
  // An unchanged count shows that the waiting job has read nothing from the phone. Its details are
  // asked for once the lock is free, not before.
  EXPECT_EQ(phone_requests(sim, "GetValue"), before);
  state_->install_lock.unlock();
  auto job = wait_for(id);
  EXPECT_EQ(job.state, vzl::JobState::Done) << job.message;
}

TEST_F(InstallJob, EachStepFailsWithItsSentenceAndCodeAndLeavesNoFilesBehind) {
  auto& sim = add_phone({.udid = "00008110-000C1C2E3E90801E"});
  struct Case {
    const char* name;
    // May replace the whole request, as most cases do with with_package, and may change the phone
    // or the settings on the way.
    std::function<void(vzl::InstallRequest&)> prepare;
    std::string sentence;
    const char* code;
  };
  auto with_package = [&](AppSpec spec) {
    std::string url = serve(make_ipa(dir_.path, spec));
    return download_request(url, sim.udid());
  };
  const std::string down = "https://127.0.0.1:1/none.ipa";
  // The cases share one phone and one state, and their changes stay. "not signed in" first puts
  // back the free space that "phone full" took away, and the account is still signed out for
  // "saved package gone". That last sentence therefore also shows that a missing package is
  // noticed before a missing sign-in.
  std::vector<Case> cases = {
      {"app needs a newer iOS",
       [&](vzl::InstallRequest& r) { r = with_package({.id = "com.example.new", .minimum_os = "99.0"}); },
       "This app needs a newer iPhone update, so update your iPhone and try again.", "iosTooOld"},
      {"phone full",
       [&](vzl::InstallRequest& r) {
         sim.phone->domain("com.apple.disk_usage").set("AmountDataAvailable", int64_t{1024});
         r = with_package({.id = "com.example.full"});
       },
       "Your iPhone is too full for this app, so free up some space on it and try again.", "phoneFull"},
      {"not signed in",
       [&](vzl::InstallRequest& r) {
         // 64 GiB. The value is widened before the shift, because 64 << 30 does not fit a 32-bit
         // int.
         sim.phone->domain("com.apple.disk_usage").set("AmountDataAvailable", int64_t{64} << 30);
         // A failed ASSERT inside a lambda leaves just the lambda, so the loop would go on with
         // the case and report it there as well.
         ASSERT_TRUE(vzl::Settings::change(state_->data_dir, [](vzl::Settings& s) { s.rememberedEmail.reset(); }));
         r = with_package({.id = "com.example.nosignin"});
       },
       "Sign in with your Apple ID in Velto Zozevadir first.", "appleSignedOut"},
      {"saved package gone",
       [&](vzl::InstallRequest& r) {
         r = download_request("", sim.udid());
         r.source.from = vzl::IpaSource::Saved{state_->data_dir / "ipas" / "com.example.gone.ipa"};
       },
       "Zozevadir no longer has a copy of this app, so press Install on iPhone in Velto again.", "unknown"},
  };
  for (auto& c : cases) {
    vzl::InstallRequest request;
    c.prepare(request);
    std::string id = vzl::start_install_job(state_, request);
    auto job = wait_for(id);
    EXPECT_EQ(job.state, vzl::JobState::Failed) << c.name;
    EXPECT_EQ(job.message, c.sentence) << c.name;
    EXPECT_STREQ(job.code, c.code) << c.name;
    // The phone is known even for a failed job, since it is found before the step that fails.
    EXPECT_EQ(job.deviceUdid, sim.udid()) << c.name;
    EXPECT_FALSE(fs::exists(state_->data_dir / "ipas" / ("download-" + id + ".ipa"))) << c.name;
    EXPECT_FALSE(fs::exists(state_->data_dir / "work" / id)) << c.name;
  }
  EXPECT_TRUE(state_->install_records.copy().empty());
}

TEST_F(InstallJob, ADownloadThatFailsTwiceEndsTheJobAfterOneMoreTry) {
  auto& sim = add_phone({.udid = "00008110-000D1C2E3E90801E"});
  hosts_.push_back(std::make_unique<IpaHost>([](const std::string&) { return Plan{.status = 503, .reason = "Busy"}; }));
  std::string url = hosts_.back()->base_url() + "/app.ipa";
  std::string id = vzl::start_install_job(state_, download_request(url, sim.udid()));
  auto job = wait_for(id);
  EXPECT_EQ(job.state, vzl::JobState::Failed);
  EXPECT_EQ(job.message, vzl::sentence(vzl::Sentence::DownloadFailed));
  // One first try and one more. The count comes from the host, so it shows requests that were
  // really made.
  EXPECT_EQ(hosts_.back()->seen().size(), 2u);
  EXPECT_FALSE(fs::exists(state_->data_dir / "ipas" / ("download-" + id + ".ipa")));
}

TEST_F(InstallJob, SigningRetriesWithAFreshSignInUnlessAppleSaysItWillNotHelp) {
  auto& sim = add_phone({.udid = "00008110-000E1C2E3E90801E"});
  std::string url = serve(make_ipa(dir_.path, {}));
  // Queues one refusal for the next addDevice call. Later calls get the usual answer again, which
  // is what lets a second attempt succeed.
  auto refuse_device = [&](int64_t code) {
    dev_.queue_action("addDevice", fakes::apple::FakeDeveloperServices::plist_response(
                                       fakes::apple::FakeDeveloperServices::error_reply(code, "refused")));
  };
  // Apple's certificate limit: no second attempt.
  refuse_device(7460);
  auto first = wait_for(vzl::start_install_job(state_, download_request(url, sim.udid())));
  EXPECT_EQ(first.state, vzl::JobState::Failed);
  // One sign-in for the job and none for a retry: had the limit been met with another attempt, a
  // fresh sign-in would make this 2.
  EXPECT_EQ(grandslam_.stats().inits, 1);
  // Any other refusal: a fresh sign-in, and the second attempt signs.
  refuse_device(6001);
  auto second = wait_for(vzl::start_install_job(state_, download_request(url, sim.udid())));
  EXPECT_EQ(second.state, vzl::JobState::Done) << second.message;
  // The second job's first attempt uses the sign-in it already has and adds nothing to the count.
  // The step from 1 to 2 is the fresh sign-in before its second attempt.
  EXPECT_EQ(grandslam_.stats().inits, 2);
}

TEST_F(InstallJob, AFreeTeamWithTooFewAppIdsLeftStopsBeforeSigning) {
  auto& sim = add_phone({.udid = "00008110-000F1C2E3E90801E"});
  dev_.with_state([](auto& st) { st.max_app_ids = 1; });
  AppSpec spec;
  // The app and its extension need an App ID each, two in all, against the limit of one set above.
  spec.extensions = {{"PlugIns/Share.appex", "com.example.demo.share"}};
  std::string url = serve(make_ipa(dir_.path, spec));
  auto job = wait_for(vzl::start_install_job(state_, download_request(url, sim.udid())));
  EXPECT_EQ(job.state, vzl::JobState::Failed);
  EXPECT_STREQ(job.code, "freeAppIdLimit");
  EXPECT_EQ(job.message, vzl::app_id_limit_message(std::nullopt));
  EXPECT_TRUE(sim.services->installed_apps().empty());
}

TEST_F(InstallJob, TooFewAppIdsStopTheJobBeforeAnythingIsRevokedOrRegistered) {
  auto& sim = add_phone({.udid = "00008110-00111C2E3E90801E"});
  // One App ID left for an app with a watch app, and the account at its
  // certificate limit with two certificates of this machine name that hold
  // another key: signing would revoke them.
  dev_.with_state([](auto& st) { st.max_app_ids = 1; });
  fill_certificate_limit({"0A", "0B"});
  AppSpec spec;
  spec.extensions = {{"Watch/Face.app", "com.example.demo.watchkitapp"}};
  std::string url = serve(make_ipa(dir_.path, spec));
  struct Case {
    const char* what;
    bool look_ahead_fails;
    std::string sentence;
  } cases[] = {
      {"the look-ahead counts the watch app", false, vzl::app_id_limit_message(std::nullopt)},
      {"the Sign step checks on every attempt", true, vzl::sentence(vzl::Sentence::FreeAppIdLimit)},
  };
  for (const Case& c : cases) {
    // The queued error is used up by the first list request, the look-ahead, so the job goes on
    // without its answer. The check in the Sign step then has to stop it, which the different
    // sentence shows.
    if (c.look_ahead_fails)
      dev_.queue_action("listAppIds", fakes::apple::FakeDeveloperServices::plist_response(
                                          fakes::apple::FakeDeveloperServices::error_reply(5000, "busy")));
    auto job = wait_for(vzl::start_install_job(state_, download_request(url, sim.udid())));
    EXPECT_EQ(job.state, vzl::JobState::Failed) << c.what;
    EXPECT_STREQ(job.code, "freeAppIdLimit") << c.what;
    EXPECT_EQ(job.message, c.sentence) << c.what;
    // The counts run over both cases, so a 0 in the second also holds for the first. The
    // revocation is the costliest of these, because it would take working certificates from the
    // account.
    for (const char* action : {"revokeDevelopmentCert", "submitDevelopmentCSR", "addDevice", "addAppId"})
      EXPECT_EQ(calls(action), 0u) << c.what << ": " << action;
  }
  EXPECT_TRUE(sim.services->installed_apps().empty());
}

TEST_F(InstallJob, AnAppOfAShapeSigningRefusesChangesNothingAtApple) {
  auto& sim = add_phone({.udid = "00008110-00121C2E3E90801E"});
  fill_certificate_limit({"0C", "0D"});
  struct Case {
    const char* what;
    AppSpec spec;
  };
  AppSpec deep{.id = "com.example.deep"};
  std::string level;
  // Runs from 0 to 16, which makes 17 bundles, each inside the one before. The path grows by
  // "Frameworks/F/" in each round: the third Info.plist is at
  // Frameworks/F/Frameworks/F/Frameworks/F/Info.plist.
  for (int i = 0; i <= 16; ++i) {
    level += "Frameworks/F/";
    vz::PlistDict d;
    d.set("CFBundleIdentifier", "com.example.f" + std::to_string(i));
    d.set("CFBundleExecutable", "F");
    deep.files.emplace_back(level + "Info.plist", vz::plist_to_xml(vz::Plist(std::move(d))).value());
  }
  Case cases[] = {
      {"bundles nested deeper than any app", deep},
      {"a link to a folder", {.id = "com.example.folderlink", .files = {{"Data/level.bin", "level"}},
                              .links = {{"DataLink", "Data"}}}},
      {"a link out of the app", {.id = "com.example.outlink", .links = {{"Assets/out.txt", "../../../outside.txt"}}}},
      {"a dangling link", {.id = "com.example.dangling", .links = {{"gone.txt", "missing.txt"}}}},
      {"a linked PlugIns folder", {.id = "com.example.linkedplugins", .files = {{"Other/Share.appex/Info.plist", "x"}},
                                   .links = {{"PlugIns", "Other"}}}},
  };
  for (const Case& c : cases) {
    // Has to exist before the job runs, since it is what collects the lines. The warning sought
    // below ties the failure to the shape of the app, as other causes end in the same sentence.
    vz::log::ScopedCapture logs;
    auto job = wait_for(vzl::start_install_job(state_, download_request(serve(make_ipa(dir_.path, c.spec)), sim.udid())));
    EXPECT_EQ(job.state, vzl::JobState::Failed) << c.what;
    EXPECT_EQ(job.message, vzl::sentence(vzl::Sentence::IncompleteApp)) << c.what;
    EXPECT_TRUE(logs.contains(vz::log::Level::Warn, "velto_zozevadir_lib::install", "the app cannot be signed as it is"))
        << c.what;
    for (const char* action : {"addDevice", "submitDevelopmentCSR", "revokeDevelopmentCert", "addAppId", "updateAppId",
                               "addApplicationGroup", "assignApplicationGroupToAppId"})
      EXPECT_EQ(calls(action), 0u) << c.what << ": " << action;
    // JSON requests are kept apart from the actions that calls counts, so they need a check of
    // their own.
    EXPECT_TRUE(dev_.json_requests().empty()) << c.what;
  }
  EXPECT_TRUE(sim.services->installed_apps().empty());
  // Both certificates put there at the start are still present, so the account is at its limit
  // just as before.
  EXPECT_EQ(assets_.with_assets([](fakes::apple::FakeDeveloperAssets::Assets& a) { return a.certificates[kTeam].size(); }),
            2u);
}

// An app whose Info.plist (or an extension's) could not take what the
// capabilities step writes into it, 7 MB of compact XML that its indentation
// takes past 8 MiB, fails before anything reaches Apple: the account keeps
// every App ID, capability and device it had.
TEST_F(InstallJob, AnInfoPlistThatCannotTakeTheCapabilitiesChangesNothingAtApple) {
  auto& sim = add_phone({.udid = "00008110-00131C2E3E90801E"});
  struct Case {
    const char* what;
    AppSpec spec;
  };
  // An Info.plist in compact XML, asking for HOMEKIT or not, with `padding` values.
  auto compact = [](const std::string& id, const std::string& exe, bool asks, int padding) {
    std::string xml = "<plist><dict><key>CFBundleIdentifier</key><string>" + id +
                      "</string><key>CFBundleExecutable</key><string>" + exe + "</string><key>CFBundleName</key><string>" +
                      exe + "</string><key>CFBundleVersion</key><string>7</string>" +
                      "<key>MinimumOSVersion</key><string>15.0</string>";
    if (asks) xml += "<key>VeltoCapabilities</key><array><string>HOMEKIT</string></array>";
    xml += "<key>Padding</key><array>";
    // Each value takes 7 bytes, so a million of them make 7,000,000, under the 8,388,608 bytes of
    // 8 MiB. Written on lines of their own, with even 2 bytes each for the line break and the
    // indent, they would take 9,000,000.
    for (int i = 0; i < padding; ++i) xml += "<true/>";
    return xml + "</array></dict></plist>";
  };
  // In the second case the app asks for HOMEKIT and has no padding, while the extension asks for
  // nothing and is padded. The app's own Info.plist can take the change, so the failure comes from
  // the extension's.
  const Case cases[] = {
      {"the app's Info.plist",
       {.id = "com.example.big", .files = {{"Info.plist", compact("com.example.big", "Demo", true, 1'000'000)}}}},
      {"an extension's Info.plist",
       {.id = "com.example.bigext",
        .extensions = {{"PlugIns/Share.appex", "com.example.bigext.share"}},
        .files = {{"Info.plist", compact("com.example.bigext", "Demo", true, 0)},
                  {"PlugIns/Share.appex/Info.plist", compact("com.example.bigext.share", "Ext", false, 1'000'000)}}}},
  };
  for (const Case& c : cases) {
    // Taken anew for each case and compared after the job, so an App ID that was used up would
    // show even if its entry were gone again.
    const int64_t left = dev_.with_state([](auto& st) { return st.available_app_ids(vz::utc_now()); });
    vz::log::ScopedCapture logs;
    auto job = wait_for(vzl::start_install_job(state_, download_request(serve(make_ipa(dir_.path, c.spec)), sim.udid())));
    EXPECT_EQ(job.state, vzl::JobState::Failed) << c.what;
    EXPECT_EQ(job.message, vzl::sentence(vzl::Sentence::IncompleteApp)) << c.what;
    EXPECT_TRUE(logs.contains(vz::log::Level::Warn, "velto_zozevadir_lib::capabilities",
                              "capabilities: Info.plist not written"))
        << c.what;
    for (const char* action : {"addDevice", "addAppId", "updateAppId", "submitDevelopmentCSR", "revokeDevelopmentCert"})
      EXPECT_EQ(calls(action), 0u) << c.what << ": " << action;
    EXPECT_TRUE(dev_.json_requests().empty()) << c.what;
    EXPECT_EQ(dev_.with_state([](auto& st) { return st.available_app_ids(vz::utc_now()); }), left) << c.what;
    EXPECT_TRUE(dev_.with_state([](auto& st) { return st.app_ids[kTeam].empty(); })) << c.what;
  }
  EXPECT_TRUE(sim.services->installed_apps().empty());
}

// An Info.plist holding U+0000 is not an app in either form: XML cannot
// hold it, and the iPhone answers whether the app is there in XML as a
// rule. The job fails before anything reaches Apple, with the same sentence
// and log lines for the binary form as for the XML one, but for the one
// that says why.
TEST_F(InstallJob, AnInfoPlistHoldingUPlus0000IsNotAnAppInEitherForm) {
  auto& sim = add_phone({.udid = "00008110-00151C2E3E90801E"});
  // Built by count, because a string made from the literal "\0" would end at that character and be
  // empty.
  const std::string nul(1, '\0');
  auto info = [](const std::string& id, std::vector<std::pair<std::string, std::string>> more) {
    vz::PlistDict d;
    d.set("CFBundleIdentifier", id);
    d.set("CFBundleExecutable", "Demo");
    d.set("CFBundleName", "Demo");
    d.set("CFBundleVersion", "7");
    for (auto& [k, v] : more) d.set(k, v);
    return d;
  };
  // `bytes` is the whole Info.plist of the case and `why` the end of the log line that gives the
  // reason. The XML case is refused by the parser; the binary ones parse, and are refused for the
  // character found in a value, a key or the display name.
  struct Case {
    const char* what;
    std::string id, bytes;
    const char* why;
  } cases[] = {
      {"XML naming it", "com.example.xmlnul",
       "<plist><dict><key>CFBundleIdentifier</key><string>com.example.xmlnul</string>"
       "<key>CFBundleExecutable</key><string>Demo</string><key>Note</key><string>a&#0;b</string></dict></plist>",
       "Info.plist: not a property list"},
      {"a binary value", "com.example.valuenul",
       vz::plist_to_binary(vz::Plist(info("com.example.valuenul", {{"Note", "a" + nul + "b"}}))),
       "Info.plist: holds U+0000, which XML cannot hold"},
      {"a binary key", "com.example.keynul",
       vz::plist_to_binary(vz::Plist(info("com.example.keynul", {{"No" + nul + "te", "ab"}}))),
       "Info.plist: holds U+0000, which XML cannot hold"},
      {"the binary display name", "com.example.namenul",
       vz::plist_to_binary(vz::Plist(info("com.example.namenul", {{"CFBundleDisplayName", "De" + nul + "mo"}}))),
       "Info.plist: holds U+0000, which XML cannot hold"},
  };
  // Filled by the first case, the XML one, and compared with in the binary ones. The XML case has
  // to stay first for that.
  std::optional<std::vector<std::string>> as_xml;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppSpec spec{.id = c.id, .files = {{"Info.plist", c.bytes}}};
    vz::log::ScopedCapture logs;
    auto job = wait_for(vzl::start_install_job(state_, download_request(serve(make_ipa(dir_.path, spec)), sim.udid())));
    EXPECT_EQ(job.state, vzl::JobState::Failed);
    EXPECT_EQ(job.message, vzl::kNotAnApp);
    std::vector<std::string> told, why;
    // Sorts the log in two. Lines that begin with "the package " give the reason and may differ
    // between cases; of the rest, warnings and the lines of the install target must be the same
    // for each form.
    for (const auto& e : logs.events()) {
      if (e.message.starts_with("the package ")) why.push_back(e.message);
      else if (e.level >= vz::log::Level::Warn || e.target == "velto_zozevadir_lib::install") told.push_back(e.message);
    }
    if (!as_xml) as_xml = told;
    EXPECT_EQ(told, *as_xml);
    // The reason names the download and so carries the job's id. It could not be part of the
    // comparison above, where the lines of different jobs must match.
    EXPECT_EQ(why, std::vector<std::string>{"the package download-" + job.id + ".ipa is not an app: " + c.why});
    for (const char* action : {"addDevice", "addAppId", "updateAppId", "submitDevelopmentCSR"})
      EXPECT_EQ(calls(action), 0u) << action;
    EXPECT_TRUE(dev_.json_requests().empty());
  }
  EXPECT_TRUE(sim.services->installed_apps().empty());
}

// Apple's answer to a capability request goes into the Info.plist whatever
// its length, cut to a bounded reason: an Info.plist that could not take the
// longest outcome fails before anything reaches Apple, and one that could
// takes any answer. Apple answers HOMEKIT with a 500 and a 5,000-character
// detail; the Info.plist leaves `room` bytes under 8 MiB once it holds "on".
TEST_F(InstallJob, EveryCapabilityOutcomeFitsWhereTheCheckPassed) {
  auto& sim = add_phone({.udid = "00008110-00141C2E3E90801E"});
  const std::string detail(5000, 'x');
  // The padding is one long text of plain letters, each a single byte in XML, so adding n letters
  // makes the file exactly n bytes longer.
  auto info_with = [](const std::string& id, size_t padding) {
    vz::PlistDict d;
    d.set("CFBundleIdentifier", id);
    d.set("CFBundleExecutable", "Demo");
    d.set("CFBundleName", "Demo");
    d.set("CFBundleVersion", "7");
    d.set("MinimumOSVersion", "15.0");
    d.set("VeltoCapabilities", vz::PlistArray{vz::Plist("HOMEKIT")});
    d.set("Padding", std::string(padding, 'p'));
    return d;
  };
  // The Info.plist, in XML, that is `room` bytes short of 8 MiB once the
  // capabilities step has written "on" into it.
  auto leaving = [&](const std::string& id, size_t room) {
    // Writes what the capabilities step would add, the app group and a report of "on", and
    // measures the result. The keys and the form of the group must follow that step, or the room
    // worked out from them is wrong.
    auto written = [&](vz::PlistDict d) {
      d.set("VeltoAppGroup", "group." + id + "." + kTeam);
      vz::PlistDict report;
      report.set("HOMEKIT", "on");
      d.set("VeltoCapabilityReport", std::move(report));
      return vz::plist_to_xml(vz::Plist(std::move(d))).value().size();
    };
    // With a room of 2000 the written file is to have 8,388,608 - 2000 = 8,386,608 bytes. Its size
    // without padding is taken off that, and what is left is the number of letters to add.
    const size_t padding = vzl::kMaxInfoPlistSize - room - written(info_with(id, 0));
    EXPECT_EQ(written(info_with(id, padding)), vzl::kMaxInfoPlistSize - room);
    return vz::plist_to_xml(vz::Plist(info_with(id, padding))).value();
  };
  struct Case {
    const char* what;
    std::string id;
    // Bytes left under the limit with "on" written. The answer used here would fit in 500 as well,
    // since its 205 characters replace 2. The case still has to fail, because the check allows for
    // the longest outcome before it knows the answer.
    size_t room;
    bool fits;
  } cases[] = {
      {"room for \"on\" alone", "com.example.roomless", 500, false},
      {"room for the longest outcome", "com.example.roomy", 2000, true},
  };
  // The refused case has to run first: it expects no calls at all, and the one that installs
  // registers a device and an App ID.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Works out the id the fake will give to the next App ID, so that the 500 is queued on the
    // path the capability request will use. It has to be read right before the job, as each
    // registration moves the number on.
    const std::string app_id_id =
        fmt::format("FAKEAID{:03}", dev_.with_state([](auto& st) { return st.next_id; }));
    dev_.queue_path("/services/v1/bundleIds/" + app_id_id,
                    fakes::apple::FakeResponse{500, {{"Content-Type", "application/json"}},
                                               R"({"errors":[{"detail":")" + detail + R"("}]})"});
    AppSpec spec{.id = c.id, .files = {{"Info.plist", leaving(c.id, c.room)}}};
    vz::log::ScopedCapture logs;
    auto job = wait_for(vzl::start_install_job(state_, download_request(serve(make_ipa(dir_.path, spec)), sim.udid())));
    const std::string signed_id = c.id + "." + kTeam;
    if (!c.fits) {
      EXPECT_EQ(job.state, vzl::JobState::Failed);
      EXPECT_EQ(job.message, vzl::sentence(vzl::Sentence::IncompleteApp));
      EXPECT_TRUE(logs.contains(vz::log::Level::Warn, "velto_zozevadir_lib::capabilities",
                                "capabilities: Info.plist not written"));
      for (const char* action : {"addDevice", "addAppId", "updateAppId"}) EXPECT_EQ(calls(action), 0u) << action;
      EXPECT_TRUE(dev_.json_requests().empty());
      EXPECT_FALSE(sim.services->installed_apps().contains(signed_id));
      continue;
    }
    ASSERT_EQ(job.state, vzl::JobState::Done) << job.message;
    auto installed = sim.services->installed_apps();
    ASSERT_TRUE(installed.contains(signed_id));
    // Read from the phone's list of installed apps, so it is the report that travelled with the
    // signed app.
    const vz::Plist* report = installed.at(signed_id).find("VeltoCapabilityReport");
    ASSERT_TRUE(report && report->get("HOMEKIT") && report->get("HOMEKIT")->as_string());
    // The status, a colon and the first 200 of the 5,000 characters: 205 in all.
    EXPECT_EQ(*report->get("HOMEKIT")->as_string(), "500: " + detail.substr(0, 200));
  }
}

// The signer writes every Info.plist back in the binary form, and what it
// writes stays within the 8 MiB an Info.plist may take in either mode of
// the capabilities, with the same sentence: a text that form writes in
// UTF-16 past 8 MiB is refused before anything reaches Apple (with the
// capabilities off it was installed), while a list read compactly is
// written as compactly (150 references to one text of 64 KiB were refused
// with the capabilities on and installed as 9.8 MB with them off).
TEST_F(InstallJob, WhatTheSignerWritesBackStaysWithinItsBoundInEitherMode) {
  auto& sim = add_phone({.udid = "00008110-00161C2E3E90801E"});
  auto info = [](const std::string& id, std::vector<std::string> value) {
    return vz_test::dict_with({{"CFBundleIdentifier", id},
                               {"CFBundleExecutable", "Demo"},
                               {"CFBundleName", "Demo"},
                               {"CFBundleVersion", "7"},
                               {"MinimumOSVersion", "15.0"}},
                              "Note", value);
  };
  // Five pairs stand before "Note", so this is the object number of its value. In the second case
  // that value is the array, and the text it refers to 150 times is the next object, hence note +
  // 1.
  const uint64_t note = vz_test::value_number(5);
  const std::string text(65536, 's');
  // The first text is 4,500,000 letters and one character outside ASCII, which puts the whole text
  // in UTF-16: at 2 bytes a unit it takes over 9,000,000 bytes, past the limit of 8,388,608. In
  // the second case, 150 copies of 65,536 bytes would make 9,830,400, but references to one copy
  // stay small.
  struct Case {
    const char* what;
    std::string id, bytes;
    bool installs;
  } cases[] = {
      {"a text written in UTF-16 past 8 MiB", "com.example.wide",
       info("com.example.wide", {vz_test::ascii_object(std::string(4'500'000, 'a') + "\xC3\xA9")}), false},
      {"150 references to one text", "com.example.shared",
       info("com.example.shared", {vz_test::array_of(std::vector<uint64_t>(150, note + 1), 4), vz_test::ascii_object(text)}),
       true},
  };
  velto_test::EnvGuard env;
  for (const char* mode : {"off", "on"}) {
    env.set("VELTO_ZOZEVADIR_CAPABILITIES", mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", capabilities " + mode);
      // Both modes install under the same id, so the app left by the first pass is removed;
      // otherwise the checks of the app list could pass on the old one.
      sim.services->uninstall(c.id + "." + kTeam);
      const std::vector<const char*> changes = {"addDevice", "addAppId", "updateAppId"};
      // The case that installs makes these calls in the first mode already, so the refused case in
      // the second mode compares with the counts before its own job and not with 0.
      std::vector<size_t> before;
      for (const char* action : changes) before.push_back(calls(action));
      AppSpec spec{.id = c.id, .files = {{"Info.plist", c.bytes}}};
      auto job = wait_for(vzl::start_install_job(state_, download_request(serve(make_ipa(dir_.path, spec)), sim.udid())));
      if (!c.installs) {
        EXPECT_EQ(job.state, vzl::JobState::Failed);
        EXPECT_EQ(job.message, vzl::sentence(vzl::Sentence::IncompleteApp));
        for (size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(calls(changes[i]), before[i]) << changes[i];
        EXPECT_TRUE(dev_.json_requests().empty());
        EXPECT_FALSE(sim.services->installed_apps().contains(c.id + "." + kTeam));
        continue;
      }
      ASSERT_EQ(job.state, vzl::JobState::Done) << job.message;
      const fs::path written = sim.services->afc_root() / "PublicStaging" / "Demo.app" / "Info.plist";
      // Written out one by one, the references would make about 9.8 MB from an input of some 66
      // KB, so this bound shows that the text is still stored once.
      EXPECT_LE(fs::file_size(written), c.bytes.size());
      auto back = vz::parse_plist(*vz::read_file(written));
      ASSERT_TRUE(back);
      // Compact storage must not change the content: read back, the list has 150 entries, each
      // with the full text.
      EXPECT_EQ(*back->get("Note"), vz::Plist(vz::PlistArray(150, vz::Plist(text))));
    }
  }
}

// ---- the window's job-start commands ----

class JobCommands : public InstallJob {
 protected:
  void SetUp() override {
    InstallJob::SetUp();
    env_.set("VELTO_ZOZEVADIR_API", velto_.base_url());
    env_.set("VELTO_ZOZEVADIR_API_HOSTS", "127.0.0.1");
    // Unset, so a value from the environment of whoever runs the tests cannot take part.
    env_.set("VELTO_ZOZEVADIR_LOCAL_IPA", std::nullopt);
    vzl::set_service_trust_anchors({fakes::velto::FakeVelto::ca_pem()});
    // Linked as the window shows it: the token and its label.
    tokens_.value = velto_.token;
    ASSERT_TRUE(vzl::Settings::change(state_->data_dir, [](vzl::Settings& s) { s.veltoAccount = "mia@example.com"; }));
    vzl::set_device_token_store(tokens_.store());
    // Replaces the start of the LAN server with a counter, so a test can see that a command asked
    // for it while nothing is started.
    state_->ensure_lan_server = [this](vzl::AppState&) { ++lan_starts_; };
  }
  // The token store and the anchors are set through free functions and not on state_, so they
  // would outlast this fixture, and the store works on the member tokens_. Both are put back
  // before the members go.
  void TearDown() override {
    vzl::set_device_token_store({});
    vzl::set_service_trust_anchors({});
    InstallJob::TearDown();
  }
  // Throws on a rejected command because the ASSERT macros cannot be used in a function that
  // returns a value.
  std::string answered_id(vzl::CommandResult r) {
    if (!r) throw std::runtime_error("rejected: " + r.error().message());
    return r->get<std::string>();
  }

  velto_test::EnvGuard env_;
  fakes::velto::FakeVelto velto_;
  velto_test::MemoryTokenStore tokens_;
  int lan_starts_ = 0;
};

TEST_F(JobCommands, InstallVeltoAppAndReinstallRunRealJobs) {
  auto& sim = add_phone({.udid = "00008110-00101C2E3E90801E"});
  velto_.ipa_url = serve(make_ipa(dir_.path, {.id = "one.velto.ios", .name = "Velto"}));
  // No phone is named; the one that is connected is taken.
  std::string id = answered_id(run(vzl::install_velto_app(*app_, std::nullopt)));
  auto job = wait_for(id);
  ASSERT_EQ(job.state, vzl::JobState::Done) << job.message;
  EXPECT_EQ(job.appName, "Velto");
  EXPECT_EQ(job.bundleId, "one.velto.ios");
  EXPECT_EQ(job.appId, "velto-app");
  EXPECT_EQ(lan_starts_, 1);
  // The service's app carries this phone's key and this computer's id.
  auto info = vzl::read_info_plist(sim.services->afc_root() / "PublicStaging" / "Velto.app" / "Info.plist");
  ASSERT_TRUE(info);
  auto device = state_->wireless_list.copy().devices;
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(*info->find("VeltoDeviceUDID")->as_string(), sim.udid());
  // The secret in the installed app must be the one kept for this phone in the wireless list. Two
  // values made separately would each look right and still not match.
  EXPECT_EQ(*info->find("VeltoZozevadirSecret")->as_string(), device[0].launcherSecret);
  EXPECT_EQ(*info->find("VeltoZozevadirId")->as_string(), state_->wireless_list.copy().zozevadirId);
  auto note = vzl::velto_app_status(*state_, sim.udid());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->second, 1);

  // Again from the kept package: one record, now at the end of the list.
  state_->install_records.with([](std::vector<vzl::InstallRecord>& list) {
    // Added after the first install, so that app's record is now the first of two. Once it is
    // installed again it has to be last, with the count still 2: its record is moved and not
    // doubled.
    vzl::InstallRecord other;
    other.bundleId = "com.example.other";
    other.udid = "another-phone";
    list.push_back(other);
  });
  std::string again = answered_id(run(vzl::reinstall(*app_, "one.velto.ios", sim.udid())));
  auto second = wait_for(again);
  ASSERT_EQ(second.state, vzl::JobState::Done) << second.message;
  auto records = state_->install_records.copy();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].bundleId, "com.example.other");
  EXPECT_EQ(records[1].bundleId, "one.velto.ios");
  EXPECT_TRUE(fs::is_regular_file(records[1].ipaPath));
  // Still the one request from the first install, so the reinstall used the kept package and did
  // not ask the service for a new build.
  EXPECT_EQ(velto_.requests("POST", "/api/zozevadir/velto-app/device-build").size(), 1u);
}

TEST_F(JobCommands, RefusalsSayWhatToDoAndStartNoJob) {
  auto& sim = add_phone({.udid = "00008110-00111C2E3E90801E"});
  // A second phone that is not paired. The first case asks for it by its udid; the cases that name
  // no phone have the paired one to fall back on.
  add_phone({.udid = "00008110-00121C2E3E90801E", .paired = false});
  velto_.ipa_url = serve("not a package");
  struct Case {
    const char* name;
    // Its changes stay for the cases that follow, so the order of the table matters: the keychain
    // cases build on each other, and "not linked" makes the token readable again before it removes
    // it.
    std::function<void()> prepare;
    std::function<vz::Task<vzl::CommandResult>()> command;
    std::string sentence;
  };
  auto velto_app = [&](std::optional<std::string> udid) {
    return [this, udid] { return vzl::install_velto_app(*app_, udid); };
  };
  // Queues one answer for the next build request, so each of the service cases brings its own.
  auto build_answer = [&](int status) {
    return [this, status] {
      velto_.queue("POST", "/api/zozevadir/velto-app/device-build", fakes::velto::json_answer(status, "{}"));
    };
  };
  // Kept here because "not signed in" clears the setting, and the next case needs the address back
  // to get as far as the password.
  const std::string remembered = grandslam_.account().email;
  std::vector<Case> cases = {
      {"no phone trusted", [] {}, velto_app(std::string("00008110-00121C2E3E90801E")),
       "Connect your iPhone to this computer first."},
      {"service says unlinked", build_answer(401), velto_app(std::nullopt),
       "Press Connect again, so Velto can send the Velto app."},
      {"service busy", build_answer(503), velto_app(std::nullopt),
       "Velto couldn't get the Velto app ready, so try again in a minute."},
      {"service refuses", build_answer(404), velto_app(std::nullopt),
       "Velto couldn't get the Velto app ready, so try again in a minute."},
      {"download from elsewhere", [this] { velto_.ipa_url = "https://elsewhere.example/v.ipa"; },
       velto_app(std::nullopt), std::string(vzl::kOnlyFromVelto)},
      {"no record", [] {}, [&] { return vzl::reinstall(*app_, "one.velto.ios", sim.udid()); },
       "Zozevadir has no record of that app on that iPhone."},
      {"not a bundle id", [] {}, [&] { return vzl::reinstall(*app_, "../../x", sim.udid()); },
       "Zozevadir has no record of that app on that iPhone."},
      {"keychain locked", [this] { tokens_.fail_read = true; }, velto_app(std::nullopt),
       "This computer's keychain is locked, so unlock it and try again."},
      {"keyring not running", [this] { tokens_.failure = vz::platform::keychain::KeychainError::Unavailable; },
       velto_app(std::nullopt), "Your desktop's keyring is not running, so start it and try again."},
      {"keychain refuses", [this] { tokens_.failure = vz::platform::keychain::KeychainError::Failed; },
       velto_app(std::nullopt), std::string(vzl::kKeychainWouldNotGive)},
      {"not linked",
       [this] {
         tokens_.fail_read = false;
         // The token stays away for the remaining cases, yet their answers are about the Apple ID
         // and its password. The command therefore looks at the sign-in before it looks at the
         // link.
         tokens_.value.reset();
       },
       velto_app(std::nullopt),
       "Press Connect first, so Velto can send the Velto app."},
      {"not signed in",
       [&] { ASSERT_TRUE(vzl::Settings::change(state_->data_dir, [](vzl::Settings& s) { s.rememberedEmail.reset(); })); },
       velto_app(std::nullopt), "Sign in with your Apple ID first."},
      {"saved password locked away",
       [&] {
         ASSERT_TRUE(vzl::Settings::change(state_->data_dir, [&](vzl::Settings& s) { s.rememberedEmail = remembered; }));
         // Returns an error and not an empty value: a password that cannot be read calls for
         // another sentence than one that was not saved.
         state_->load_saved_password = [](const std::string&) -> vz::Result<std::optional<std::string>> {
           return vz::Error(vz::platform::keychain::KeychainError::Locked, "The keychain item is locked");
         };
       },
       velto_app(std::nullopt), "This computer's keychain is locked, so unlock it and try again."},
      {"saved password behind a keyring that is not running",
       [&] {
         state_->load_saved_password = [](const std::string&) -> vz::Result<std::optional<std::string>> {
           return vz::Error(vz::platform::keychain::KeychainError::Unavailable, "no Secret Service");
         };
       },
       velto_app(std::nullopt), "Your desktop's keyring is not running, so start it and try again."},
  };
  for (auto& c : cases) {
    c.prepare();
    auto r = run(c.command());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.sentence) << c.name;
  }
  // The last cases left the address in place. It is cleared again so that install_velto_app,
  // called by name below, meets a signed-out account.
  ASSERT_TRUE(vzl::Settings::change(state_->data_dir, [](vzl::Settings& s) { s.rememberedEmail.reset(); }));
  // The page reaches both through the command table, by name with its keys.
  const std::pair<std::string, vz::Json> calls[] = {
      {"reinstall", {{"bundleId", "a.b"}, {"udid", sim.udid()}}},
      {"install_velto_app", vz::Json::object()},
  };
  // Matched with `calls` by position, so both lists have to keep the same order.
  const std::string answers[] = {"Zozevadir has no record of that app on that iPhone.",
                                 "Sign in with your Apple ID first."};
  for (size_t i = 0; i < 2; ++i) {
    auto responder = std::make_shared<vz::platform::testing::RecordingResponder>();
    vz::platform::Invocation inv{calls[i].first, calls[i].second, responder};
    // True means that the name was found in the command table. The answer comes later through the
    // responder, so the test waits for it to settle before reading it.
    ASSERT_TRUE(vzl::invoke_handler(*app_, inv));
    run_void([](std::shared_ptr<vz::platform::testing::RecordingResponder> r) -> vz::Task<void> {
      while (!r->settled()) co_await vz::sleep_for(std::chrono::milliseconds(10));
    }(responder));
    EXPECT_FALSE(responder->ok()) << calls[i].first;
    EXPECT_EQ(responder->value(), answers[i]) << calls[i].first;
  }
  // Covers the whole test: no refusal, direct or by name, has left a job behind.
  EXPECT_TRUE(vzl::all_jobs(*state_).empty());
}

TEST(SigningRetry, FollowsTheFirstSideloadErrorElseTheWords) {
  // An error type outside the sideload errors, so for these cases the decision falls to the words
  // of the message.
  enum class Plain { Failed };
  struct Case {
    const char* name;
    vz::Error error;
    bool retry;
  };
  // The wrapped cases show that the cause inside decides. "first one wins" holds an invalid bundle
  // under the text "the session ended"; by its words it would be tried again, as the plain Session
  // case is, but the bundle error is found first and rules that out.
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
  for (const Case& c : cases) EXPECT_EQ(vzl::signing_may_retry(c.error), c.retry) << c.name;
}

}  // namespace
}  // namespace phones_test
