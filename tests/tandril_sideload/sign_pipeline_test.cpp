// The sign pipeline end to end against the developer-services fake: team,
// identity, App IDs, group, profiles, special apps and the bundle signature,
// each signed Mach-O checked by the independent verifier and llvm-otool-14.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_developer_assets.hpp"
#include "fixtures.hpp"
#include "support/zip_writer.hpp"
#include "tandril/dev/certificates.hpp"
#include "tandril/error.hpp"
#include "sealtide/profile.hpp"
#include "sign_world.hpp"
#include "tandril/apple_certificates.hpp"
#include "tandril/sideload/application.hpp"
#include "tandril/sideload/sideloader.hpp"
#include "test_util.hpp"
#include "verifier.hpp"
#include "vz/log.hpp"
#include "vz/openssl_ptr.hpp"

using namespace tandril::sideload;
using fakes::apple::FakeDeveloperAssets;
using fakes::apple::FakeDeveloperServices;
using sealtide_test::MachoKind;
using sealtide_test::macho_fixture;
using sealtide_test::read_bytes;
using sealtide_test::TempDir;
using sealtide_test::write_bytes;
using tandril_test::run;
namespace certs = tandril::dev::certificates;

namespace {

// The fake keys its App IDs, groups and certificates by this ID, and signing splices it into every
// new identifier, as in "com.example.demo.TEAM123456". Some expectations further down spell the ID
// out as text, so a change here must be made there too.
constexpr const char* kTeam = "TEAM123456";
// Certificates in these tests are requested under this name and ours() filters by it, so both
// sides must use the one constant for the revocation cases to find their certificates.
constexpr const char* kMachine = "Velto Zozevadir";

// Gives the smallest Info.plist the tests need. The name falls back to the executable's; a
// separate one is passed where a refusal quotes CFBundleName, to show that the message takes the
// display name and not the executable.
std::string info(const std::string& id, const std::string& exe, const std::string& name = "") {
  vz::PlistDict d;
  d.set("CFBundleIdentifier", id);
  d.set("CFBundleExecutable", exe);
  d.set("CFBundleName", name.empty() ? exe : name);
  return vz::plist_to_xml(vz::Plist(std::move(d))).value();
}

// One nested bundle: its folder relative to the app, the identifier it has when the main one is
// "com.example.demo", and its executable's file name.
struct Nested {
  std::string folder, id, exe;
};
// The nested bundles of the test app that get an App ID of their own.
const std::vector<Nested>& extensions() {
  // These five plus the main app make the six App IDs that the quota messages and limits below
  // count on; adding an entry changes those numbers. Comp.appex lies inside Face.app, so nesting
  // two levels deep is covered as well. The list is static, so the returned reference outlives the
  // call.
  static const std::vector<Nested> n = {
      {"PlugIns/Share.appex", "com.example.demo.share", "Share"},
      {"Extensions/Kit.appex", "com.example.demo.kit", "KitExt"},
      {"Watch/Face.app", "com.example.demo.watchkitapp", "Face"},
      {"Watch/Face.app/PlugIns/Comp.appex", "com.example.demo.watchkitapp.comp", "Comp"},
      {"AppClips/Clip.app", "com.example.demo.Clip", "Clip"},
  };
  return n;
}

// An app with a framework, a loose library, localized resources and every
// kind of app extension.
fs::path make_app(const fs::path& parent, const std::string& main_id = "com.example.demo") {
  // Each call writes a fresh unsigned tree. Tests that sign twice from a folder need a second call
  // under another parent, because signing renames the identifiers in place.
  fs::path app = parent / "Demo.app";
  vz::PlistDict d;
  d.set("CFBundleIdentifier", main_id);
  d.set("CFBundleExecutable", "Demo");
  d.set("CFBundleName", "Demo");
  // Holds the main identifier outside CFBundleIdentifier. After signing, the test expects
  // "com.example.demo.TEAM123456.refresh" here, which shows that the rename reaches other values
  // of the plist too.
  d.set("BGTaskSchedulerPermittedIdentifiers", vz::PlistArray{main_id + ".refresh"});
  write_bytes(app / "Info.plist", vz::plist_to_xml(vz::Plist(std::move(d))).value());
  // The main executable is a fat Mach-O while the extensions get a 64-bit one, so both forms go
  // through the signer. Tests also compare this file with the fixture to tell whether an app was
  // touched.
  write_bytes(app / "Demo", macho_fixture(MachoKind::FatExe));
  write_bytes(app / "en.lproj/Localizable.strings", "\"a\" = \"b\";");
  write_bytes(app / "Assets/picture.png", std::string(3000, 'p'));
  // The framework's identifier is deliberately outside the app's own. Unlike an extension it is
  // neither refused nor renamed nor given an App ID, and it is signed as "com.vendor.kit".
  write_bytes(app / "Frameworks/Kit.framework/Info.plist", info("com.vendor.kit", "Kit"));
  write_bytes(app / "Frameworks/Kit.framework/Kit", macho_fixture(MachoKind::Dylib64));
  write_bytes(app / "Frameworks/libswift.dylib", macho_fixture(MachoKind::Dylib64));
  for (const Nested& n : extensions()) {
    // Swaps the default main identifier for `main_id`. With "com.example.quota",
    // "com.example.demo.share" loses its first 16 characters and becomes
    // "com.example.quota.share", so the extensions still belong to the app.
    std::string id = main_id + n.id.substr(std::string("com.example.demo").size());
    write_bytes(app / n.folder / "Info.plist", info(id, n.exe));
    write_bytes(app / n.folder / n.exe, macho_fixture(MachoKind::Exe64));
  }
  return app;
}

// Puts the team ID right after the main identifier: "com.example.demo.share" becomes
// "com.example.demo.TEAM123456.share", and the main identifier itself, with nothing left over,
// "com.example.demo.TEAM123456". The prefix is assumed and not checked, so tests with another main
// identifier spell their expectation out.
std::string new_id(const std::string& id) {
  return "com.example.demo." + std::string(kTeam) + id.substr(std::string("com.example.demo").size());
}

// The revoke choice of the companion: every certificate of its machine name.
vz::Task<vz::Result<std::optional<std::vector<std::string>>>> ours(std::vector<DevelopmentCertificate> listed) {
  std::vector<std::string> out;
  // A certificate without a serial number is passed over, since the answer is a list of serial
  // numbers to revoke.
  for (const auto& c : listed)
    if (c.machine_name == std::string(kMachine) && c.serial_number) out.push_back(*c.serial_number);
  // With nothing of its own to give up, the answer is an empty optional, meaning no choice, and
  // not an empty list. The certificate limit test relies on this: the request then fails with the
  // service's own refusal.
  if (out.empty()) co_return std::optional<std::vector<std::string>>();
  co_return std::optional<std::vector<std::string>>(std::move(out));
}

// Narrows the shared test world to this file's machine name, Apple ID and team, so that a
// Sideloader, a direct identity request and a direct service call all act on the same account.
struct SignWorld : tandril_test::SignWorld {
  Sideloader sideloader(MaxCertsBehavior behavior = MaxCertsBehavior::prompt(ours),
                        TeamSelection selection = {}) {
    // The base has to be named here because this member hides the one it calls.
    return tandril_test::SignWorld::sideloader(kMachine, std::move(behavior), selection);
  }
  // The Apple ID selects the private key in `storage`. Calls with these settings in one world
  // therefore share a key, which is what lets a second request find the first one's certificate.
  IdentitySettings settings(MaxCertsBehavior behavior) {
    return IdentitySettings{kMachine, "someone@example.com", storage, std::move(behavior)};
  }
  // Lets a test call the services directly without first listing and choosing a team. The ID has
  // to be kTeam, or the calls would land on another part of the fake's state.
  tandril::dev::DeveloperTeam team() { return tandril::dev::DeveloperTeam{"Alice Example", kTeam, "Individual", "active"}; }
};

// Checks one signed bundle from three sides: the executable's signature against the expected
// values, the sealed resources against the files on disk, and the Mach-O structure through an
// outside tool. The caller supplies the entitlements because a framework has none, while an app or
// extension takes them from its profile.
void expect_signed(const fs::path& bundle, const std::string& exe, const std::string& id,
                   const vz::PlistDict& entitlements) {
  sealtide_test::ExpectedSignature e;
  e.identifier = id;
  e.team_id = kTeam;
  e.entitlements = entitlements;
  // Both files are read from the bundle as it stands now, so this must run after signing and
  // before anything changes the folder. The signature has to match the rewritten Info.plist, not
  // the one the test wrote.
  e.info_plist = read_bytes(bundle / "Info.plist");
  e.code_resources = read_bytes(bundle / "_CodeSignature/CodeResources");
  e.trust_root_pem = FakeDeveloperAssets::ca_pem();
  auto report = sealtide_test::verify_signed_macho(read_bytes(bundle / exe), e);
  EXPECT_TRUE(report.ok()) << bundle / exe << "\n" << report.text();
  auto problems = sealtide_test::verify_code_resources(bundle, exe);
  EXPECT_TRUE(problems.empty()) << bundle << ": " << testing::PrintToString(problems);
  std::string listing;
  // A zero exit shows that a reader other than our own verifier can parse the load commands; the
  // search below then makes sure the signature's command is among them. The tool must be installed
  // for these tests to pass.
  EXPECT_EQ(sealtide_test::run_command("llvm-otool-14 -l '" + (bundle / exe).string() + "'", &listing), 0);
  EXPECT_NE(listing.find("LC_CODE_SIGNATURE"), std::string::npos) << bundle / exe;
}

// Reads back the profile that signing embedded, so it works only on a bundle that has one. If the
// profile cannot be parsed the failure is recorded and an empty dictionary returned, which lets
// the caller carry on without touching an error as a value.
vz::PlistDict profile_entitlements(const fs::path& bundle) {
  auto parsed = sealtide::parse_provisioning_profile(read_bytes(bundle / "embedded.mobileprovision"));
  EXPECT_TRUE(parsed);
  return parsed ? parsed->entitlements : vz::PlistDict{};
}

std::string text(const vz::Error& e) { return tandril::report_text(e); }

// Runs `task` on a thread of its own; once it has a request held at `gate`,
// runs `meanwhile` (another computer at work on the account) and lets the
// reply go.
template <class T>
T run_across(fakes::apple::ReplyGate& gate, vz::Task<T> task, const std::function<void()>& meanwhile) {
  using namespace std::chrono_literals;
  // The task gets an io_context and a thread of its own because the calling thread blocks on the
  // gate below. If one thread did both, the request could never arrive.
  boost::asio::io_context io;
  // Without the guard, io.run() could find nothing to do and return before co_spawn has posted the
  // task.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // An optional, so that T needs no default constructor. It is filled on the runner thread and
  // read here only after that thread has been joined.
  std::optional<T> out;
  // The task and the slot are passed as parameters, which live in the coroutine's frame, and not
  // as captures, which would belong to the lambda object.
  auto body = [](vz::Task<T> t, std::optional<T>* slot) -> vz::Task<void> { slot->emplace(co_await std::move(t)); };
  auto done = boost::asio::co_spawn(io, body(std::move(task), &out), boost::asio::use_future);
  // The wait is bounded so that a task that ends early, without ever sending the held request,
  // becomes a test failure and not a hang.
  bool arrived = gate.wait_arrived(120s);
  if (arrived) meanwhile();
  // Opened even when the wait ran out: a request that came late would otherwise stay held, and the
  // join below would not return.
  gate.open();
  // Once the guard is gone, run() returns as soon as the task has finished, so the join waits for
  // the task's whole remaining work.
  work.reset();
  runner.join();
  EXPECT_TRUE(arrived) << "the held request never came";
  // Rethrows an exception that escaped the task. This must precede the read of `out`, which is
  // empty in that case.
  done.get();
  return std::move(*out);
}

}  // namespace

