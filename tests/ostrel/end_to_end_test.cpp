// The whole road as the application drives it: daemon list, providers,
// lockdown values, pairing record, session TLS and a started service, for a
// cable phone and a network phone, with the simulated multiplexer set up
// from the same JSON description the standalone program reads.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "fakes/phone/setup.hpp"
#include "harness.hpp"
#include "ostrel/provider.hpp"
#include "ostrel/services/lockdown.hpp"

using namespace ostrel;
using namespace ostrel_test;
namespace fp = fakes::phone;

namespace {

// A loopback address (127.x.y.z) with nothing on port 62078.
std::string free_loopback_address() {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> byte(1, 254);
  asio::io_context io;
  for (int i = 0; i < 32; ++i) {
    auto addr = asio::ip::make_address_v4(fmt::format("127.{}.{}.{}", byte(gen), byte(gen), byte(gen)));
    boost::system::error_code ec;
    asio::ip::tcp::acceptor probe(io);
    probe.open(asio::ip::tcp::v4(), ec);
    probe.bind({addr, 62078}, ec);
    if (!ec) return addr.to_string();
  }
  return {};
}

fp::ServiceSpec echo_service() {
  return {[](std::shared_ptr<fp::FakePhone>, fp::FakeConn& conn) -> vz::Task<void> {
            while (auto msg = co_await conn.read_message())
              if (!co_await conn.write_message(*msg)) break;
          },
          true};
}

// Lockdown values, session and one started service through `provider`.
vz::Task<vz::Result<std::string>> talk_to_phone(const OstrelProvider& provider) {
  VZ_CO_TRY(LockdownClient client, co_await LockdownClient::connect(provider));
  VZ_CO_TRY(vz::Plist name, co_await client.get_value("DeviceName"));
  VZ_CO_TRY(PairingFile pairing, co_await provider.load_pairing_file());
  VZ_CO_TRY(bool legacy, co_await client.start_session(pairing));
  VZ_CO_TRY(auto service, co_await client.start_service("com.example.echo"));
  VZ_CO_TRY(DeviceConnection conn, co_await provider.connect(service.port));
  if (service.tls) VZ_CO_TRY_STATUS(co_await conn.start_tls(pairing, legacy));
  vz::PlistDict hello;
  hello.set("Hello", *name.as_string());
  VZ_CO_TRY_STATUS(co_await conn.send_plist(vz::Plist(hello)));
  VZ_CO_TRY(vz::PlistDict back, co_await conn.read_plist());
  co_return *back.find("Hello")->as_string();
}

}  // namespace

class EndToEndTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(UnixAndTcp, EndToEndTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Unix"; });

TEST_P(EndToEndTest, ListsPhonesReadsValuesStartsSessionAndService) {
  std::string net_addr = free_loopback_address();
  if (net_addr.empty()) GTEST_SKIP() << "no free loopback address for the network phone";
  asio::io_context io;
  std::string json = fmt::format(R"({{"phones": [
      {{"udid": "00008110-000A1B2C3D4E5F60", "name": "Cable Phone", "paired": true}},
      {{"udid": "00008030-001122334455667A", "name": "Air Phone", "deviceId": 9,
        "connection": "Network", "address": "{}", "paired": true}},
      {{"udid": "00008030-0099887766554433", "name": "Stranger", "deviceId": 12}}]}})",
                                 net_addr);
  auto setup = fp::build_setup(io.get_executor(), json);
  ASSERT_TRUE(setup.ok()) << setup.error().chain_text();
  for (auto& phone : setup->phones) phone->add_service("com.example.echo", echo_service());
  std::string path = fmt::format("/tmp/ostrel-e2e-{}.sock", ::getpid());
  MuxAddress addr = MuxAddress::unix_socket(path);
  if (GetParam()) {
    auto port = setup->mux->listen_tcp();
    ASSERT_TRUE(port);
    addr = MuxAddress::tcp({asio::ip::address_v4::loopback(), *port});
  } else {
    ASSERT_TRUE(setup->mux->listen_unix(path));
  }

  auto mux = run_on(io, addr.connect(0));
  ASSERT_TRUE(mux.ok());
  auto devices = run_on(io, mux->list_devices());
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[1].connection_type.debug_text(), "Network(" + net_addr + ")");

  // Cable phone through the daemon.
  const MuxDevice& cable = (*devices)[0];
  UsbmuxdProvider usb(addr, cable.device_id, cable.udid, cable.device_id, "velto-companion");
  auto usb_talk = run_on(io, talk_to_phone(usb));
  ASSERT_TRUE(usb_talk.ok()) << debug_text(usb_talk.error());
  EXPECT_EQ(*usb_talk, "Cable Phone");

  // Network phone straight over TCP, with the record the daemon keeps.
  const MuxDevice& air = (*devices)[1];
  auto record = run_on(io, mux->read_pair_record(air.udid));
  ASSERT_TRUE(record.ok());
  TcpProvider direct(air.connection_type.address, std::nullopt, *record, "velto-companion");
  auto direct_talk = run_on(io, talk_to_phone(direct));
  ASSERT_TRUE(direct_talk.ok()) << debug_text(direct_talk.error());
  EXPECT_EQ(*direct_talk, "Air Phone");

  // A phone this computer never paired with: the daemon has no record.
  const MuxDevice& stranger = (*devices)[2];
  UsbmuxdProvider unpaired(addr, stranger.device_id, stranger.udid, stranger.device_id, "velto-companion");
  auto refused = run_on(io, talk_to_phone(unpaired));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(detail_of(refused.error())->text, "missing PairRecordData in pair record response");

  setup->mux->stop();
  for (auto& p : setup->phones) p->stop();
}

