/*
 * Exchanges length-prefixed property lists and raw bytes with a phone service, over a plain socket
 * at first and over TLS on the same socket once start_tls has succeeded. A DeviceConnection owns
 * one DeviceStream, and its reads and writes go through limited(), which gives the whole operation
 * one deadline kept by an OpWatch. That watch holds a single deadline, so operations on a
 * connection must follow one another. A timeout or a refused length closes the connection, because
 * the position in the byte stream is then lost, and later calls fail with NoEstablishedConnection.
 * TLS contexts come from a process-wide cache keyed by a digest of the pair record.
 */
#include "ostrel/device_connection.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "io_limit.hpp"
#include "ostrel/pem.hpp"
#include "ostrel/tls_contexts.hpp"
#include "vz/log.hpp"
#include "vz/openssl_ptr.hpp"

namespace ostrel {
namespace {

constexpr const char* kTarget = "ostrel";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The socket is optional because start_tls moves it out into a TlsStream. Once that has happened
// this object must not be read from or written to any more; only close() checks for it.
class PlainStream final : public DeviceStream {
 public:
  explicit PlainStream(PlainSocket s) : s_(std::move(s)) {}
  vz::Task<IoResult> read_some(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_->async_read_some(buf, kTuple);
    co_return IoResult{ec, n};
  }
  vz::Task<IoResult> write_some(asio::const_buffer buf) override {
    auto [ec, n] = co_await s_->async_write_some(buf, kTuple);
    co_return IoResult{ec, n};
  }
  void close() override {
    if (!s_) return;
    // Shutdown fails when the phone has already hung up. That must not keep the socket from being
    // closed, so both results are dropped.
    boost::system::error_code ignored;
    s_->shutdown(PlainSocket::shutdown_both, ignored);
    s_->close(ignored);
  }
  std::optional<PlainSocket> take_plain() override {
    auto out = std::move(s_);
    // Moving out of an optional leaves it engaged around a moved-from socket. Without the reset,
    // close() would still find a socket here.
    s_.reset();
    return out;
  }

 private:
  std::optional<PlainSocket> s_;
};

// What ends a stream's operation whose time limit passed.
auto closer(DeviceStream& s) {
  // Closing makes the pending read or write complete with an error, so the waiting coroutine
  // resumes by the normal way. The closure only refers to the stream, so it must be dropped before
  // the stream goes; OpWatch::end() does that.
  return [&s] { s.close(); };
}

}  // namespace

namespace detail {

// One timer for every operation of a connection. A timer set and cancelled
// around each read and write costs the reactor a system call each time (the
// timer is the new earliest one), which a small-file upload pays several
// times per file. Here an operation only notes its deadline; the timer,
// armed at the first one, moves on to the current deadline when it fires
// while an operation is under way, and ends that operation once its
// deadline has passed.
class OpWatch {
 public:
  // The state is shared with the timer handlers, since a cancelled wait still delivers its handler
  // later, possibly after the watch is gone.
  explicit OpWatch(const vz::Executor& ex) : timer_(ex), state_(std::make_shared<State>()) {}
  OpWatch(const OpWatch&) = delete;
  OpWatch& operator=(const OpWatch&) = delete;
  ~OpWatch() {
    state_->alive = false;
    state_->expire = nullptr;
    timer_.cancel();
  }

  // The state has no lock, so the timer belongs on the executor its operations run on; limited()
  // builds a new watch when this is false.
  bool runs_on(const vz::Executor& ex) { return timer_.get_executor() == ex; }

  // An operation starts that `expire` ends if it is still under way at `deadline`.
  void begin(std::chrono::steady_clock::time_point deadline, std::function<void()> expire) {
    state_->deadline = deadline;
    state_->busy = true;
    state_->fired = false;
    state_->expire = std::move(expire);
    // A timer due earlier than needed is left alone. With a limit of 10 s, an operation at 0 s
    // arms it for 10 s; one starting at 3 s has its deadline at 13 s, so the timer fires at 10 s,
    // sees time left and moves on to 13 s. Only an earlier deadline, as after a shortened limit,
    // needs arming anew.
    if (!state_->armed || timer_.expiry() > deadline) arm(timer_, state_);
  }
  // The operation ended; true when its deadline had passed and it was ended.
  bool end() {
    // Must follow each begin(), whatever the outcome: it drops the closure that refers to the
    // stream and turns a later firing of the timer into a no-op.
    state_->busy = false;
    state_->expire = nullptr;
    return state_->fired;
  }