// The full path on an app folder: sign once, then check in turn the result and its progress, what
// was registered on the account, and each bundle's signature.
TEST(SignPipeline, SignsAnAppFolderInPlaceWithEveryKindOfExtension) {
  SignWorld sw;
  TempDir d;
  fs::path app = make_app(d.path());
  Sideloader s = sw.sideloader();
  std::vector<float> progress;
  vz::log::ScopedCapture logs;
  SignOptions options;
  options.progress = [&](float f) { progress.push_back(f); };
  options.device_udid = "00008030-0001";
  auto signed_app = run(s.sign_application(app, options));
  ASSERT_TRUE(signed_app) << text(signed_app.error());
  // A folder is signed where it lies, so the result points at the input itself and there is no
  // unpacked copy for the caller to remove.
  EXPECT_EQ(signed_app->bundle_dir, app);
  EXPECT_FALSE(signed_app->unpack_dir);
  EXPECT_FALSE(signed_app->special_app);
  // Compares the number, order and exact values of the reports, so adding or moving a progress
  // step in the pipeline means changing this list.
  EXPECT_EQ(progress, (std::vector<float>{0.1f, 0.15f, 0.2f, 0.3f, 0.4f, 0.5f}));
  for (const char* line : {"App IDs configured", "Acquired provisioning profile", "App signed!"})
    EXPECT_TRUE(logs.contains(vz::log::Level::Info, "tandril::sideload::sideloader", line)) << line;

  // Team chosen and kept; the key in the storage; a certificate requested.
  EXPECT_EQ(s.cached_team()->team_id, kTeam);
  // The key must have been stored under the Apple ID's entry; the later tests that reuse a
  // certificate depend on finding it there again.
  EXPECT_TRUE(*sw.storage->get(key_entry_name("someone@example.com")));
  EXPECT_EQ(sw.calls("submitDevelopmentCSR"), 1u);

  // One App ID per bundle that got a new identifier, all in the group.
  std::vector<std::string> registered = sw.w.dev.with_state([](auto& st) {
    std::vector<std::string> out;
    for (const auto& a : st.app_ids[kTeam]) out.push_back(a.identifier);
    return out;
  });
  std::vector<std::string> expected{new_id("com.example.demo")};
  for (const Nested& n : extensions()) expected.push_back(new_id(n.id));
  // Both lists are sorted because the order of registration is not what is being tested. Comparing
  // whole lists still catches an App ID that is missing, extra or registered twice.
  std::sort(registered.begin(), registered.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(registered, expected);
  auto group = sw.assets.with_assets([](FakeDeveloperAssets::Assets& a) { return a.groups[kTeam]; });
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].identifier, "group." + new_id("com.example.demo"));
  // Every App ID, the main one and the five extensions', must have been assigned to the single
  // group.
  EXPECT_EQ(group[0].app_id_ids.size(), expected.size());
  // The count ahead needs an app with its old identifiers, hence the fresh copy; `app` already
  // carries the new ones. The two results are compared unsorted, so both functions must also list
  // the bundles in the same order.
  EXPECT_EQ(*signing_bundle_identifiers(make_app(d / "again"), kTeam), app_id_bundle_identifiers(Bundle::load(app).value()))
      << "the identifiers counted ahead are those registered";

  // Every bundle signed with its own identifier, profile and entitlements.
  auto main_info = vz::parse_plist(read_bytes(app / "Info.plist"));
  EXPECT_EQ(*main_info->get("BGTaskSchedulerPermittedIdentifiers")->as_array(),
            (vz::PlistArray{new_id("com.example.demo") + ".refresh"}));
  vz::PlistDict main_ent = profile_entitlements(app);
  // The application identifier in the profile is the team ID, a dot and the bundle's new
  // identifier, here "TEAM123456.com.example.demo.TEAM123456". The team appears twice because the
  // new identifier contains it as well.
  EXPECT_EQ(*main_ent.find("application-identifier")->as_string(), std::string(kTeam) + "." + new_id("com.example.demo"));
  expect_signed(app, "Demo", new_id("com.example.demo"), main_ent);
  for (const Nested& n : extensions()) {
    fs::path b = app / n.folder;
    vz::PlistDict ent = profile_entitlements(b);
    EXPECT_EQ(*ent.find("application-identifier")->as_string(), std::string(kTeam) + "." + new_id(n.id)) << n.folder;
    expect_signed(b, n.exe, new_id(n.id), ent);
  }
  // The framework keeps its vendor's identifier and is expected to have no entitlements, so no
  // profile is read for it.
  expect_signed(app / "Frameworks/Kit.framework", "Kit", "com.vendor.kit", {});
}