namespace {
// Debian's usbmuxd, started for this test in a mount namespace of its own:
// the daemon's fixed socket (/var/run/usbmuxd) and pair-record folder
// (/var/lib/lockdown) are folders of the test there, so test runs beside
// each other, and a system daemon, never meet. The test's folder is bound
// over /var/lib, which always exists, since the daemon's package makes no
// /var/lib/lockdown until its first saved record.
class PrivateDaemon {
 public:
  PrivateDaemon() {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("vz-usbmuxd-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "lib" / "lockdown");
  }
  ~PrivateDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string socket_path() const { return (dir_ / "run" / "usbmuxd").string(); }

  // Starts the daemon in the foreground and waits until its socket answers;
  // nothing when it runs, else why it cannot run here.
  std::optional<std::string> start(asio::io_context& io) {
    const char* daemon = "/usr/sbin/usbmuxd";
    const char* unshare = "/usr/bin/unshare";
    if (::access(daemon, X_OK) != 0) return "Debian's usbmuxd is not installed (scripts/packages.txt lists it)";
    if (::access(unshare, X_OK) != 0) return "unshare(1) is missing";
    const std::string log = (dir_ / "daemon.log").string();
    const std::string run = (dir_ / "run").string();
    const std::string lib = (dir_ / "lib").string();
    pid_ = ::fork();
    if (pid_ < 0) return std::string("fork failed: ") + std::strerror(errno);
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execl(unshare, unshare, "--mount", "--propagation", "private", "/bin/sh", "-c",
              "mount --bind \"$1\" /run && mount --bind \"$2\" /var/lib && exec \"$3\" -f -n", "sh",
              run.c_str(), lib.c_str(), daemon, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Generous: a busy machine may take long to start it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::ifstream in(log);
        std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return "usbmuxd could not start in a mount namespace of its own (needs root): " + said;
      }
      if (std::filesystem::exists(socket_path()) &&
          run_on(io, MuxAddress::unix_socket(socket_path()).connect(0, std::chrono::seconds(30))).ok())
        return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "usbmuxd did not open its socket within 60 s";
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace

// Our client against Debian's daemon: the system's own when one answers at
// the default socket, else one this test starts in the foreground.
TEST(RealDaemonTest, ListsReadsBuidAndRoundTripsAPairRecord) {
  asio::io_context io;
  MuxAddress address = MuxAddress::default_address();
  std::optional<PrivateDaemon> own;
  const bool host_records = std::filesystem::exists("/var/lib/lockdown");
  if (!run_on(io, address.connect(0, std::chrono::seconds(30))).ok()) {
    own.emplace();
    if (auto why = own->start(io)) GTEST_SKIP() << *why;
    address = MuxAddress::unix_socket(own->socket_path());
  }
  auto mux = run_on(io, address.connect(0, std::chrono::seconds(30)));
  ASSERT_TRUE(mux.ok()) << debug_text(mux.error());
  auto devices = run_on(io, mux->list_devices());
  ASSERT_TRUE(devices.ok()) << debug_text(devices.error());
  auto buid = run_on(io, mux->read_buid());
  ASSERT_TRUE(buid.ok()) << debug_text(buid.error());
  EXPECT_FALSE(buid->empty());

  fp::Key key = fp::generate_rsa_key();
  auto pairing = fp::make_host_pairing(key.get(), "VZ-TEST-HOST", *buid);
  const std::string udid = "00000000-VZTEST0000000001";
  std::string record = vz::plist_to_xml(vz::Plist(fp::pair_record_plist(pairing, "00:00:00:00:00:00", udid))).value();
  ASSERT_TRUE(run_on(io, mux->save_pair_record(udid, record)).ok());
  auto back = run_on(io, mux->read_pair_record(udid));
  ASSERT_TRUE(back.ok()) << debug_text(back.error());
  EXPECT_EQ(back->device_certificate, fp::cert_der(pairing.device_certificate.get()));
  EXPECT_TRUE(run_on(io, mux->delete_pair_record(udid)).ok());
  // The daemon holds no record for the phone any more.
  auto gone = run_on(io, mux->read_pair_record(udid));
  EXPECT_FALSE(gone.ok());
  // Our own daemon kept its records in the test's folder, not the host's.
  if (own) { EXPECT_EQ(std::filesystem::exists("/var/lib/lockdown"), host_records); }
}
