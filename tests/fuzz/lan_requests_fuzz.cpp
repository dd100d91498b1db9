// The LAN server's request handling: requests as the iPhone app's
// connection would carry them, through the server's reading, the peer
// filter, the signed-request check and the routes (/hello, /update,
// /update/{id}). Before each request one byte of the input chooses its
// peer and whether the app signs it (with the key of a set-up phone, so
// that the routes behind the check are reached) or it goes as it is.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/servers/lan.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "http_request_input.hpp"
#include "servers/lan_signer.hpp"

namespace {

namespace asio = boost::asio;
namespace vzl = velto_zozevadir_lib;

constexpr const char* kPhone = "00008030-001A2B3C4D5E802E";
constexpr const char* kOtherPhone = "00008110-000C1D2E3F40401E";

std::filesystem::path g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzz_http::scratch_folder();
  ::setenv("USBMUXD_SOCKET_ADDRESS", (g_dir / "no-mux.sock").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::filesystem::path data_dir = fuzz_http::fresh_data_folder(g_dir);

  asio::io_context io;
  auto state = std::make_shared<vzl::AppState>(data_dir, io.get_executor());
  vzl::Wireless w;
  w.zozevadirId = "3f2a9c1e-0000-4000-8000-000000000000";
  w.devices.push_back(vzl::WirelessDevice{.udid = kPhone, .name = "Mia's iPhone", .wifiEnabledAt = vz::utc_now(),
                                          .launcherSecret = lan_test::key_hex(0x5a)});
  w.devices.push_back(vzl::WirelessDevice{.udid = kOtherPhone, .name = "Leo's iPhone",
                                          .launcherSecret = lan_test::key_hex(0x6b)});
  state->wireless_list.set(w);
  (void)vzl::Settings::change(data_dir, [](vzl::Settings& s) { s.rememberedEmail = "mia@icloud.com"; });
  state->load_saved_password = [](const std::string&) { return std::optional<std::string>("pw"); };
  state->run_install_job = [](std::shared_ptr<vzl::AppState>, std::string, vzl::InstallRequest) {};

  lan_test::Signer phone{kPhone, lan_test::key_hex(0x5a)};
  vzl::LanClock clock{[&] { return phone.now; }, [] { return std::chrono::steady_clock::now(); }};
  vzl::LanConfig config;

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 8 && !bytes.empty(); ++i) {
    uint8_t choice = static_cast<uint8_t>(bytes.front());
    bytes.remove_prefix(1);
    auto in = fuzz_http::next_request(bytes, config.limits);
    if (!in) break;
    in->peer = vzl::http_server::tcp::endpoint(
        asio::ip::make_address((choice & 1) ? "8.8.8.8" : "192.168.1.20"), 50'000);
    if (choice & 2) {
      std::string target(in->request.target());
      std::string method(in->request.method_string());
      std::string nonce = (choice & 4) ? "00000000000000000000000000000000" : "";
      for (auto& [name, value] : phone.headers(method, target.substr(0, target.find('?')), in->request.body(), nonce))
        in->request.set(name, value);
    }
    if (choice & 8) ++phone.now;
    bool keep_alive = in->request.keep_alive() && !in->body_too_large;
    fuzz_http::answer(io, [&] { return vzl::lan_answer(state, clock, *in); });
    if (!keep_alive) break;
  }
  return 0;
}