// Signs the same package twice with one Sideloader. The first run checks where and how it is
// unpacked, the second that the account is left as the first run set it up.
TEST(SignPipeline, PackageIsUnpackedPrivatelyAndTheCertificateReused) {
  SignWorld sw;
  TempDir d;
  fs::path tmp = d / "tmp";
  fs::create_directories(tmp);
  // Points temporary files at a folder of this test, so that the exact unpacking path can be
  // checked below.
  tandril_test::ScopedEnv env("TMPDIR", tmp.c_str());
  fs::path app = make_app(d / "src");
  {
    // The inner scope ends the writer's life once the archive is closed, so the package is
    // complete on disk before it is signed.
    vz_test::ZipWriter zip(d / "demo.ipa");
    zip.add_tree(app, "Payload/Demo.app/");
    zip.close();
  }
  Sideloader s = sw.sideloader();
  auto first = run(s.sign_application(d / "demo.ipa", {}));
  ASSERT_TRUE(first) << text(first.error());
  ASSERT_TRUE(first->unpack_dir);
  EXPECT_EQ(*first->unpack_dir, tmp / "demo.ipa_extracted");
  EXPECT_EQ(first->bundle_dir, tmp / "demo.ipa_extracted/Payload/Demo.app");
  struct stat st {};
  ASSERT_EQ(::stat(first->unpack_dir->c_str(), &st), 0);
  // The mask leaves only the permission bits: read, write and enter for the owner, nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  expect_signed(first->bundle_dir, "Demo", new_id("com.example.demo"), profile_entitlements(first->bundle_dir));
  EXPECT_EQ(read_bytes(app / "Demo"), macho_fixture(MachoKind::FatExe)) << "the source folder is untouched";

  // A second signing finds everything in place: no new certificate, App ID
  // or group.
  size_t csr = sw.calls("submitDevelopmentCSR"), add_app = sw.calls("addAppId"), add_group = sw.calls("addApplicationGroup");
  vz::log::ScopedCapture logs;
  auto second = run(s.sign_application(d / "demo.ipa", {}));
  ASSERT_TRUE(second) << text(second.error());
  EXPECT_TRUE(logs.contains(vz::log::Level::Info, "tandril::sideload::cert_identity", "Found matching certificate"));
  EXPECT_EQ(sw.calls("submitDevelopmentCSR"), csr);
  EXPECT_EQ(sw.calls("addAppId"), add_app);
  EXPECT_EQ(sw.calls("addApplicationGroup"), add_group);
  // One listing covers both runs because they share a Sideloader, which keeps its chosen team.
  EXPECT_EQ(sw.calls("listTeams"), 1u) << "the team is chosen once";
  fs::remove_all(*second->unpack_dir);
}

