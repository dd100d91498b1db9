// The whole road on the standalone phone's setup: list the phone, pair
// through Trust, save the record with the daemon, copy an app, install it,
// look it up, list profiles and keep a heartbeat.
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/phone/app_check.hpp"
#include "fakes/phone/setup.hpp"
#include "ostrel/provider.hpp"
#include "ostrel/services/afc.hpp"
#include "ostrel/services/heartbeat.hpp"
#include "ostrel/services/installation_proxy.hpp"
#include "ostrel/services/misagent.hpp"
#include "ostrel/services/pair.hpp"
#include "ostrel/usbmuxd.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace ostrel;
using namespace ostrel::services;

// Walks one client coroutine through pairing, app upload, install, lookup, profiles and heartbeat,
// with the simulated phone, the multiplexer and the client on one io_context and one thread. The
// walk leaves counts, last progress values and a log of stages in a shared struct, which the test
// reads once the coroutine has ended. Pairing must come first, because the later services connect
// through a provider that is handed no pairing record. A step that fails ends the walk with its
// error, and the log shows the last stage reached.
struct Road {
  std::vector<std::string> log;
  uint64_t last_percent = 0;
  double last_fraction = 0;
  size_t apps = 0, profiles = 0;
  // True when the 300 ms limit ran out with the loop still going, as with_timeout then gives an
  // empty result. A loop that ends sooner fills the result with its error.
  bool heartbeat_kept = false;
};

vz::Task<vz::Status> walk(MuxAddress mux, fs::path app, Road& road) {
  VZ_CO_TRY(MuxConnection list_conn, co_await mux.connect(0));
  VZ_CO_TRY(std::vector<MuxDevice> devices, co_await list_conn.list_devices());
  // The check also guards front(), which is undefined on an empty vector.
  if (devices.size() != 1) co_return unexpected_response("one phone expected");
  const MuxDevice phone = devices.front();

  UsbmuxdProvider provider(mux, phone.device_id, phone.udid, phone.device_id, "velto-companion");
  {
    VZ_CO_TRY(MuxConnection buid_conn, co_await mux.connect(0));
    VZ_CO_TRY(std::string buid, co_await buid_conn.read_buid());
    VZ_CO_TRY(LockdownClient lockdown, co_await LockdownClient::connect(provider));
    VZ_CO_TRY(PairingFile record, co_await lockdown::pair(lockdown, "7E1D2C3B-4A59-4687-9786-A5B4C3D2E1F0", buid,
                                                          "Velto Zozevadir", std::chrono::milliseconds(20)));
    // The udid has to be set before serialize, since the daemon gets those bytes. The record
    // itself ends with this block, so later connections depend on what the daemon saved.
    record.udid = phone.udid;
    VZ_CO_TRY(std::string bytes, record.serialize());
    VZ_CO_TRY(MuxConnection save_conn, co_await mux.connect(0));
    VZ_CO_TRY_STATUS(co_await save_conn.save_pair_record(phone.udid, bytes));
    road.log.push_back("paired");
  }
  {
    VZ_CO_TRY(afc::AfcClient client, co_await afc::AfcClient::connect(provider));
    VZ_CO_TRY(std::string staged, co_await afc::upload_app(client, app, [&](double f) { road.last_fraction = f; }));
    VZ_CO_TRY(InstallationProxyClient installer, co_await InstallationProxyClient::connect(provider));
    VZ_CO_TRY_STATUS(co_await installer.install(staged, [&](uint64_t p) { road.last_percent = p; }));
    VZ_CO_TRY(installation_proxy::LookupResult apps, co_await installer.lookup());
    road.apps = apps.count("one.velto.road");
    road.log.push_back("installed");
  }
  {
    VZ_CO_TRY(MisagentClient misagent, co_await MisagentClient::connect(provider));
    VZ_CO_TRY(std::vector<std::string> profiles, co_await misagent.copy_all());
    road.profiles = profiles.size();
  }
  road.log.push_back("profiles");
  VZ_CO_TRY(HeartbeatClient heartbeat, co_await HeartbeatClient::connect(provider));
  road.log.push_back("heartbeat");
  // Still beating after a while: the first ping was answered and the loop waits for the next.
  road.heartbeat_kept = !co_await vz::with_timeout(heartbeat::heartbeat_loop(heartbeat), std::chrono::milliseconds(300));
  co_return vz::ok();
}

TEST(Road, PairUploadInstallLookUpProfilesHeartbeat) {
  const fs::path root = fs::temp_directory_path() / ("ostrel-road-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "Road.app");
  vz::PlistDict info;
  info.set("CFBundleIdentifier", "one.velto.road");
  info.set("CFBundleExecutable", "Road");
  // The temporary stream closes at the semicolon, so the plist is on disk before sealing reads it.
  // No Road executable is written here; the last file check shows that sealing supplies it.
  std::ofstream(root / "Road.app/Info.plist") << vz::plist_to_xml(vz::Plist(info)).value();
  std::ofstream(root / "Road.app/road.bin") << std::string(300'000, 'r');
  // Signed and sealed as the phone wants it.
  fakes::phone::seal_app_for_phone(root / "Road.app", {.udid = "00008110-000A1B2C3D4E5F60"});

  asio::io_context io;
  // The udid must equal the one the app is sealed for, or the install is refused.
  const std::string json = R"({"phones":[{"udid":"00008110-000A1B2C3D4E5F60","folder":")" + (root / "phone").string() +
                           R"(","trust":"accepted","trustAfter":2}]})";
  auto setup = fakes::phone::build_setup(io.get_executor(), json);
  ASSERT_TRUE(setup.ok()) << setup.error().chain_text();
  const std::string socket = (root / "mux.sock").string();
  ASSERT_TRUE(setup->mux->listen_unix(socket));

  Road road;
  auto done = asio::co_spawn(io, walk(MuxAddress::unix_socket(socket), root / "Road.app", road), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // This thread also runs the coroutine, so a blocking wait on the future would hang. The future
  // is polled with a zero wait, and between polls at most one handler runs.
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << road.log.size();
  auto status = done.get();
  EXPECT_TRUE(status.ok()) << debug_text(status.error());
  EXPECT_EQ(road.log, (std::vector<std::string>{"paired", "installed", "profiles", "heartbeat"}));
  EXPECT_DOUBLE_EQ(road.last_fraction, 1.0);
  // The last percentage reported is 90: completion shows as install returning, not as 100.
  EXPECT_EQ(road.last_percent, 90u);
  EXPECT_EQ(road.apps, 1u);
  EXPECT_EQ(road.profiles, 0u);
  EXPECT_TRUE(road.heartbeat_kept);
  EXPECT_TRUE(fs::is_regular_file(root / "phone/installed/one.velto.road/Road.app/Road"));

  setup->mux->stop();
  for (auto& p : setup->phones) p->stop();
  fs::remove_all(root);
}

}  // namespace