 private:
  struct State {
    std::chrono::steady_clock::time_point deadline;
    bool busy = false;
    bool fired = false;
    bool armed = false;
    bool alive = true;
    uint64_t generation = 0;  // of the wait that counts; earlier waits were replaced
    std::function<void()> expire;
  };

  // The handler touches the timer only while the watch lives (`alive`).
  static void arm(asio::steady_timer& timer, const std::shared_ptr<State>& state) {
    // Setting a new expiry cancels the wait before it, but a handler already queued can still
    // arrive without an error code. The generation number tells such a late handler from the
    // current one.
    timer.expires_at(state->deadline);
    const uint64_t generation = ++state->generation;
    state->armed = true;
    timer.async_wait([&timer, state, generation](const boost::system::error_code& ec) {
      // This has to come before `armed` is cleared: after a replacement the flag describes the
      // newer wait, and after destruction the timer reference is dangling.
      if (!state->alive || generation != state->generation) return;
      state->armed = false;
      // With no operation under way the timer is simply left unarmed, and the next begin() arms it
      // again.
      if (ec || !state->busy) return;
      if (std::chrono::steady_clock::now() < state->deadline) {
        arm(timer, state);
        return;
      }
      state->fired = true;
      // Moved to a local first, so that the callback stays whole while it runs, even if its
      // effects clear or replace the one in the state.
      std::function<void()> expire = std::move(state->expire);
      state->expire = nullptr;
      if (expire) expire();
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace detail

namespace {

std::string openssl_error_text() { return vz::openssl_errors("unknown TLS library error"); }

using KeyPtr = vz::OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = vz::OpensslPtr<X509, X509_free>;

CertPtr parse_der_cert(const std::string& der) {
  // d2i_X509 advances the pointer it is given, hence a local one. Bytes that do not decode give a
  // null pointer, which callers must check.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Everything the TLS stream must keep alive: the context and the key the
// phone's certificate has to carry.
struct TlsContext {
  // The verify callback gets the raw address of this struct, so it must stay in place once the
  // context is built; it is only handed around by shared_ptr.
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  KeyPtr device_key;
};

// Accepts the phone's certificate only when it carries the key of the
// record's device certificate. No name check, no chain, no validity period:
// this computer issued that certificate itself at pairing.
int check_device_certificate(X509_STORE_CTX* store, void* arg) {
  // `arg` is the pointer registered in build_context. Keys are compared rather than whole
  // certificates, so a different certificate with the same key passes, while a missing certificate
  // or key is refused.
  auto* tls = static_cast<TlsContext*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  EVP_PKEY* presented = leaf ? X509_get0_pubkey(leaf) : nullptr;
  if (presented && tls->device_key && EVP_PKEY_eq(presented, tls->device_key.get()) == 1) return 1;
  // Records the reason for OpenSSL's error report; the zero returned below is what fails the
  // handshake.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// The order of the members matters: `ctx_` is built before `s_`, which is made from it, and
// destroyed after it.
class TlsStream final : public DeviceStream {
 public:
  TlsStream(std::shared_ptr<TlsContext> ctx, PlainSocket s)
      : ctx_(std::move(ctx)), s_(std::move(s), ctx_->ctx) {}
  asio::ssl::stream<PlainSocket>& ssl() { return s_; }
  vz::Task<IoResult> read_some(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, kTuple);
    co_return IoResult{ec, n};
  }
  vz::Task<IoResult> write_some(asio::const_buffer buf) override {
    auto [ec, n] = co_await s_.async_write_some(buf, kTuple);
    co_return IoResult{ec, n};
  }
  void close() override {
    // Cuts the TCP connection directly, with no TLS closing exchange, so it never waits for the
    // phone and can also serve to end an operation that timed out.
    boost::system::error_code ignored;
    s_.lowest_layer().shutdown(PlainSocket::shutdown_both, ignored);
    s_.lowest_layer().close(ignored);
  }

 private:
  std::shared_ptr<TlsContext> ctx_;
  asio::ssl::stream<PlainSocket> s_;
};

// Builds the client context for one session (steps before the stream is
// touched, so a failure leaves the connection as it was). OpenSSL loads its
// default provider by itself; there is nothing to install first.
vz::Result<std::shared_ptr<TlsContext>> build_context(const PairingFile& pairing) {
  // The error queue belongs to the thread. Entries left by earlier work would otherwise show up in
  // the messages built below.
  ERR_clear_error();
  auto tls = std::make_shared<TlsContext>();
  SSL_CTX* ctx = tls->ctx.native_handle();

  CertPtr root = parse_der_cert(pairing.root_certificate);
  // The store takes its own reference, so `root` may be freed on return. The verify callback set
  // below does not consult the store; still, a record whose root cannot be read fails here.
  if (!root || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root.get()) != 1)
    return tls_error("root certificate refused: " + openssl_error_text());

  auto key_section = first_pem_section(pairing.host_private_key,
                                       {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"});
  // Two separate outcomes: the PEM text could not be read, or it was read and holds none of the
  // three key sections.
  if (!key_section) return pem_error(key_section.error().message());
  if (!*key_section) return pem_error("no private key in the host key PEM");
  const auto* kp = reinterpret_cast<const unsigned char*>((*key_section)->der.data());
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>((*key_section)->der.size())));
  if (!key) return pem_error("malformed host private key: " + openssl_error_text());

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return tls_error(openssl_error_text());
  CertPtr host = parse_der_cert(pairing.host_certificate);
  // The certificate goes in before the key, and the last call confirms that the two belong
  // together, so a mixed-up record fails here and not during a handshake.
  if (!host || SSL_CTX_use_certificate(ctx, host.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return tls_error("client identity refused: " + openssl_error_text());
  // The host certificate alone: the library would otherwise add the root of
  // the trust store to what this computer presents.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);

  CertPtr device = parse_der_cert(pairing.device_certificate);
  if (!device) return tls_builder_error("device certificate unreadable: " + openssl_error_text());
  // X509_get_pubkey returns a reference of our own, so the key outlives `device`. The callback's
  // X509_get0_pubkey, by contrast, only borrows.
  tls->device_key.reset(X509_get_pubkey(device.get()));
  if (!tls->device_key) return tls_builder_error("device certificate has no usable key");
  // Peer verification must be on: in a client without it, the handshake would go on even after the
  // callback refused the certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Replaces OpenSSL's whole chain verification, not just one step of it. The raw pointer stays
  // valid because the context is a member of the object it points to.
  SSL_CTX_set_cert_verify_callback(ctx, check_device_certificate, tls.get());
  return tls;
}

// Client contexts by the pair record they were built from. A read of the
// phone list opens a few TLS sessions per phone every couple of seconds;
// each would otherwise parse the record's certificates and key again and set
// up a fresh context. A context is read-only once built, so sessions share it.
class ContextCache {
 public:
  vz::Result<std::shared_ptr<TlsContext>> get(const PairingFile& pairing) {
    std::string key = key_of(pairing);
    {
      // The lock covers only the lookup and, further down, the insertion. Parsing a record happens
      // between them, so it does not hold up sessions of other phones. A failed build returns
      // before anything is stored, and the next call tries again.
      std::lock_guard lock(mu_);
      for (auto& [k, ctx] : entries_)
        if (k == key) return ctx;
    }
    VZ_TRY(std::shared_ptr<TlsContext> ctx, build_context(pairing));
    built_.fetch_add(1);
    std::lock_guard lock(mu_);
    // Drops the entry added first, however recently it was used: with 16 records held, a 17th
    // pushes out the oldest. Sessions still using that context keep it alive through their
    // shared_ptr.
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.emplace_back(std::move(key), ctx);
    return ctx;
  }

 private:
  static constexpr size_t kEntries = 16;
  // A digest of everything the context is built from, so that the cache
  // keeps no second copy of the keys.
  static std::string key_of(const PairingFile& p) {
    std::string bytes;
    for (const std::string* part : {&p.root_certificate, &p.host_private_key, &p.host_certificate, &p.device_certificate}) {
      // The length ahead of each part keeps the borders distinct; without it "ab" + "c" and "a" +
      // "bc" would give the same digest. Native byte order will do, as the key never leaves the
      // process.
      uint64_t n = part->size();
      bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
      bytes += *part;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    // The joined bytes include the host's private key, so they are wiped before the string is
    // released.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return std::string(reinterpret_cast<const char*>(md), len);
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<TlsContext>>> entries_;

 public:
  // Atomic because tls_client_contexts_built() reads it without taking the lock.
  std::atomic<size_t> built_{0};
};

ContextCache& context_cache() {
  static ContextCache cache;
  return cache;
}

void render(const vz::Plist& v, int indent, vz::log::BoundedText& r) {
  // `indent` is both the nesting depth and the indentation: at depth 2 the closing bracket stands
  // 8 spaces in and the elements 12.
  const size_t pad = static_cast<size_t>(indent) * 4;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          r.add(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, vz::PlistInt>) {
          // The flag decides how the stored bits are read: a stored -1 marked unsigned prints as
          // 18446744073709551615.
          r.add(x.is_unsigned ? fmt::format("{}", static_cast<uint64_t>(x.value)) : fmt::format("{}", x.value));
        } else if constexpr (std::is_same_v<T, double>) {
          r.add(fmt::format("{}", x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          r.add("\"");
          r.add(x);
          r.add("\"");
        } else if constexpr (std::is_same_v<T, vz::PlistData>) {
          // Shows 20 bytes at most, so that binary values do not fill the log: 25 bytes give the
          // first 20, "..." and "25 bytes".
          std::string shown;
          for (size_t i = 0; i < x.bytes.size() && i < 20; ++i)
            shown += fmt::format("{}{}", i ? ", " : "", static_cast<uint8_t>(x.bytes[i]));
          r.add(fmt::format("Data([{}{}], {} bytes)", shown, x.bytes.size() > 20 ? "..." : "", x.bytes.size()));
        } else if constexpr (std::is_same_v<T, vz::PlistDate>) {
          r.add("Date(...)");
        } else if constexpr (std::is_same_v<T, vz::PlistUid>) {
          r.add(fmt::format("Uid({})", x.value));
        } else if constexpr (std::is_same_v<T, vz::PlistArray>) {
          // Ends the recursion for deeply nested values from the phone. Empty containers are still
          // written out, since they lead no deeper.
          if (indent >= kRenderDepth && !x.empty()) return r.add("[...]");
          r.add("[\n");
          for (const auto& e : x) {
            // Once the text has been cut, the remaining elements could add nothing, so a huge list
            // costs no further work.
            if (r.cut) return;
            r.spaces(pad + 4);
            render(e, indent + 1, r);
            r.add(",\n");
          }
          r.spaces(pad);
          r.add("]");
        } else {
          if (indent >= kRenderDepth && !x.empty()) return r.add("{...}");
          r.add("{\n");
          for (const auto& [k, e] : x) {
            if (r.cut) return;
            r.spaces(pad + 4);
            r.add("\"");
            r.add(k);
            r.add("\": ");
            render(e, indent + 1, r);
            r.add(",\n");
          }
          r.spaces(pad);
          r.add("}");
        }
      },
      v.v);
}

}  // namespace

std::string render_plist(const vz::Plist& value) {
  vz::log::BoundedText r(kRenderBytes);
  render(value, 0, r);
  return r.take();
}

std::unique_ptr<DeviceStream> make_plain_stream(PlainSocket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

DeviceConnection::DeviceConnection(std::unique_ptr<DeviceStream> stream, std::string label)
    : stream_(std::move(stream)), label_(std::move(label)) {}
DeviceConnection::DeviceConnection(PlainSocket socket, std::string label)
    : DeviceConnection(make_plain_stream(std::move(socket)), std::move(label)) {}
// Defined here because OpWatch, which a connection owns, is a complete type only in this file.
DeviceConnection::DeviceConnection(DeviceConnection&&) noexcept = default;
DeviceConnection& DeviceConnection::operator=(DeviceConnection&&) noexcept = default;
DeviceConnection::~DeviceConnection() { close(); }

// May be called repeatedly. Dropping the stream is what makes later operations report
// NoEstablishedConnection, and the last message's budget share is given back as well.
void DeviceConnection::close() {
  if (stream_) stream_->close();
  stream_.reset();
  last_read_.reset();
}

vz::Task<vz::Status> DeviceConnection::limited(vz::Task<boost::system::error_code> op) {
  const vz::Executor ex = co_await asio::this_coro::executor;
  // The executor is known only inside a running coroutine, so the watch is made at the first
  // operation and replaced if a later one runs elsewhere.
  if (!watch_ || !watch_->runs_on(ex)) watch_ = std::make_unique<detail::OpWatch>(ex);
  // Callers must have checked that `stream_` is set. The operation itself starts only when awaited
  // below, so its deadline is in place first.
  watch_->begin(std::chrono::steady_clock::now() + io_limit_, closer(*stream_));
  const boost::system::error_code ec = co_await std::move(op);
  // Asked before `ec` is looked at: an operation ended by the watch fails with the error of a
  // closed socket, which would hide that time ran out.
  if (watch_->end()) co_return timeout_error();
  if (ec) co_return socket_error(ec);
  co_return vz::ok();
}

vz::Task<vz::Status> DeviceConnection::read_exact(void* out, size_t n) {
  if (!stream_) co_return make_error(OstrelError::NoEstablishedConnection);
  // The lambda captures nothing; its parameters live in the coroutine's own frame. The deadline
  // covers all `n` bytes together, not each partial read.
  auto loop = [](DeviceStream& s, char* p, size_t want) -> vz::Task<boost::system::error_code> {
    for (size_t got = 0; got < want;) {
      IoResult r = co_await s.read_some(asio::buffer(p + got, want - got));
      // Counted before the error is checked, since a read can deliver bytes along with an error.
      got += r.bytes;
      if (r.ec) co_return r.ec;
    }
    co_return boost::system::error_code{};
  };
  auto st = co_await limited(loop(*stream_, static_cast<char*>(out), n));
  // The watch has already closed the socket; this drops the stream too. Other errors are passed on
  // with the stream left in place.
  if (!st && is(st.error(), OstrelError::Timeout)) close();
  co_return st;
}

vz::Task<vz::Result<size_t>> DeviceConnection::read_at_least(char* buf, size_t at_least, size_t room) {
  if (!stream_) co_return make_error(OstrelError::NoEstablishedConnection);
  size_t got = 0;
  auto loop = [](DeviceStream& s, char* p, size_t want, size_t room, size_t& got) -> vz::Task<boost::system::error_code> {
    while (got < want) {
      IoResult r = co_await s.read_some(asio::buffer(p + got, room - got));
      got += r.bytes;
      if (r.ec) co_return r.ec;
    }
    co_return boost::system::error_code{};
  };
  // With at_least 4 and room 100, each read may take all the space left, and the loop stops once 4
  // bytes or more are there. The min matters: asking for more than `room` would end in reads of
  // zero bytes that never finish.
  auto st = co_await limited(loop(*stream_, buf, std::min(at_least, room), room, got));
  if (!st) {
    if (is(st.error(), OstrelError::Timeout)) close();
    co_return std::move(st).error();
  }
  co_return got;
}

namespace {

// Reads `want` bytes into `out` piece by piece as they arrive.
vz::Task<boost::system::error_code> read_growing(DeviceStream& s, std::string& out, size_t want) {
  while (out.size() < want) {
    const size_t at = out.size();
    grow_for_piece(out, want);
    // The string grows by one piece at a time, so a large announced length does not claim all its
    // memory before the data comes. The second resize cuts off what the read did not fill, keeping
    // size() equal to the bytes received.
    out.resize(at + std::min(kReadPiece, want - at));
    IoResult r = co_await s.read_some(asio::buffer(out.data() + at, out.size() - at));
    out.resize(at + r.bytes);
    if (r.ec) co_return r.ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace

vz::Task<vz::Result<std::string>> DeviceConnection::read_body(size_t n) {
  if (!stream_) co_return make_error(OstrelError::NoEstablishedConnection);
  std::string out;
  auto st = co_await limited(read_growing(*stream_, out, n));
  if (!st) {
    if (is(st.error(), OstrelError::Timeout)) close();
    co_return std::move(st).error();
  }
  co_return out;
}

vz::Task<vz::Status> DeviceConnection::write_all(const void* data, size_t n) {
  if (!stream_) co_return make_error(OstrelError::NoEstablishedConnection);
  auto loop = [](DeviceStream& s, const char* p, size_t want) -> vz::Task<boost::system::error_code> {
    for (size_t done = 0; done < want;) {
      // The socket may take less than offered, so `done` advances by what was really written. The
      // time limit spans the whole buffer, which matters for large writes on slow links.
      IoResult r = co_await s.write_some(asio::buffer(p + done, std::min(want - done, kWritePiece)));
      done += r.bytes;
      if (r.ec) co_return r.ec;
    }
    co_return boost::system::error_code{};
  };
  auto st = co_await limited(loop(*stream_, static_cast<const char*>(data), n));
  if (!st && is(st.error(), OstrelError::Timeout)) close();
  co_return st;
}

vz::Task<vz::Status> DeviceConnection::send_plist(const vz::Plist& value) {
  if (!stream_) co_return make_error(OstrelError::NoEstablishedConnection);
  vz::log::debug(kTarget, "Sending plist: {}", vz::log::lazy([&] { return render_plist(value); }));
  auto written = vz::plist_to_xml(value);
  if (!written) co_return plist_error("value could not be serialized: " + written.error().message());
  std::string body = std::move(written).value();
  // Checked before the size is narrowed to 32 bits for the header.
  if (body.size() > kMaxMessageSize) co_return plist_error("message larger than 16 MiB");
  std::string frame(4, '\0');
  uint32_t len = static_cast<uint32_t>(body.size());
  // Big-endian length: a body of 300 bytes is announced as 00 00 01 2C. Header and body share one
  // buffer and go out under one deadline.
  frame[0] = static_cast<char>(len >> 24);
  frame[1] = static_cast<char>(len >> 16);
  frame[2] = static_cast<char>(len >> 8);
  frame[3] = static_cast<char>(len);
  frame += body;
  co_return co_await write_all(frame.data(), frame.size());
}

vz::Task<vz::Result<vz::PlistDict>> DeviceConnection::read_plist_raw() {
  // The previous message's share is returned before a new one is requested, so a connection does
  // not count both against the budget.
  last_read_.reset();
  if (!stream_) co_return make_error(OstrelError::NoEstablishedConnection);
  vz::log::debug(kTarget, "Reading response size");
  unsigned char head[4];
  VZ_CO_TRY_STATUS(co_await read_exact(head, 4));
  uint32_t len = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) |
                 (uint32_t(head[2]) << 8) | uint32_t(head[3]);
  // A length equal to the limit is still accepted. Beyond it the connection has to go, because the
  // unread body would be taken for the next header.
  if (len > message_limit_) {
    close();
    co_return oversized_message_error(fmt::format("message length {} exceeds the limit of {} bytes", len,
                                       message_limit_));
  }
  // Requested before the body is read, so the budget is claimed ahead of the memory. It stays in a
  // local until the message proves usable; only then does `last_read_` take it over.
  MessageShare share = co_await share_or_close(*this, MessageShare::for_list(len));
  VZ_CO_TRY(std::string body, co_await read_body(len));
  auto parsed = share.parse(std::move(body));
  // By now the whole body has been consumed, so the stream stands at the next header and the
  // connection can stay open, here and for a message that is no dictionary.
  if (!parsed) co_return plist_error(parsed.error().message());
  vz::PlistDict* dict = parsed->as_dict();
  if (!dict) co_return plist_error("message is not a dictionary");
  vz::log::debug(kTarget, "Received plist: {}", vz::log::lazy([&] { return render_plist(*parsed); }));
  last_read_ = std::move(share);
  co_return std::move(*dict);
}

vz::Task<vz::Result<vz::PlistDict>> DeviceConnection::read_plist() {
  VZ_CO_TRY(vz::PlistDict dict, co_await read_plist_raw());
  const vz::Plist* err = dict.find("Error");
  if (!err) co_return std::move(dict);
  std::string text;
  // A string is used as it is. For a number the text of `ErrorString` is preferred, and without
  // one the number itself serves: an Error of 5 becomes "5".
  if (const std::string* s = err->as_string()) {
    text = *s;
  } else if (auto i = err->as_int()) {
    const vz::Plist* es = dict.find("ErrorString");
    text = es && es->as_string() ? *es->as_string() : fmt::format("{}", *i);
  } else {
    vz::log::error(kTarget, "Error is not a string or integer from read_plist: {}",
                   render_plist(*err));
    co_return unexpected_response("error value is not a string or integer");
  }
  if (auto known = from_device_error(text, dict)) co_return std::move(*known);
  const vz::Plist* desc = dict.find("ErrorDescription");
  // Only errors that from_device_error does not recognise get here; "Foo" with the description
  // "bar" is reported as "Foo (bar)".
  if (desc && desc->as_string()) co_return unknown_error_type(text + " (" + *desc->as_string() + ")");
  co_return unknown_error_type(text);
}

vz::Task<vz::Status> DeviceConnection::write_raw(std::string_view bytes) {
  co_return co_await write_all(bytes.data(), bytes.size());
}

vz::Task<vz::Result<std::string>> DeviceConnection::read_raw(size_t n) {
  last_read_.reset();
  if (!stream_) co_return make_error(OstrelError::NoEstablishedConnection);
  // Raw reads are held to the general maximum, not to the connection's own `message_limit_`, which
  // applies to framed messages.
  if (n > kMaxMessageSize) {
    close();
    co_return oversized_message_error(
        fmt::format("read of {} bytes exceeds the limit of {} bytes", n, kMaxMessageSize));
  }
  MessageShare share = co_await share_or_close(*this, MessageShare::for_bytes(n));
  VZ_CO_TRY(std::string body, co_await read_body(n));
  last_read_ = std::move(share);
  co_return body;
}

size_t tls_client_contexts_built() { return context_cache().built_.load(); }

vz::Task<vz::Status> DeviceConnection::start_tls(const PairingFile& pairing, bool legacy) {
  if (legacy)
    vz::log::warn(kTarget,
                  "the phone runs an iOS older than 5, which needs SSL versions that this TLS "
                  "library does not speak; the connection will fail");
  // Comes before the stream is touched: a bad pair record fails here and leaves the plain
  // connection usable.
  VZ_CO_TRY(auto ctx, context_cache().get(pairing));
  if (!stream_) co_return make_error(OstrelError::NoEstablishedConnection);
  std::optional<PlainSocket> plain = stream_->take_plain();
  // From here until the handshake has succeeded the connection has no stream, so each failure
  // below leaves it closed for good.
  stream_.reset();
  if (!plain) co_return tls_error("the connection is already encrypted");

  auto tls = std::make_unique<TlsStream>(std::move(ctx), std::move(*plain));
  // Sets the server name sent in the TLS hello. The certificate check does not compare it with
  // anything.
  if (SSL_set_tlsext_host_name(tls->ssl().native_handle(), "Device") != 1)
    co_return tls_error(openssl_error_text());
  // Does not go through limited(), which works on `stream_`, empty at this point. The limit covers
  // the handshake as a whole.
  auto st = co_await detail::within(
      detail::error_of(tls->ssl().async_handshake(asio::ssl::stream_base::client, kTuple)),
      io_limit_);
  if (!st) {
    tls->close();
    const ErrorDetail* d = detail_of(st.error());
    // An error without details gives an empty code, which matches none of the cases below and is
    // returned unchanged.
    auto ec = d ? d->io : boost::system::error_code{};
    // The phone hanging up mid-handshake shows as an early end, or as a
    // failed write when it left before our hello went out.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::broken_pipe || ec == asio::error::connection_reset) {
      // All four forms of a hang-up become one end-of-file error, so that callers have a single
      // case to test for.
      ErrorDetail eof;
      eof.io = asio::error::eof;
      eof.text = "tls handshake eof";
      co_return make_error(OstrelError::Socket, "device socket io failed", std::move(eof));
    }
    co_return st;
  }
  // Installed only after the phone's certificate was accepted, so nothing can be sent over a
  // half-finished session.
  stream_ = std::move(tls);
  tls_ = true;
  co_return vz::ok();
}

}  // namespace ostrel