// Three refusals on one account, each with its own Sideloader. Besides the message, the first and
// the last check that the attempt stopped before the App ID calls it had no business making.
TEST(SignPipeline, FailuresBeforeSigning) {
  SignWorld sw;
  TempDir d;
  {
    Sideloader s = sw.sideloader();
    auto missing = run(s.sign_application(d / "nothing.ipa", {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Application path does not exist");
    // A path that does not exist is refused before the account's App IDs are even listed.
    EXPECT_EQ(sw.calls("listAppIds"), 0u);
  }
  {
    fs::path app = make_app(d / "foreign");
    // Adds an extension with an Info.plist and no executable. That is enough, since the identifier
    // check fails before anything would need the code.
    write_bytes(app / "PlugIns/Other.appex/Info.plist", info("com.other.thing", "Other", "Other Thing"));
    Sideloader s = sw.sideloader();
    auto foreign = run(s.sign_application(app, {}));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(),
              "Extension Other Thing is not part of the main app bundle identifier: com.other.thing");
  }
  {
    // Six App IDs are needed; the free quota has two left.
    sw.w.dev.with_state([](auto& st) { st.max_app_ids = 2; return 0; });
    fs::path app = make_app(d / "quota", "com.example.quota");
    Sideloader s = sw.sideloader();
    // The refusal must be all or nothing: the two free App IDs may not be used up for an app that
    // needs six, so the count has to stay where it was.
    size_t adds = sw.calls("addAppId");
    auto quota = run(s.sign_application(app, {}));
    ASSERT_FALSE(quota);
    EXPECT_EQ(quota.error().message(), "Not enough available app IDs. 6 are required, but only 2 are available.");
    EXPECT_EQ(sw.calls("addAppId"), adds);
  }
}

TEST(SignPipeline, AppIdsTakenOrRemovedElsewhereDuringTheAttemptAreSeenBeforeRegistering) {
  // The attempt keeps its lists and reads the App IDs ahead; while it gets
  // its certificate, another computer on the account changes the App IDs.
  struct Case {
    const char* what;
    std::function<void(SignWorld&, const fs::path&)> before;
    std::function<void(SignWorld&)> meanwhile;
    std::string refusal;  // empty: signed
    size_t adds;          // addAppId during the attempt, the other computer's included
  } cases[] = {
      {"another computer takes the last App ID the app needed",
       [](SignWorld& sw, const fs::path&) { sw.w.dev.with_state([](auto& st) { st.max_app_ids = 6; return 0; }); },
       [](SignWorld& sw) {
         ASSERT_TRUE(run(tandril::dev::app_ids::add_app_id(sw.w.session(), sw.team(), "com.elsewhere.app", "Elsewhere")));
       },
       "Not enough available app IDs. 6 are required, but only 5 are available.", 1},
      {"another computer removes the app's main App ID",
       [](SignWorld& sw, const fs::path& app) {
         // An earlier install of the same app (signing renames in place).
         Sideloader first = sw.sideloader();
         auto signed_before = run(first.sign_application(make_app(app.parent_path() / "earlier"), {}));
         ASSERT_TRUE(signed_before) << text(signed_before.error());
       },
       [](SignWorld& sw) {
         sw.w.dev.with_state([](auto& st) {
           return std::erase_if(st.app_ids[kTeam], [](const auto& a) { return a.identifier == new_id("com.example.demo"); });
         });
       },
       "", 1},
  };
  // Each case gets a fresh account and app. The order inside the loop matters: prepare, read the
  // App IDs ahead, take the count, hold the request, then sign.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignWorld sw;
    TempDir d;
    fs::path app = make_app(d.path());
    c.before(sw, app);
    Sideloader s = sw.sideloader();
    // The Sideloader is given a cache, so the App IDs read by the check below may be kept for the
    // signing. That gives the test its point: a kept list would not show what `meanwhile` changes.
    s.keep_lists(std::make_shared<tandril::dev::developer_session::ListCache>());
    // Must pass in both cases. With a limit of six, the first app still fits at this moment; the
    // sixth place is taken only later, which leaves five.
    auto ahead = run(check_app_id_quota(s.session(), sw.team(), *signing_bundle_identifiers(app, kTeam)));
    ASSERT_TRUE(ahead) << text(ahead.error());
    // Taken after `before`, so the six App IDs an earlier install registered do not count. In the
    // second case the attempt then adds just the removed main one; in the first, the one addition
    // is the other computer's.
    size_t adds = sw.calls("addAppId");
    // Set only now, because the earlier install in `before` goes through signing too and could
    // otherwise meet the gate. The certificate listing comes after the App IDs were read ahead and
    // before any is registered, which is the moment the test needs.
    auto gate = sw.w.dev.hold_next("listAllDevelopmentCerts");
    SignOptions options;
    options.team = sw.team();
    auto signed_app = run_across(*gate, s.sign_application(app, options), [&] { c.meanwhile(sw); });
    EXPECT_EQ(sw.calls("addAppId") - adds, c.adds);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(signed_app);
      EXPECT_EQ(signed_app.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(signed_app) << text(signed_app.error());
    expect_signed(app, "Demo", new_id("com.example.demo"), profile_entitlements(app));
  }
}

// Each case sets up an app that must be refused and an account where asking for a certificate
// would cost a revocation. The refusal has to come first, whichever behavior is chosen for the
// limit.
TEST(SignPipeline, AnAppThatWillBeRefusedRevokesNothing) {
  // Two current certificates of this machine name made with another key
  // fill the account's certificate limit: getting an identity would revoke
  // them, which stops every app signed with them.
  struct Case {
    const char* what;
    std::function<void(SignWorld&, const fs::path&)> prepare;
    std::string refusal;
  } cases[] = {
      {"too few App IDs left",
       [](SignWorld& sw, const fs::path&) { sw.w.dev.with_state([](auto& st) { st.max_app_ids = 2; return 0; }); },
       "Not enough available app IDs. 6 are required, but only 2 are available."},
      {"a link to a folder",
       [](SignWorld&, const fs::path& app) { fs::create_directory_symlink("Assets", app / "AssetsLink"); },
       "Invalid bundle: The app holds a link, AssetsLink, that does not lead to a file inside the app, so the phone could not check it"},
      {"an Info.plist its new identifier takes past 8 MiB",
       [](SignWorld&, const fs::path& app) {
         // 5.6 MB read; 9.5 MB once each "com.example.demo" is the team's.
         std::string tasks;
         // The text is 350,000 copies of 16 characters, 5,600,000 bytes, which is under 8 MiB
         // (8,388,608) and can be read. The new identifier has 27 characters, so the renamed text
         // would take 9,450,000 bytes and can no longer be written.
         for (int i = 0; i < 350'000; ++i) tasks += "com.example.demo";
         vz::PlistDict d;
         d.set("CFBundleIdentifier", "com.example.demo");
         d.set("CFBundleExecutable", "Demo");
         d.set("CFBundleName", "Demo");
         d.set("BGTaskSchedulerPermittedIdentifiers", vz::PlistArray{vz::Plist(tasks)});
         write_bytes(app / "Info.plist", vz::plist_to_xml(vz::Plist(std::move(d))).value());
       },
       "Invalid bundle: Failed to create Info.plist writer"},
  };
  for (const Case& c : cases) {
    SignWorld sw;
    // The limit is raised while the two certificates are made and then lowered to two, so that
    // they fill it exactly.
    sw.assets.with_assets([](FakeDeveloperAssets::Assets& a) { a.max_certificates = 10; return 0; });
    // The key is stored under another Apple ID. The certificates therefore cannot be reused for
    // the signing account, while their machine name still makes them candidates for ours().
    PrivateKey other = *load_or_create_key(*sw.storage, "elsewhere@example.com");
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(run(certs::submit_development_csr(sw.w.session(), sw.team(), *generate_csr(other.get()), kMachine)));
    sw.assets.with_assets([](FakeDeveloperAssets::Assets& a) { a.max_certificates = 2; return 0; });
    TempDir d;
    fs::path app = make_app(d.path());
    c.prepare(sw, app);
    size_t csr = sw.calls("submitDevelopmentCSR");
    // Both behaviors that revoke run on the same app folder. This works because a refused attempt
    // leaves the app as it was, which the last check of the loop confirms for the executable.
    for (MaxCertsBehavior behavior : {MaxCertsBehavior::prompt(ours), MaxCertsBehavior::revoke_last()}) {
      Sideloader s = sw.sideloader(behavior);
      auto refused = run(s.sign_application(app, {}));
      ASSERT_FALSE(refused) << c.what;
      EXPECT_EQ(refused.error().message(), c.refusal) << c.what;
      // The preparation makes none of these calls, so they are compared with zero. Certificate
      // requests are compared with `csr` instead, because the preparation made two.
      for (const char* action : {"revokeDevelopmentCert", "addAppId", "addApplicationGroup", "updateAppId"})
        EXPECT_EQ(sw.calls(action), 0u) << c.what << ": " << action;
      EXPECT_EQ(sw.calls("submitDevelopmentCSR"), csr) << c.what;
      EXPECT_EQ(read_bytes(app / "Demo"), macho_fixture(MachoKind::FatExe)) << c.what;
    }
  }
}

// The main identifier alone marks this app as special; its contents are those of the ordinary test
// app.
TEST(SignPipeline, SpecialAppGetsItsCertificateSigned) {
  SignWorld sw;
  TempDir d;
  fs::path app = make_app(d.path(), "com.SideStore.SideStore");
  Sideloader s = sw.sideloader();
  auto signed_app = run(s.sign_application(app, {}));
  ASSERT_TRUE(signed_app) << text(signed_app.error());
  EXPECT_EQ(signed_app->special_app, SpecialApp::SideStore);
  auto main_info = vz::parse_plist(read_bytes(app / "Info.plist"));
  EXPECT_TRUE(main_info->get("ALTCertificateID"));
  // The group is "group.", the app's old main identifier and the team ID. The app finds the name
  // under this key of its Info.plist.
  EXPECT_EQ(*main_info->get("ALTAppGroups")->as_array(),
            (vz::PlistArray{"group.com.SideStore.SideStore." + std::string(kTeam)}));
  auto cr = vz::parse_plist(read_bytes(app / "_CodeSignature/CodeResources"));
  // Being listed among the sealed files shows that the certificate was put into the bundle before
  // the seal was made. A file added afterwards would not be covered by the signature.
  EXPECT_TRUE(cr->get("files2")->as_dict()->contains("ALTCertificate.p12"));
  // The identifier is spelled out because new_id() builds on "com.example.demo".
  expect_signed(app, "Demo", "com.SideStore.SideStore." + std::string(kTeam), profile_entitlements(app));
}

// Follows the count of certificate requests through five retrievals. Only the second may reuse
// what is there; each of the others must raise the count by one.
TEST(CertificateIdentityTest, ReusesOnlyALiveCertificateOfThisMachine) {
  SignWorld sw;
  auto settings = sw.settings(MaxCertsBehavior::error());
  auto first = run(CertificateIdentity::retrieve(sw.w.session(), sw.team(), settings));
  ASSERT_TRUE(first) << text(first.error());
  EXPECT_FALSE(first->machine_id.empty());
  EXPECT_EQ(first->machine_name, kMachine);
  auto again = run(CertificateIdentity::retrieve(sw.w.session(), sw.team(), settings));
  ASSERT_TRUE(again);
  EXPECT_EQ(sw.calls("submitDevelopmentCSR"), 1u);
  EXPECT_EQ(again->machine_id, first->machine_id);

  // Another machine name does not match; a certificate whose validity ended
  // is not reused either.
  auto other = settings;
  // The Apple ID and the key stay the same, so it is the machine name alone that rules the
  // existing certificate out.
  other.machine_name = "Another Mac";
  ASSERT_TRUE(run(CertificateIdentity::retrieve(sw.w.session(), sw.team(), other)));
  EXPECT_EQ(sw.calls("submitDevelopmentCSR"), 2u);
  sw.assets.with_assets([](FakeDeveloperAssets::Assets& a) {
    a.certificates[kTeam].clear();
    // A negative lifetime makes each new certificate end an hour before it is issued. The next
    // retrieval finds an empty list, and still succeeds with the certificate it requests; the one
    // after finds that expired certificate and must request another.
    a.certificate_lifetime = std::chrono::hours(-1);
    return 0;
  });
  ASSERT_TRUE(run(CertificateIdentity::retrieve(sw.w.session(), sw.team(), settings)));
  EXPECT_EQ(sw.calls("submitDevelopmentCSR"), 3u);
  ASSERT_TRUE(run(CertificateIdentity::retrieve(sw.w.session(), sw.team(), settings)));
  EXPECT_EQ(sw.calls("submitDevelopmentCSR"), 4u) << "the expired certificate is not reused";
}

TEST(CertificateIdentityTest, CertificateLimit) {
  // Three certificates of this machine exist and Apple refuses every new one.
  auto prepare = [](SignWorld& sw) {
    PrivateKey key = *load_or_create_key(*sw.storage, "someone@example.com");
    std::string csr = *generate_csr(key.get());
    sw.assets.with_assets([](FakeDeveloperAssets::Assets& a) { a.max_certificates = 10; return 0; });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(certs::submit_development_csr(sw.w.session(), sw.team(), csr, kMachine)));
    sw.assets.with_assets([](FakeDeveloperAssets::Assets& a) {
      // At zero, no number of revocations makes room, so each behavior runs until it gives up.
      // Renaming the first certificate leaves two of the three for ours() to choose.
      a.max_certificates = 0;
      a.certificates[kTeam].front().machine_name = "Someone Else";
      return 0;
    });
  };
  struct Case {
    const char* what;
    MaxCertsBehavior behavior;
    // Counts for the retrieval alone; the three requests made by `prepare` are added where the
    // totals are checked.
    size_t submissions, revocations;
    std::string outer;  // the failure's message
  };
  // Revoking the last one runs request, revoke, request, revoke, request, revoke, request: four
  // requests around three revocations. The prompt case is request, two revocations, request, after
  // which ours() has no certificate left to name.
  Case cases[] = {
      // Each refusal but the last frees one slot: no certificate is revoked
      // for a submission that will not follow.
      {"revoke last", MaxCertsBehavior::revoke_last(), 4, 3, "Reached max attempts to request certificate"},
      {"error", MaxCertsBehavior::error(), 1, 0, "Developer error 7460: Maximum number of certificates reached"},
      // The companion's choice revokes both of its own at once; the third
      // refusal finds none left to choose.
      {"prompt", MaxCertsBehavior::prompt(ours), 2, 2, "Developer error 7460: Maximum number of certificates reached"},
  };
  for (Case& c : cases) {
    SignWorld sw;
    prepare(sw);
    // The certificates are not ours (another key), so none is reused.
    auto settings = sw.settings(c.behavior);
    settings.apple_id = "other@example.com";
    auto r = run(CertificateIdentity::retrieve(sw.w.session(), sw.team(), settings));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.outer) << c.what;
    EXPECT_EQ(sw.calls("submitDevelopmentCSR"), 3 + c.submissions) << c.what;
    EXPECT_EQ(sw.calls("revokeDevelopmentCert"), c.revocations) << c.what;
  }
}

// The account holds, in this order, a current certificate of this machine
// name made with another key (the working one of another computer) and a
// revoked one that holds this Apple ID's key; Apple allows one current
// certificate.
struct RevokedWorld {
  // Built by the constructor and used by the two tests below. The serial numbers are kept so that
  // a test can tell which certificate was revoked and which one it got back.
  SignWorld sw;
  std::string working_serial, revoked_serial;

  RevokedWorld() {
    sw.assets.with_assets([](FakeDeveloperAssets::Assets& a) { a.max_certificates = 10; return 0; });
    // The order of the Apple IDs fixes the order of the certificates, and the code below relies on
    // it: index 0 is the working one, index 1 the one to mark revoked.
    for (const char* apple_id : {"elsewhere@example.com", "someone@example.com"}) {
      PrivateKey key = *load_or_create_key(*sw.storage, apple_id);
      // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
      // in a constructor.
      EXPECT_TRUE(run(certs::submit_development_csr(sw.w.session(), sw.team(), *generate_csr(key.get()), kMachine)));
    }
    sw.assets.with_assets([&](FakeDeveloperAssets::Assets& a) {
      // With one current certificate allowed, the working one fills the limit by itself, so a new
      // request is refused until it is revoked.
      a.max_certificates = 1;
      auto& list = a.certificates[kTeam];
      list[1].revoked = true;
      working_serial = list[0].serial_number;
      revoked_serial = list[1].serial_number;
      return 0;
    });
  }
  // The serial number sent with the i-th revocation request, counting from 0. With fewer requests
  // it is an empty string, so a missing call shows up as a failed comparison and not as a read
  // past the end.
  std::string revoked_request(size_t i) {
    std::vector<std::string> out;
    for (const auto& c : sw.w.dev.calls())
      if (c.action == "revokeDevelopmentCert") out.push_back(*c.request.find("serialNumber")->as_string());
    return i < out.size() ? out[i] : "";
  }
};

TEST(CertificateIdentityTest, RevokedCertificateIsNeverReusedNorOfferedForRevocation) {
  std::vector<std::vector<std::string>> offered;
  // An ordinary function that records what it was offered and hands back the task made by ours().
  // Not being a coroutine, it is done with its captured reference before that task runs.
  auto recording = [&offered](std::vector<DevelopmentCertificate> listed) {
    std::vector<std::string> serials;
    for (const auto& c : listed) serials.push_back(c.serial_number.value_or(""));
    offered.push_back(serials);
    return ours(std::move(listed));
  };
  struct Case {
    const char* what;
    MaxCertsBehavior behavior;
  } cases[] = {{"revoke last", MaxCertsBehavior::revoke_last()}, {"prompt", MaxCertsBehavior::prompt(recording)}};
  for (Case& c : cases) {
    // The record is shared by the cases and must start empty, or the count of prompts would
    // include an earlier case.
    offered.clear();
    RevokedWorld rw;
    auto identity = run(CertificateIdentity::retrieve(rw.sw.w.session(), rw.sw.team(), rw.sw.settings(c.behavior)));
    ASSERT_TRUE(identity) << c.what << ": " << text(identity.error());
    // The revoked certificate holds the key but a new one was requested; the
    // working one was revoked to make room, the revoked one left alone.
    EXPECT_EQ(rw.sw.calls("submitDevelopmentCSR"), 2u + 2u) << c.what;
    EXPECT_EQ(rw.sw.calls("revokeDevelopmentCert"), 1u) << c.what;
    EXPECT_EQ(rw.revoked_request(0), rw.working_serial) << c.what;
    // The serial number is turned into hexadecimal text to compare with the strings the fake
    // keeps. OpensslPtr frees the number, while the text is a separate buffer that has to be
    // released with OPENSSL_free.
    vz::OpensslPtr<BIGNUM, BN_free> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(identity->certificate.get()), nullptr));
    char* hex = BN_bn2hex(serial.get());
    EXPECT_NE(std::string(hex), rw.revoked_serial) << c.what;
    EXPECT_NE(std::string(hex), rw.working_serial) << c.what;
    OPENSSL_free(hex);
    if (c.behavior.kind == MaxCertsBehavior::Kind::Prompt) {
      // Equality with a list of one list checks two things: the choice was asked for once, and it
      // was offered a single certificate.
      EXPECT_EQ(offered, (std::vector<std::vector<std::string>>{{rw.working_serial}})) << "only the current one";
    }
  }
}

