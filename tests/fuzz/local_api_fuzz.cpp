// The local API's request handling: requests as the browser's connection
// would carry them, through the server's reading, the guard and the routes
// (/status, /install, /install/{id}, /link), on a fresh state each run.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/servers/local_api.hpp"
#include "app/service/velto.hpp"
#include "app/state.hpp"
#include "http_request_input.hpp"

namespace {

namespace asio = boost::asio;
namespace vzl = velto_zozevadir_lib;

constexpr uint16_t kPort = 47821;  // only named in Host; nothing listens

std::filesystem::path g_dir;
std::optional<std::string> g_token;

void set_up() {
  g_dir = fuzz_http::scratch_folder();
  // No device multiplexer: the phone list stays the empty one of start-up.
  ::setenv("USBMUXD_SOCKET_ADDRESS", (g_dir / "no-mux.sock").c_str(), 1);
  vzl::set_device_token_store(vzl::DeviceTokenStore{
      []() -> vz::Result<std::optional<std::string>> { return g_token; },
      [](const std::string& v) -> vz::Status {
        g_token = v;
        return vz::ok();
      },
      []() -> vz::Status {
        g_token.reset();
        return vz::ok();
      },
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::filesystem::path data_dir = fuzz_http::fresh_data_folder(g_dir);
  g_token.reset();

  asio::io_context io;
  auto state = std::make_shared<vzl::AppState>(data_dir, io.get_executor());
  state->run_install_job = [](std::shared_ptr<vzl::AppState>, std::string, vzl::InstallRequest) {};
  vzl::LocalApiConfig config;
  config.port = kPort;

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 8 && !bytes.empty(); ++i) {
    auto in = fuzz_http::next_request(bytes, config.limits);
    if (!in) break;
    bool keep_alive = in->request.keep_alive() && !in->body_too_large;
    fuzz_http::answer(io, [&] { return vzl::local_api_answer(state, config, kPort, *in); });
    if (!keep_alive) break;
  }
  return 0;
}
