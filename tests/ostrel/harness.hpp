// Runs client coroutines against the simulated multiplexer and phone on one
// io_context in the test's thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include "fakes/phone/mux.hpp"
#include "fakes/phone/phone.hpp"
#include "ostrel/usbmuxd.hpp"
#include "support/run_task.hpp"

namespace ostrel_test {

namespace asio = boost::asio;

inline constexpr uint32_t kDeviceId = 7;
inline constexpr const char* kHostId = "5B1E6C1A-2F0D-4E47-9C1E-7D0A3B2C1D00";

// Runs `task` on `io` (driving everything else on it too) until it ends;
// `limit` only bounds a hang, so it is generous for a busy machine.
template <class T>
T run_on(asio::io_context& io, vz::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return vz_test::run_on(io, std::move(task), limit);
}

struct Harness {
  asio::io_context io;
  std::shared_ptr<fakes::phone::FakeMux> mux = fakes::phone::FakeMux::create(io.get_executor());
  std::shared_ptr<fakes::phone::FakePhone> phone = fakes::phone::FakePhone::create();
  std::string socket_path;
  uint16_t tcp_port = 0;
  std::string record_xml;  // the pair record the daemon keeps for the phone

  Harness() {
    static int counter = 0;
    socket_path = "/tmp/ostrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".sock";
    mux->attach({phone, kDeviceId, "USB", std::nullopt});
    mux->listen_unix(socket_path);
    tcp_port = mux->listen_tcp().value_or(0);
    record_xml = vz::plist_to_xml(vz::Plist(phone->pair_new_host(kHostId, mux->buid()))).value();
    mux->pair_records()[phone->info().udid] = record_xml;
  }
  ~Harness() {
    mux->stop();
    phone->stop();
  }

  ostrel::MuxAddress address(bool tcp) const {
    if (tcp) return ostrel::MuxAddress::tcp({asio::ip::address_v4::loopback(), tcp_port});
    return ostrel::MuxAddress::unix_socket(socket_path);
  }

  template <class T>
  T run(vz::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return run_on(io, std::move(task), limit);
  }
};

}  // namespace ostrel_test
