// The whole core on the real multi-threaded run time against the simulated
// multiplexer: phones are plugged, unplugged, trusted and put through
// Developer Mode while the page polls its snapshot and a browser's page asks
// the local API for the status; the core stays up and its phone list ends on
// what the events say.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "app/phones/mux.hpp"
#include "app/runtime.hpp"
#include "app/service/velto.hpp"
#include "fake_shell.hpp"
#include "fakes/phone/mux.hpp"
#include "fakes/phone/phone.hpp"
#include "fakes/phone/phone_services.hpp"
#include "test_dir.hpp"
#include "vz/json.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace vzl = velto_zozevadir_lib;
using namespace std::chrono_literals;
using vz::Json;

constexpr int kPhones = 4;
// About 20 s of events on a quiet machine; a busy one takes longer for the
// same events rather than seeing fewer.
constexpr int kEvents = 150;
constexpr auto kEventsBound = 600s;

// The simulated multiplexer and its phones, served by a thread of their own;
// every change to them is made on that thread.
class PhoneSide {
 public:
  explicit PhoneSide(const std::filesystem::path& dir) : mux_(fakes::phone::FakeMux::create(io_.get_executor())) {
    socket_ = (dir / "mux.sock").string();
    listening_ = mux_->listen_unix(socket_);
    for (int i = 0; i < kPhones; ++i) {
      fakes::phone::PhoneInfo info;
      info.udid = "00008110-0000000000000A" + std::to_string(i);
      info.name = "Soak " + std::to_string(i);
      info.product_version = "17.4";
      info.folder = dir / ("phone-" + std::to_string(i));
      auto phone = fakes::phone::FakePhone::create(info);
      fakes::phone::install_phone_services(*phone, std::make_shared<fakes::phone::FakePhoneServices>(info.folder));
      phone->switches().reply_delay = 2ms;
      phones_.push_back(phone);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PhoneSide() {
    on_thread([this] {
      mux_->stop();
      for (auto& p : phones_) p->stop();
    });
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  bool listening() const { return listening_; }
  const std::string& socket() const { return socket_; }
  std::string udid(int i) const { return phones_[i]->info().udid; }

  void plug(int i, bool in) {
    on_thread([&] {
      if (in) mux_->attach({phones_[i], static_cast<uint32_t>(i + 1), "USB", std::nullopt});
      else mux_->detach(static_cast<uint32_t>(i + 1));
    });
  }
  // Trusting makes a fresh host record on the phone and leaves it with the
  // multiplexer; the phone forgets the computer otherwise.
  void trust(int i, bool yes) {
    on_thread([&] {
      auto& phone = *phones_[i];
      if (yes) {
        mux_->pair_records()[phone.info().udid] = vz::plist_to_xml(
            vz::Plist(phone.pair_new_host("0A1B2C3D-0000-4000-8000-00000000000" + std::to_string(i), mux_->buid()))).value();
      } else {
        mux_->pair_records().erase(phone.info().udid);
        phone.forget_hosts();
      }
    });
  }
  void developer_mode(int i, bool on) {
    on_thread([&] { phones_[i]->domain("com.apple.security.mac.amfi").set("DeveloperModeStatus", on); });
  }

 private:
  void on_thread(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::shared_ptr<fakes::phone::FakeMux> mux_;
  std::vector<std::shared_ptr<fakes::phone::FakePhone>> phones_;
  std::string socket_;
  bool listening_ = false;
  std::thread thread_;
};

// What the events say about one phone.
struct Expected {
  bool plugged = false;
  bool trusted = false;
  bool developer_mode = false;
};

// The phones of a snapshot or status answer, in the form of Expected.
std::map<std::string, Json> listed(const Json& answer) {
  std::map<std::string, Json> out;
  if (!answer.contains("devices") || !answer["devices"].is_array()) return out;
  for (const auto& d : answer["devices"]) out[d.value("udid", "")] = d;
  return out;
}

bool matches(const std::map<std::string, Json>& seen, const PhoneSide& side, const std::vector<Expected>& want) {
  size_t plugged = 0;
  for (int i = 0; i < kPhones; ++i) {
    if (!want[i].plugged) continue;
    ++plugged;
    auto it = seen.find(side.udid(i));
    if (it == seen.end()) return false;
    const Json& d = it->second;
    if (d.value("trusted", !want[i].trusted) != want[i].trusted) return false;
    std::string mode = !want[i].trusted ? "unknown" : want[i].developer_mode ? "on" : "off";
    if (d.value("developerModeState", "") != mode) return false;
  }
  return seen.size() == plugged;
}

// GET /status as the service's page in a browser asks it: nothing when the
// answer did not come.
std::optional<Json> ask_status(uint16_t port) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    http::request<http::empty_body> req{http::verb::get, "/status", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::origin, "https://velto.app");
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    if (res.result() != http::status::ok) return std::nullopt;
    return Json::parse(res.body());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(side_.listening());
    ::setenv("USBMUXD_SOCKET_ADDRESS", side_.socket().c_str(), 1);
    // The service and Apple stay out of reach: a closed loopback port.
    ::setenv("VELTO_ZOZEVADIR_API", "https://127.0.0.1:9", 1);
    vzl::set_device_token_store(vzl::DeviceTokenStore{
        [] { return vz::Result<std::optional<std::string>>(std::optional<std::string>()); },
        [](const std::string&) { return vz::ok(); }, [] { return vz::ok(); }});
    vzl::reset_mux_choice_for_tests();
    std::ofstream(dir_ / "exe") << "binary";
  }
  void TearDown() override {
    vzl::set_device_token_store({});
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    ::unsetenv("VELTO_ZOZEVADIR_API");
    vzl::reset_mux_choice_for_tests();
  }

  TestDir dir_;
  PhoneSide side_{dir_.path};
};

TEST_F(Soak, PhonesComeAndGoWhileThePageAndTheApiPoll) {
  // The shell outlives the run time, whose tasks hold the handle.
  vz::platform::testing::FakeShell shell;
  vzl::Runtime runtime(4);
  vzl::AppHandle app{shell, nullptr, runtime.executor()};
  vzl::SetupOptions options;
  options.args = {"prog", "--minimized"};
  options.data_dir = dir_ / "data";
  options.exe = dir_ / "exe";
  auto outcome = vzl::setup(options, runtime.executor());
  ASSERT_TRUE(outcome);
  app.state = outcome->state;
  app.state->apple.developer_services_base = "https://127.0.0.1:9";
  app.state->doctor.config.service_base = "https://127.0.0.1:9";
  app.state->doctor.config.tcp_probes = {{"127.0.0.1", 9}};
  app.state->load_saved_password = [](const std::string&) { return std::optional<std::string>(); };
  std::atomic<uint16_t> port{0};
  vzl::CoreOptions core;
  core.local_api.port = 0;
  core.on_api_listening = [&](uint16_t p) { port = p; };
  core.lan.address = asio::ip::address_v4::loopback();
  core.lan.port = 0;
  vzl::start_core(app, core);

  // The page: one snapshot at a time, answered on the run time; this thread
  // is the shell's main thread and runs what the core posts to it.
  std::shared_ptr<vz::platform::testing::RecordingResponder> pending;
  std::optional<Json> last_snapshot;
  int snapshots = 0;
  auto page_turn = [&] {
    std::deque<std::function<void()>> posted;
    {
      std::lock_guard lock(shell.mu);
      posted.swap(shell.posted);
    }
    for (auto& fn : posted) fn();
    if (pending && pending->settled()) {
      if (pending->ok()) {
        last_snapshot = pending->value();
        ++snapshots;
      }
      pending.reset();
    }
    if (!pending) {
      pending = std::make_shared<vz::platform::testing::RecordingResponder>();
      vz::platform::Invocation inv{"get_state", Json::object(), pending};
      vzl::invoke_handler(app, inv);
    }
  };

  // The browser's page: GET /status over and over on a thread of its own.
  std::atomic<bool> stop_api{false};
  std::atomic<int> statuses{0};
  std::thread api([&] {
    while (!stop_api) {
      if (port == 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (ask_status(port)) ++statuses;
    }
  });

  // The events, from a fixed seed: each phone starts unplugged and untrusted
  // with Developer Mode off.
  std::vector<Expected> want(kPhones);
  for (int i = 0; i < kPhones; ++i) side_.developer_mode(i, false);
  std::mt19937 random(30);
  int events = 0;
  auto until = std::chrono::steady_clock::now() + kEventsBound;
  auto next_event = std::chrono::steady_clock::now();
  while (events < kEvents && std::chrono::steady_clock::now() < until) {
    page_turn();
    if (std::chrono::steady_clock::now() >= next_event) {
      int i = static_cast<int>(random() % kPhones);
      switch (random() % 4) {
        case 0:
        case 1:
          want[i].plugged = !want[i].plugged;
          side_.plug(i, want[i].plugged);
          break;
        case 2:
          want[i].trusted = !want[i].trusted;
          side_.trust(i, want[i].trusted);
          break;
        default:
          want[i].developer_mode = !want[i].developer_mode;
          side_.developer_mode(i, want[i].developer_mode);
          break;
      }
      ++events;
      next_event = std::chrono::steady_clock::now() + std::chrono::milliseconds(40 + random() % 160);
    }
    std::this_thread::sleep_for(5ms);
  }

  // Every phone plugged at the end, so that the list has something to show;
  // then both pollers see the events' state within a generous bound.
  for (int i = 0; i < kPhones; ++i) {
    if (!want[i].plugged) {
      want[i].plugged = true;
      side_.plug(i, true);
    }
  }
  bool page_agrees = false, api_agrees = false;
  auto bound = std::chrono::steady_clock::now() + 120s;
  while (!(page_agrees && api_agrees && snapshots > 10 && statuses > 10) && std::chrono::steady_clock::now() < bound) {
    page_turn();
    if (last_snapshot) page_agrees = matches(listed(*last_snapshot), side_, want);
    if (port != 0) {
      if (auto status = ask_status(port)) api_agrees = matches(listed(*status), side_, want);
    }
    std::this_thread::sleep_for(20ms);
  }
  stop_api = true;
  api.join();
  EXPECT_EQ(events, kEvents);
  EXPECT_GT(snapshots, 10);
  EXPECT_GT(statuses.load(), 10);
  EXPECT_TRUE(page_agrees) << (last_snapshot ? last_snapshot->dump(2) : "no snapshot");
  EXPECT_TRUE(api_agrees);

  // The core stops with its tasks in flight, as at exit.
  vzl::stop_lan_server(*app.state);
  runtime.stop();
  {
    std::lock_guard lock(shell.mu);
    shell.posted.clear();
  }
}

}  // namespace