TEST(CertificateIdentityTest, AlreadyRevokedAnswerFreesTheSlot) {
  // Another computer revokes the working certificate while the choice is
  // made: Apple refuses to revoke it again, and the slot is free all the same.
  RevokedWorld rw;
  // `listed` was fetched before this callback revokes the certificate in the fake, so ours() still
  // names its serial number. The pipeline then asks to revoke something that is already revoked.
  auto meanwhile = [&rw](std::vector<DevelopmentCertificate> listed) {
    rw.sw.assets.with_assets([](FakeDeveloperAssets::Assets& a) {
      a.certificates[kTeam][0].revoked = true;
      return 0;
    });
    return ours(std::move(listed));
  };
  auto identity =
      run(CertificateIdentity::retrieve(rw.sw.w.session(), rw.sw.team(), rw.sw.settings(MaxCertsBehavior::prompt(meanwhile))));
  ASSERT_TRUE(identity) << text(identity.error());
  // The refused revocation counts as a call. It is not repeated, and the request that follows it
  // succeeds.
  EXPECT_EQ(rw.sw.calls("revokeDevelopmentCert"), 1u);
  EXPECT_EQ(rw.sw.calls("submitDevelopmentCSR"), 2u + 2u);
}

// The blocks share one account with three teams, so the count of team listings runs on from block
// to block. Each block makes its own Sideloader, as the chosen team is kept there.
TEST(TeamChoice, ModesAndCache) {
  SignWorld sw;
  sw.w.dev.with_state([](auto& st) {
    st.teams.push_back({"TEAMBBBBBB", "Bob"});
    st.teams.push_back({"TEAMCCCCCC", "Carol"});
    return 0;
  });
  {
    vz::log::ScopedCapture logs;
    Sideloader s = sw.sideloader();
    // By default the first team listed is taken. The second call is answered from the kept choice,
    // which is why one listing is enough for both.
    EXPECT_EQ(run(s.select_team())->team_id, kTeam);
    EXPECT_EQ(run(s.select_team())->team_id, kTeam);
    EXPECT_EQ(sw.calls("listTeams"), 1u);
    EXPECT_TRUE(logs.contains(vz::log::Level::Info, "tandril::sideload::sideloader",
                              "Multiple developer teams found, first team as per configuration"));
  }
  {
    static int asked = 0;
    // Asking every time means listing every time as well: these two calls bring the total from one
    // to three. The third entry is the last team added above, as the prompt sees the teams in the
    // account's order.
    Sideloader s = sw.sideloader(MaxCertsBehavior::error(), TeamSelection::prompt_always([](const auto& teams) {
      ++asked;
      return std::optional<std::string>(teams[2].team_id);
    }));
    EXPECT_EQ(run(s.select_team())->team_id, "TEAMCCCCCC");
    EXPECT_EQ(run(s.select_team())->team_id, "TEAMCCCCCC");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(sw.calls("listTeams"), 3u);
  }
  {
    Sideloader s = sw.sideloader(MaxCertsBehavior::error(), TeamSelection::prompt_once([](const auto&) {
      // The same letters as an existing ID but in lower case: the match is exact, and an answer
      // that fits no team is an error, without falling back to the first.
      return std::optional<std::string>("teamcccccc");
    }));
    auto r = run(s.select_team());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No team found with ID teamcccccc");
    // An empty answer means that the user chose nothing, which has its own message, apart from an
    // unknown ID.
    Sideloader none = sw.sideloader(MaxCertsBehavior::error(), TeamSelection::prompt_once([](const auto&) {
      return std::optional<std::string>();
    }));
    EXPECT_EQ(run(none.select_team()).error().message(), "No team selected");
  }
  sw.w.dev.with_state([](auto& st) { st.teams.clear(); return 0; });
  // A new Sideloader has no kept team, so it has to list and finds none. The failure must leave
  // nothing in the cache either.
  Sideloader s = sw.sideloader();
  EXPECT_EQ(run(s.select_team()).error().message(), "No developer teams available");
  EXPECT_FALSE(s.cached_team());
}

