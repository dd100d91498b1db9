// The LAN server: its listener on every IPv4 interface, the announcement on
// the link, the filter that lets only peers of the local network in, the
// phones it knows by the addresses they were seen at, and the LAN status
// that the window shows.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/phones/network.hpp"
#include "app/servers/lan.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace asio = boost::asio;
namespace hs = http_server;
namespace mdns = vz::platform::mdns;
using hs::tcp;

enum class LanError { Describe };


boost::system::error_code listen(tcp::acceptor& acceptor, const asio::ip::address_v4& address, uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

bool is_local_v4(const asio::ip::address_v4& a) {
  uint32_t v = a.to_uint();
  return is_private_v4(a) || (v >> 16) == 0xA9FEu || (v >> 24) == 127u;
}

// The first 8 characters of the companion id, when they make a name on the link.
void set_status(AppState& state, const std::function<void(LanStatus&)>& change) { state.lan_status.with(change); }

}  // namespace

bool is_local_address(const asio::ip::address& address) {
  if (address.is_v4()) return is_local_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return is_local_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  if ((bytes[0] & 0xFE) == 0xFC) return true;                      // fc00::/7
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return v6.is_loopback();
}

bool is_phone_address(AppState& state, const asio::ip::address& address) {
  auto plain = [](const asio::ip::address& a) -> asio::ip::address {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
  };
  const asio::ip::address peer = plain(address);
  return state.wireless_list.with([&](const Wireless& w) {
    for (const auto& d : w.devices) {
      if (!d.lastIp) continue;
      boost::system::error_code ec;
      auto seen = asio::ip::make_address(*d.lastIp, ec);
      if (!ec && plain(seen) == peer) return true;
    }
    return false;
  });
}

hs::Response lan_error(hs::http::status status, std::string sentence) {
  vz::Json body = vz::Json::object();
  body["error"] = std::move(sentence);
  return hs::json_answer(status, body);
}

vz::Result<mdns::ServiceInfo> lan_service_info(const std::string& companion_id, uint16_t port) {
  auto label = companion_id_label(companion_id);
  if (!label) return vz::Error(LanError::Describe, "the companion id \"" + companion_id + "\" names nothing on the link");
  mdns::ServiceInfo info;
  info.instance = "Velto Zozevadir " + *label;
  info.service_type = kLanServiceType;
  info.port = port;
  info.txt = {{"id", companion_id}, {"v", "1"}};
  return info;
}

vz::Task<hs::Response> lan_answer(std::shared_ptr<AppState> state, LanClock clock, hs::Incoming& in) {
  if (!is_local_address(in.peer.address())) co_return lan_error(hs::http::status::forbidden, kLanOwnNetworkOnly);
  hs::Response res = co_await lan_route(state, clock, in);
  res.set(hs::http::field::cache_control, "no-store");
  co_return res;
}

void ensure_lan_server(const std::shared_ptr<AppState>& state, LanConfig config) {
  bool start = state->lan_status.with([](LanStatus& s) {
    if (s.started) return false;
    s.started = true;
    return true;
  });
  if (!start) return;
  // On a strand of its own, so that a stop never races the accept loop.
  asio::co_spawn(asio::make_strand(state->executor), run_lan_server(state, std::move(config)), asio::detached);
}

void stop_lan_server(AppState& state) {
  std::function<void()> stop = state.lan_status.with([](LanStatus& s) { return s.stop; });
  if (stop) stop();
}

vz::Task<void> run_lan_server(std::shared_ptr<AppState> state, LanConfig config) {
  auto own = co_await asio::this_coro::executor;
  // The acceptor takes the run time's executor: each connection then gets
  // a strand of its own on it.
  auto acceptor = std::make_shared<tcp::acceptor>(state->executor);
  boost::system::error_code ec = listen(*acceptor, config.address, config.port);
  if (ec) ec = listen(*acceptor, config.address, 0);
  if (ec) {
    vz::log::warn(kLanTarget, "the Wi-Fi update server could not start: {}", ec.message());
    set_status(*state, [](LanStatus& s) {
      s.error = kLanCannotStart;
      s.port.reset();
      s.started = false;
    });
    co_return;
  }
  boost::system::error_code local_ec;
  auto local = acceptor->local_endpoint(local_ec);
  uint16_t port = local_ec ? kLanPort : local.port();
  // A start that listens clears the sentence of an earlier failure.
  set_status(*state, [&](LanStatus& s) {
    s.port = port;
    s.error.reset();
  });

  std::shared_ptr<mdns::Daemon> daemon = shared_mdns_daemon(*state);
  std::optional<uint64_t> registration;
  if (!daemon) {
    set_status(*state, [](LanStatus& s) { s.error = kLanNoResponder; });
  } else if (auto info = lan_service_info(zozevadir_id(*state), port); !info) {
    vz::log::warn(kLanTarget, "could not describe Zozevadir for the Wi-Fi: {}", info.error().message());
  } else if (auto id = daemon->register_service(*info); !id) {
    vz::log::warn(kLanTarget, "could not announce Zozevadir on the Wi-Fi: {}", id.error().message());
  } else {
    registration = *id;
  }
  std::weak_ptr<mdns::Daemon> weak_daemon = daemon;
  // Once serving ends the announcement says goodbye; a later start
  // announces the new port.
  auto withdraw = [weak_daemon, registration] {
    if (!registration) return;
    if (auto d = weak_daemon.lock()) d->withdraw(*registration);
  };
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<tcp::acceptor> weak_acceptor = acceptor;
  set_status(*state, [&](LanStatus& s) {
    s.stop = [own, weak_acceptor, stopping, withdraw] {
      stopping->store(true);
      withdraw();
      asio::post(own, [weak_acceptor] {
        if (auto a = weak_acceptor.lock()) {
          boost::system::error_code ignored;
          a->close(ignored);
        }
      });
    };
  });
  vz::log::info(kLanTarget, "the Wi-Fi update server listens on port {}", port);
  if (config.on_listening) config.on_listening(port);

  // A named handler: a lambda turned into a temporary inside the co_await
  // expression is destroyed twice by some compilers.
  LanClock clock = config.clock;
  hs::Handler handler = [state, clock](hs::Incoming& in) { return lan_answer(state, clock, in); };
  // Peers outside the local network are turned away as they connect, before
  // anything of theirs is read: they hold no slot a phone could use.
  hs::Peers peers;
  peers.filter = [](const tcp::endpoint& peer) -> std::optional<hs::Response> {
    if (is_local_address(peer.address())) return std::nullopt;
    return lan_error(hs::http::status::forbidden, kLanOwnNetworkOnly);
  };
  peers.known = [state](const asio::ip::address& address) { return is_phone_address(*state, address); };
  peers.over_share = lan_error(hs::http::status::service_unavailable, kLanBusy);
  peers.full = lan_error(hs::http::status::service_unavailable, kLanFull);
  ec = co_await hs::serve(*acceptor, config.limits, handler, peers);
  withdraw();
  bool stopped_on_purpose = stopping->load();
  if (!stopped_on_purpose)
    vz::log::warn(kLanTarget, "the Wi-Fi update server stopped: {}", ec ? ec.message() : "no error");
  set_status(*state, [&](LanStatus& s) {
    if (!stopped_on_purpose) s.error = kLanStopped;
    s.port.reset();
    s.started = false;
    s.stop = nullptr;
  });
}

}  // namespace velto_zozevadir_lib
