// Serves the simulated multiplexer with its phones until stopped:
//   vz_fake_phone_server --socket /tmp/usbmuxd --phones phones.json
//   vz_fake_phone_server --port 27015 --phones phones.json
// Point the companion at it with USBMUXD_SOCKET_ADDRESS=/tmp/usbmuxd (or
// 127.0.0.1:27015).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "fakes/phone/setup.hpp"
#include "vz/fs.hpp"

namespace {
int usage() {
  std::fprintf(stderr,
               "usage: vz_fake_phone_server (--socket PATH | --port N) --phones FILE.json\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, phones_file;
  int port = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--socket") socket_path = argv[i + 1];
    else if (a == "--port") port = std::atoi(argv[i + 1]);
    else if (a == "--phones") phones_file = argv[i + 1];
    else return usage();
  }
  if (phones_file.empty() || (socket_path.empty() == (port < 0)) || port > 65535) return usage();
  auto text = vz::read_file(phones_file);
  if (!text) {
    std::fprintf(stderr, "cannot read %s: %s\n", phones_file.c_str(), text.error().chain_text().c_str());
    return 1;
  }
  boost::asio::io_context io;
  auto setup = fakes::phone::build_setup(io.get_executor(), *text);
  if (!setup) {
    std::fprintf(stderr, "%s\n", setup.error().chain_text().c_str());
    return 1;
  }
  if (!socket_path.empty()) {
    if (!setup->mux->listen_unix(socket_path)) {
      std::fprintf(stderr, "cannot listen on %s\n", socket_path.c_str());
      return 1;
    }
    std::printf("multiplexer on %s with %zu phone(s)\n", socket_path.c_str(), setup->phones.size());
  } else {
    auto bound = setup->mux->listen_tcp(boost::asio::ip::address_v4::loopback(),
                                        static_cast<uint16_t>(port));
    if (!bound) {
      std::fprintf(stderr, "cannot listen on loopback TCP\n");
      return 1;
    }
    std::printf("multiplexer on 127.0.0.1:%u with %zu phone(s)\n", *bound, setup->phones.size());
  }
  std::fflush(stdout);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    setup->mux->stop();
    for (auto& p : setup->phones) p->stop();
    io.stop();
  });
  io.run();
  return 0;
}