TEST(CertificateChain, FromTheProfileUpToTheRoot) {
  const auto& ca = sealtide_test::test_ca();
  Certificate leaf = *certificate_from_der(ca.leaf_der);
  // The certificates are given in the wrong order and with one twice. The chain must run from the
  // leaf's issuer up to the root, hold each once and leave out the leaf itself.
  auto chain = build_certificate_chain(leaf.get(), {ca.root_der, ca.intermediate_der, ca.intermediate_der});
  ASSERT_TRUE(chain) << chain.error().chain_text();
  EXPECT_EQ(*chain, (std::vector<std::string>{ca.intermediate_der, ca.root_der}));
  // With the intermediate left out, the leaf's issuer cannot be found, and the chain is an error
  // and not a shorter chain.
  auto missing = build_certificate_chain(leaf.get(), {ca.root_der});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("missing issuer certificate "));
  EXPECT_TRUE(missing.error().message().ends_with(" for the code-signing certificate chain"));
  // Undecodable input is reported as such and not as a missing issuer, so decoding comes before
  // the search.
  auto bad = build_certificate_chain(leaf.get(), {"junk"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to decode chain certificate");
  Certificate root = *certificate_from_der(ca.root_der);
  EXPECT_TRUE(build_certificate_chain(root.get(), {})->empty()) << "a self-issued leaf has an empty chain";
}

namespace {
// A certificate named `subject`, issued under the name `issuer` (signed by a
// key of its own: the chain is made by names, not by signatures).
std::string named_certificate(X509_NAME* subject, X509_NAME* issuer) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  // OpenSSL copies both names and takes its own reference to the key below, so the caller keeps
  // its names and the key can be freed here at the end.
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  X509_set_pubkey(x, key);
  // Signing comes after all fields are set, because the signature covers them.
  X509_sign(x, key, EVP_sha256());
  std::string der = *certificate_der(x);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}
}  // namespace

