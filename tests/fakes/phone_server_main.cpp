// Serves the simulated multiplexer with its phones until stopped:
//   vz_fake_phone_server --socket /tmp/usbmuxd --phones phones.json
//   vz_fake_phone_server --port 27015 --phones phones.json
//   vz_fake_phone_server --socket /tmp/usbmuxd --phones phones.json --churn 2000 --seed 7
//   vz_fake_phone_server --socket /tmp/usbmuxd --phones phones.json --developer-root root.pem
// Point the companion at it with USBMUXD_SOCKET_ADDRESS=/tmp/usbmuxd (or
// 127.0.0.1:27015). With --churn, every that many milliseconds one phone at
// random is unplugged, plugged in over USB, seen over Wi-Fi, or both. With
// --developer-root, the phones take apps whose profiles are signed under that
// root certificate (PEM), as a phone trusts Apple's published root, and no
// other; without it, only those under a root this process makes itself.
// Each SIGUSR1 moves the phones file's stages on by one (setup.hpp), and the
// program then says "stage N".
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "fakes/phone/identity.hpp"
#include "fakes/phone/setup.hpp"
#include "vz/fs.hpp"

namespace {
int usage() {
  std::fprintf(stderr,
               "usage: vz_fake_phone_server (--socket PATH | --port N) --phones FILE.json"
               " [--churn MS [--seed N]] [--developer-root ROOT.pem]\n");
  return 2;
}

// One phone's presence: its USB and its Wi-Fi listing, each with the device
// id the daemon gave it (nothing: not listed).
struct Presence {
  std::optional<uint32_t> usb, network;
};

// Moves one phone at a time to a presence picked at random; a listing that
// comes back gets a new device id, as the daemon gives one.
class Churn {
 public:
  Churn(boost::asio::io_context& io, fakes::phone::Setup& setup, std::chrono::milliseconds every, unsigned seed)
      : timer_(io), setup_(setup), every_(every), gen_(seed), presence_(setup.phones.size()) {
    for (const auto& e : setup.mux->entries()) {
      for (size_t i = 0; i < setup.phones.size(); ++i) {
        if (setup.phones[i] != e.phone) continue;
        (e.connection_type == "Network" ? presence_[i].network : presence_[i].usb) = e.device_id;
        next_id_ = std::max(next_id_, e.device_id + 1);
      }
    }
  }
  void start() { arm(); }
  void stop() { timer_.cancel(); }
  uint64_t moves() const { return moves_; }

 private:
  void arm() {
    timer_.expires_after(every_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      move();
      arm();
    });
  }
  void move() {
    if (setup_.phones.empty()) return;
    std::uniform_int_distribution<size_t> which(0, setup_.phones.size() - 1);
    std::uniform_int_distribution<int> how(0, 3);
    size_t i = which(gen_);
    int target = how(gen_);
    set(i, presence_[i].usb, (target & 1) != 0, "USB");
    set(i, presence_[i].network, (target & 2) != 0, "Network");
    ++moves_;
  }
  void set(size_t i, std::optional<uint32_t>& id, bool listed, const std::string& kind) {
    if (id.has_value() == listed) return;
    if (!listed) {
      setup_.mux->detach(*id);
      id.reset();
      return;
    }
    fakes::phone::MuxEntry entry;
    entry.phone = setup_.phones[i];
    entry.device_id = next_id_++;
    entry.connection_type = kind;
    if (kind == "Network") {
      boost::asio::ip::address_v4 addr({127, 0, 1, static_cast<unsigned char>(1 + i % 250)});
      entry.network_address = fakes::phone::sockaddr_bytes(addr);
    }
    id = entry.device_id;
    setup_.mux->attach(std::move(entry));
  }

  boost::asio::steady_timer timer_;
  fakes::phone::Setup& setup_;
  std::chrono::milliseconds every_;
  std::mt19937 gen_;
  std::vector<Presence> presence_;
  uint32_t next_id_ = 1;
  uint64_t moves_ = 0;
};
}  // namespace

// `text` as a whole decimal number from 0 to `most`.
template <typename T>
bool whole_number(std::string_view text, T most, T& out) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < T{} || v > most) return false;
  out = v;
  return true;
}

// The longest --churn the timer's clock can count in its own unit.
constexpr long kLongestChurn = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   boost::asio::steady_timer::duration::max()).count();

int main(int argc, char** argv) {
  std::string socket_path, phones_file, root_file;
  long port = -1;
  long churn_ms = 0;
  unsigned seed = std::random_device{}();
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    // Every option takes a value, and one that is empty or not the number
    // it should be is a mistake, not a default.
    if (i + 1 == argc) return usage();
    const std::string_view v = argv[i + 1];
    if (v.empty()) return usage();
    bool valid = true;
    if (a == "--socket") socket_path = v;
    else if (a == "--port") valid = whole_number(v, 65535L, port);
    else if (a == "--phones") phones_file = v;
    else if (a == "--churn") valid = whole_number(v, kLongestChurn, churn_ms);
    else if (a == "--seed") valid = whole_number(v, std::numeric_limits<unsigned>::max(), seed);
    else if (a == "--developer-root") root_file = v;
    else valid = false;
    if (!valid) return usage();
  }
  if (phones_file.empty() || (socket_path.empty() == (port < 0))) return usage();
  auto text = vz::read_file(phones_file);
  if (!text) {
    std::fprintf(stderr, "cannot read %s: %s\n", phones_file.c_str(), text.error().chain_text().c_str());
    return 1;
  }
  std::string root;
  if (!root_file.empty()) {
    auto pem = vz::read_file(root_file);
    if (!pem) {
      std::fprintf(stderr, "cannot read %s: %s\n", root_file.c_str(), pem.error().chain_text().c_str());
      return 1;
    }
    vz::OpensslPtr<BIO, BIO_free_all> in(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    fakes::phone::Cert cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
      std::fprintf(stderr, "%s holds no PEM certificate\n", root_file.c_str());
      return 1;
    }
    root = fakes::phone::cert_der(cert.get());
  }
  boost::asio::io_context io;
  auto setup = fakes::phone::build_setup(io.get_executor(), *text, root);
  if (!setup) {
    std::fprintf(stderr, "%s\n", setup.error().chain_text().c_str());
    return 1;
  }
  // Stopped cleanly from the moment it says where it listens.
  Churn churn(io, *setup, std::chrono::milliseconds(churn_ms), seed);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Taken from here on, before anyone can see the server.
  boost::asio::signal_set next(io, SIGUSR1);
  signals.async_wait([&](const boost::system::error_code&, int) {
    churn.stop();
    next.cancel();
    setup->mux->stop();
    for (auto& s : setup->staged) {
      s.phone->stop();
      if (s.announcer) s.announcer->stop();
    }
    io.stop();
  });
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
  if (churn_ms > 0) churn.start();
  std::function<void()> await_next = [&] {
    next.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (auto moved = fakes::phone::next_stage(*setup, io.get_executor()); !moved)
        std::fprintf(stderr, "stage %u: %s\n", setup->stage, moved.error().chain_text().c_str());
      std::printf("stage %u\n", setup->stage);
      std::fflush(stdout);
      await_next();
    });
  };
  await_next();
  io.run();
  if (churn_ms > 0) std::printf("%llu phone move(s)\n", static_cast<unsigned long long>(churn.moves()));
  return 0;
}
