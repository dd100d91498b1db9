/*
 * Answers each HTTP or HTTPS request on a loopback port with whatever the planner returns for its
 * target. The constructor binds and starts one accept thread, which hands every connection to a
 * detached thread of its own. That thread records the request, asks the planner, then streams the
 * body in chunks. The threads share the request list under a mutex and a stop flag, which the
 * destructor sets before waiting for them to finish.
 */
#include "ipa_host.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "test_ca.hpp"

namespace fakes::ipa_host {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// `planner`, `tls` and `ctx` are set before the accept thread starts and need no lock; `mu` guards
// `seen` alone. Connection threads may call `planner` at the same time, so it must bear that.
struct IpaHost::Impl {
  Planner planner;
  bool tls;
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Seen> seen;
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};

  template <class Stream>
  void serve(Stream& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    // `read_until` may read past the blank line, so only the first `n` bytes count as the head.
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    Seen req;
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    // "GET /a.ipa?x=1 HTTP/1.1" has spaces at 3 and 14, so the target is the 10 characters from 4.
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      std::string line = head.substr(pos, end - pos);
      size_t c = line.find(':');
      if (c != std::string::npos) {
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(line.substr(0, c), v);
      }
      pos = end + 2;
    }
    {
      // Recorded before the reply goes out, so a client that has its answer finds its request in
      // `seen()`.
      std::lock_guard l(mu);
      seen.push_back(req);
    }
    Plan plan = planner(req.target);
    uint64_t total = plan.body ? plan.body->size() : plan.size;
    std::string out = "HTTP/1.1 " + std::to_string(plan.status) + " " + plan.reason + "\r\n";
    for (const auto& [k, v] : plan.headers) out += k + ": " + v + "\r\n";
    if (plan.send_length) out += "Content-Length: " + std::to_string(plan.announced_length.value_or(total)) + "\r\n";
    // One request per connection: when no length is sent, the close is what ends the body.
    out += "Connection: close\r\n\r\n";
    asio::write(s, asio::buffer(out), ec);
    if (ec) return;
    std::string chunk;
    uint64_t sent = 0;
    while (sent < total && !stopping) {
      if (plan.drop_after && sent >= *plan.drop_after) return;
      if (plan.stall_after && sent >= *plan.stall_after) {
        auto until = std::chrono::steady_clock::now() + plan.stall;
        while (std::chrono::steady_clock::now() < until && !stopping)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      // Chunks are cut at the limits so that the stop falls on the exact byte: with `drop_after`
      // at 300 KiB, 256 KiB go out, then 44 KiB, then the connection closes.
      uint64_t limit = total;
      if (plan.drop_after) limit = std::min(limit, *plan.drop_after);
      if (plan.stall_after) limit = std::min(limit, *plan.stall_after);
      size_t len = static_cast<size_t>(std::min<uint64_t>(limit - sent, 256 * 1024));
      if (len == 0) continue;
      if (plan.body) {
        chunk = plan.body->substr(sent, len);
      } else {
        chunk.resize(len);
        // Counted from the body's start, so chunk borders don't show in the pattern.
        for (size_t i = 0; i < len; ++i) chunk[i] = IpaHost::pattern_byte(sent + i);
      }
      asio::write(s, asio::buffer(chunk), ec);
      if (ec) return;
      sent += len;
    }
  }

  void run() {
    while (!stopping) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      if (ec || stopping) return;
      // One thread per connection, so a stalled body never blocks the next request.
      ++active;
      std::thread([this, sock = std::move(sock)]() mutable {
        boost::system::error_code ec2;
        if (tls) {
          ssl::stream<tcp::socket&> s(sock, ctx);
          s.handshake(ssl::stream_base::server, ec2);
          if (!ec2) serve(s);
          // No close_notify exchange: the client may already be gone.
        } else {
          serve(sock);
        }
        sock.close(ec2);
        --active;
      }).detach();
    }
  }
};

IpaHost::IpaHost(Planner planner, bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->planner = std::move(planner);
  impl_->tls = tls;
  const auto& ca = fakes::apple::test_ca();
  impl_->ctx.use_certificate_chain(asio::buffer(ca.server_cert_pem));
  impl_->ctx.use_private_key(asio::buffer(ca.server_key_pem), ssl::context::pem);
  // Port 0 lets the system pick a free one, which `base_url` reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->thread = std::thread([this] { impl_->run(); });
}

// The flag must be set before the wake-up connection, or `run` would serve it and block in accept
// again. Joining `run` first means `active` can only fall afterwards.
IpaHost::~IpaHost() {
  impl_->stopping = true;
  boost::system::error_code ec;
  // Wake the accept with a connection of our own.
  tcp::socket s(impl_->io);
  s.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->thread.join();
  impl_->acceptor.close(ec);
  // Connection threads see `stopping` within their next step.
  while (impl_->active.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string IpaHost::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->acceptor.local_endpoint().port());
}

std::vector<Seen> IpaHost::seen() const {
  std::lock_guard l(impl_->mu);
  return impl_->seen;
}

}  // namespace fakes::ipa_host
