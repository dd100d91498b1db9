// The installing phase against the simulated phone: the copy over AFC, the
// install through the installation proxy and the check of the app list.
#include <gtest/gtest.h>

#include "app/errors.hpp"
#include "app/install/install.hpp"
#include "fakes/phone/app_check.hpp"
#include "ostrel/services/afc.hpp"
#include "phones/phones_world.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"
#include "vz/plist.hpp"

namespace phones_test {
namespace {

namespace fs = std::filesystem;

// Runs copy_install_check directly, without the job steps that come before it. make_app leaves a
// sealed bundle on disk, phone_of describes the simulated phone it was sealed for, and the two go
// in together with the id of a job started from an empty request. Afterwards the tests read three
// places: the returned result, the job's entry in state_, and the phone's own staging folder and
// app list.
class CopyPhase : public PhonesWorld {
 protected:
  // An app signed and sealed for `sim`, as the phone takes it.
  fs::path make_app(const std::string& id, const std::string& build, const SimPhone& sim) {
    fs::path app = dir_ / "work" / "A.app";
    fs::create_directories(app / "Sub");
    vz::PlistDict d;
    // The id is written as given, so a test passes the final one with its team suffix, such as
    // a.b.TEAM, and looks for the same string in the phone's app list.
    d.set("CFBundleIdentifier", vz::Plist(id));
    d.set("CFBundleVersion", vz::Plist(build));
    d.set("CFBundleExecutable", vz::Plist(std::string("A")));
    EXPECT_TRUE(vz::write_file_atomic(app / "Info.plist", vz::plist_to_xml(vz::Plist(d)).value()));
    EXPECT_TRUE(vz::write_file_atomic(app / "big.bin", std::string(3'000'000, 'x')));
    EXPECT_TRUE(vz::write_file_atomic(app / "Sub" / "r.txt", "resource"));
    // Sealing comes last because it covers what the folder holds at that moment. A test that adds
    // to the bundle afterwards has to seal it again, as the link test does.
    fakes::phone::seal_app_for_phone(app, {.udid = sim.udid()});
    return app;
  }
  // Only the udid comes from the simulated phone; it is what ties this record to one phone when a
  // test has several. The name and the iOS version are fixed.
  vzl::Phone phone_of(const SimPhone& sim) {
    vzl::Phone p;
    p.udid = sim.udid();
    p.name = "Test iPhone";
    p.iosVersion = "17.4";
    p.connection = vzl::kUsb;
    p.trusted = true;
    return p;
  }
};

TEST_F(CopyPhase, CopiesInstallsAndFindsTheApp) {
  auto& sim = add_phone({.udid = "00008110-000C"});
  std::string job = vzl::start_install_job(state_, vzl::InstallRequest{});
  auto app = make_app("a.b.TEAM", "42", sim);
  auto r = run(vzl::copy_install_check(*state_, job, {phone_of(sim), app, "a.b.TEAM", std::string("42")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(sim.services->installed_apps().contains("a.b.TEAM"));
  EXPECT_EQ(*vz::read_file(sim.services->afc_root() / "PublicStaging/A.app/Sub/r.txt"), "resource");
  // Success of this phase does not end the job: it is still Installing, with the message of the
  // last check and at least 97 % progress.
  auto j = *vzl::job_by_id(*state_, job);
  EXPECT_EQ(j.state, vzl::JobState::Installing);
  EXPECT_EQ(j.message, "Checking the app is on your iPhone");
  EXPECT_GE(j.progress, 0.97f);
}

TEST_F(CopyPhase, AnotherBuildOnThePhoneOrARefusedInstallFails) {
  auto& sim = add_phone({.udid = "00008110-000D"});
  auto app = make_app("a.b.TEAM", "42", sim);
  std::string job = vzl::start_install_job(state_, vzl::InstallRequest{});
  // The bundle holds build 42 and the call asks for 43, so the app list shows another build than
  // the one expected. That is how a phone that kept its old version looks to the check.
  auto older = run(vzl::copy_install_check(*state_, job, {phone_of(sim), app, "a.b.TEAM", std::string("43")}));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(),
            "Your iPhone still has the older version of the app, so unlock it and press Install again.");
  // The code is a C string, so it is compared by content; EXPECT_EQ would compare two addresses.
  EXPECT_STREQ(vzl::job_by_id(*state_, job)->code, "notOnPhone");

  sim.services->set_install_failure(fakes::phone::FakeInstallFailure{
      "ApplicationVerificationFailed", "A valid provisioning profile for this executable was not found."});
  std::string job2 = vzl::start_install_job(state_, vzl::InstallRequest{});
  // This call asks for the matching build 42, which leaves the phone's refusal as the one reason
  // to fail.
  auto refused = run(vzl::copy_install_check(*state_, job2, {phone_of(sim), app, "a.b.TEAM", std::string("42")}));
  ASSERT_FALSE(refused);
  EXPECT_NE(vzl::failure_kind_for_message(refused.error().message()), vzl::FailureKind::Unknown)
      << refused.error().message();
}

// The phone's AFC service drops the first connection as soon as it opens;
// later connections are served as usual.
struct DropFirst {
  std::shared_ptr<fakes::phone::FakePhoneServices> services;
  // Includes the dropped connection, so one retry brings it to 2.
  int connections = 0;
};

// The shared pointer is taken by value, so the coroutine frame keeps the counter and the services
// alive while it is suspended. The connection is a reference and has to outlive the coroutine.
vz::Task<void> drop_first_afc(std::shared_ptr<DropFirst> drop, fakes::phone::FakeConn& conn) {
  // Returning before anything is read or written is what drops the connection. The increment comes
  // first, so the first connection sees 1 and the second, seeing 2, is served.
  if (++drop->connections == 1) co_return;
  co_await drop->services->serve(fakes::phone::kFakeAfc, conn);
}

TEST_F(CopyPhase, ADroppedConnectionIsTriedOnceMore) {
  auto& sim = add_phone({.udid = "00008110-000E"});
  auto drop = std::make_shared<DropFirst>();
  drop->services = sim.services;
  fakes::phone::ServiceSpec spec;
  spec.tls = false;
  spec.handler = [drop](std::shared_ptr<fakes::phone::FakePhone>, fakes::phone::FakeConn& conn) {
    return drop_first_afc(drop, conn);
  };
  sim.phone->add_service(std::string(fakes::phone::kFakeAfc), std::move(spec));
  std::string job = vzl::start_install_job(state_, vzl::InstallRequest{});
  auto app = make_app("a.b.TEAM", "42", sim);
  vz::log::ScopedCapture logs;
  auto r = run(vzl::copy_install_check(*state_, job, {phone_of(sim), app, "a.b.TEAM", std::string("42")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(drop->connections, 2);
  EXPECT_TRUE(sim.services->installed_apps().contains("a.b.TEAM"));
  EXPECT_EQ(r->phone.udid, sim.udid());
  // The retry asks the phone to start the service again instead of reusing the first start, so the
  // starts match the two connections.
  EXPECT_EQ(service_starts(sim, "com.apple.afc"), 2);
}

TEST_F(CopyPhase, ALinkToAFileOfTheAppGoesAsThatFileAndOtherLinksStayBehind) {
  auto& sim = add_phone({.udid = "00008110-000F"});
  auto app = make_app("a.b.TEAM", "42", sim);
  fs::create_directory_symlink("Sub", app / "SubLink");
  fs::create_symlink("Sub/r.txt", app / "Link.txt");
  // The target is relative to the folder of the link, so it means work/outside.txt, beside the
  // app. That file is created below, so this link is left behind for pointing outside and not for
  // pointing at nothing.
  fs::create_symlink("../outside.txt", app / "Outside.txt");
  fs::create_symlink("Missing.txt", app / "Dangling.txt");
  ASSERT_TRUE(vz::write_file_atomic(app.parent_path() / "outside.txt", "not the app's"));
  // Sealed again with the link as the file that reaches the phone.
  fakes::phone::seal_app_for_phone(app, {.udid = sim.udid()});
  // The size counts the linked file once more, so the copy ends at its full share.
  auto size = ostrel::services::afc::tree_size(app);
  ASSERT_TRUE(size);
  uint64_t files = 0;
  // Links are ruled out first because is_regular_file follows them and would count Link.txt and
  // Outside.txt. The sum therefore lacks Link.txt, whose 8 bytes are added in the comparison.
  for (const auto& e : fs::recursive_directory_iterator(app))
    if (!e.is_symlink() && e.is_regular_file()) files += e.file_size();
  EXPECT_EQ(*size, files + std::string("resource").size());
  std::string job = vzl::start_install_job(state_, vzl::InstallRequest{});
  auto r = run(vzl::copy_install_check(*state_, job, {phone_of(sim), app, "a.b.TEAM", std::string("42")}));
  ASSERT_TRUE(r) << r.error().message();
  fs::path staged = sim.services->afc_root() / "PublicStaging" / "A.app";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staged / "Link.txt")));
  EXPECT_EQ(*vz::read_file(staged / "Link.txt"), "resource");
  // symlink_status looks at the entry itself, so a dangling link that was copied as a link would
  // be found here too, where a plain exists on the path would miss it.
  for (const char* left : {"SubLink", "Outside.txt", "Dangling.txt"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged / left))) << left;
}

}  // namespace
}  // namespace phones_test