TEST(CertificateChain, AppleIntermediateTheProfileLacksComesFromTheBuiltIns) {
  const std::string wwdr_der(tandril::apple_certificates::wwdr_g3_der());
  const std::string root_der(tandril::apple_certificates::root_ca_der());
  Certificate wwdr = *certificate_from_der(wwdr_der);
  Certificate root = *certificate_from_der(root_der);
  vz::OpensslPtr<X509_NAME, X509_NAME_free> developer(X509_NAME_new());
  X509_NAME_add_entry_by_txt(developer.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Apple Development: someone"), -1, -1, 0);
  // A development certificate as Apple issues it, under the intermediate.
  Certificate leaf = *certificate_from_der(named_certificate(developer.get(), X509_get_subject_name(wwdr.get())));
  // A profile's own certificate under the intermediate's name comes first.
  std::string profile_copy = named_certificate(X509_get_subject_name(wwdr.get()), X509_get_subject_name(root.get()));
  struct Case {
    const char* what;
    // `profile` is what the profile would carry; `chain` is the expected result. Where the profile
    // lacks a link the built-ins fill it, and a root present in both appears once.
    std::vector<std::string> profile;
    std::vector<std::string> chain;
  } cases[] = {
      {"the profile carries none", {}, {wwdr_der, root_der}},
      {"the profile carries the root only", {root_der}, {wwdr_der, root_der}},
      {"the profile's copy before the built-in", {profile_copy}, {profile_copy, root_der}},
  };
  for (const Case& c : cases) {
    auto chain = build_certificate_chain(leaf.get(), c.profile);
    ASSERT_TRUE(chain) << c.what << ": " << chain.error().chain_text();
    EXPECT_EQ(*chain, c.chain) << c.what;
  }
}

TEST(AppIdsAndGroups, QuotaRegistrationFeaturesAndAssignment) {
  SignWorld sw;
  auto session = sw.w.session();
  auto team = sw.team();
  // Puts an unrelated App ID on the account. It accounts for one of the addAppId calls counted
  // below and must not turn up in the results for this app.
  ASSERT_TRUE(run(tandril::dev::app_ids::add_app_id(session, team, "com.other.app", "Other")));
  // The bundle exists only in memory, which is enough because registration works from the
  // identifiers and names in `info`. The main one and two extensions make three App IDs.
  Bundle main;
  main.info.set("CFBundleIdentifier", "com.example.demo.TEAM123456");
  main.info.set("CFBundleName", "Demo");
  for (const char* id : {"com.example.demo.TEAM123456.a", "com.example.demo.TEAM123456.b"}) {
    Bundle e;
    e.info.set("CFBundleIdentifier", id);
    main.app_extensions.push_back(std::move(e));
  }
  // Builds a one-time answer with an empty list, so that all of the app's identifiers look
  // missing, and with the quota the test wants to try.
  auto reply = [](std::optional<int64_t> available) {
    vz::PlistDict d;
    d.set("appIds", vz::PlistArray{});
    if (available) d.set("availableQuantity", *available);
    return FakeDeveloperServices::plist_response(d);
  };

  // The other app's App ID does not count: all three are missing.
  sw.w.dev.queue_action("listAppIds", reply(0));
  auto refused = run(register_app_ids(session, team, main));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Not enough available app IDs. 3 are required, but only 0 are available.");
  EXPECT_EQ(sw.calls("addAppId"), 1u);

  vz::log::ScopedCapture logs;
  // A negative quota is logged and then not held against the app: registration goes ahead, where
  // zero was refused above.
  sw.w.dev.queue_action("listAppIds", reply(-1));
  auto registered = run(register_app_ids(session, team, main));
  ASSERT_TRUE(registered) << text(registered.error());
  EXPECT_TRUE(logs.contains(vz::log::Level::Warn, "tandril::sideload::application",
                            "Apple reports a negative number of available app IDs (-1), which shouldn't be possible."));
  std::vector<std::string> ids;
  for (const auto& a : *registered) ids.push_back(a.identifier);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"com.example.demo.TEAM123456", "com.example.demo.TEAM123456.a",
                                           "com.example.demo.TEAM123456.b"}))
      << "the other app's App ID is not among them";
  EXPECT_EQ(sw.calls("addAppId"), 4u);
  // No answer is queued this time, so the fake lists its real state, finds all three App IDs, and
  // the count stays at four: one unrelated and three of this app.
  auto again = run(register_app_ids(session, team, main));
  ASSERT_TRUE(again);
  EXPECT_EQ(sw.calls("addAppId"), 4u) << "nothing is added twice";

  // The group is made once; the feature is turned on once; every App ID is
  // assigned.
  auto group = run(register_app_groups(session, team, "Demo", "group.com.example.demo.TEAM123456"));
  ASSERT_TRUE(group);
  ASSERT_TRUE(run(register_app_groups(session, team, "Demo", "group.com.example.demo.TEAM123456")));
  EXPECT_EQ(sw.calls("addApplicationGroup"), 1u);
  std::vector<tandril::dev::AppId> app_ids = *again;
  // `app_ids` is updated in place: the feature shows as on in the caller's copy afterwards. That
  // is why the second call below, made with the same list, sends no feature update.
  ASSERT_TRUE(run(configure_app_ids(session, team, app_ids, *group, false)));
  EXPECT_EQ(sw.calls("updateAppId"), 3u);
  EXPECT_EQ(sw.calls("assignApplicationGroupToAppId"), 3u);
  for (const auto& a : app_ids) EXPECT_EQ(a.features.find(std::string(kAppGroupsFeature))->as_bool(), true);
  ASSERT_TRUE(run(configure_app_ids(session, team, app_ids, *group, false)));
  EXPECT_EQ(sw.calls("updateAppId"), 3u) << "a feature already on is not sent again";
  // Assignment is sent on each run, whether or not it was made before: three calls each time, six
  // in all.
  EXPECT_EQ(sw.calls("assignApplicationGroupToAppId"), 6u);

  // A feature missing from the list is different from one that is off. It cannot be read as a
  // boolean, so configuring stops with an error that names the key.
  app_ids[1].features.erase(kAppGroupsFeature);
  auto missing = run(configure_app_ids(session, team, app_ids, *group, false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Plist missing boolean for key 'APG3427HIY'");
  // For this special app the group does not follow its own identifier: "com.example.demo" is
  // ignored, and the group is the SideStore one with the team ID added.
  EXPECT_EQ(app_group_identifier(SpecialApp::SideStoreLiveContainer, "com.example.demo.A1B2C3D4E5", "A1B2C3D4E5"),
            "group.com.SideStore.SideStore.A1B2C3D4E5");
}

// Works on Info.plist files alone; the new identifiers are computed without any executable or
// account.
TEST(NewIdentifiers, ExtensionsMoveUnderTheNewMainIdentifier) {
  TempDir d;
  fs::path app = d / "A.app";
  write_bytes(app / "Info.plist", info("com.example.app", "A"));
  write_bytes(app / "PlugIns/Share.appex/Info.plist", info("com.example.app.share", "Share"));
  // Begins with the main identifier but has no dot after it. The match is on plain text, so the
  // rest "share" is simply put behind the new identifier, giving
  // "com.example.app.A1B2C3D4E5share".
  write_bytes(app / "PlugIns/Plain.appex/Info.plist", info("com.example.appshare", "Plain"));
  write_bytes(app / "Frameworks/F.framework/Info.plist", info("com.vendor.f", "F"));
  auto ids = signing_bundle_identifiers(app, "A1B2C3D4E5");
  ASSERT_TRUE(ids) << text(ids.error());
  std::vector<std::string> sorted = *ids;
  // Sorting starts at the second entry because the main app's identifier must come first; the
  // order of the extensions is left open. The framework does not appear in the list at all.
  std::sort(sorted.begin() + 1, sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"com.example.app.A1B2C3D4E5", "com.example.app.A1B2C3D4E5.share",
                                              "com.example.app.A1B2C3D4E5share"}));
  // An extension with exactly the main app's identifier is refused too: it must add something to
  // it, or both bundles would end up with the same new identifier.
  write_bytes(app / "PlugIns/Same.appex/Info.plist", info("com.example.app", "Same", "Same Name"));
  auto same = signing_bundle_identifiers(app, "A1B2C3D4E5");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "Extension Same Name is not part of the main app bundle identifier: com.example.app");
}
