// Raw multicast-DNS peers on one end of a private link (NetnsPair), for the
// tests and benches of the browser: a sender that speaks from an address of
// its own, a phone that announces its `_apple-mobdev2._tcp` service and then
// only answers questions about it, and a flood of complete instances (made
// up, or copies of a phone's) from several addresses, at a steady rate or as
// fast as the browser takes them in.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/phone/announcer.hpp"
#include "netns.hpp"
#include "platform/mdns_wire.hpp"
#include "platform/process.hpp"

namespace mdns_peer {

namespace mdns = vz::platform::mdns;
using netns_test::NetnsPair;

inline constexpr const char* kPhoneType = "_apple-mobdev2._tcp.local.";

// Waits for `done` (polled), at most `limit`.
template <class F>
bool wait_until(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Gives the interface `veth` of namespace `ns` one more address (`at`/24).
inline bool add_address(const std::string& ns, const std::string& veth, const std::string& at) {
  auto r = vz::platform::run_program(netns_test::kIp, {"-n", ns, "addr", "add", at + "/24", "dev", veth},
                                     std::chrono::seconds(10));
  return r && r->success;
}

// A socket on the group's port in namespace `ns` that sends from `from`;
// `listen` joins the group on `veth` to hear questions too.
class Sender {
 public:
  Sender(const std::string& ns, const std::string& veth, const std::string& from, bool listen = false) {
    fd_ = NetnsPair::in(ns, [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(5353);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        ::close(fd);
        return -1;
      }
      unsigned char loop = 0;
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
      if (listen) {
        ip_mreqn m{};
        ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        m.imr_ifindex = static_cast<int>(::if_nametoindex(veth.c_str()));
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      }
      return fd;
    });
    speak_from(from);
  }
  ~Sender() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // What is sent from now on comes from `from`.
  void speak_from(const std::string& from) {
    if (fd_ < 0) return;
    in_addr a{};
    ::inet_pton(AF_INET, from.c_str(), &a);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
  }
  void send(const mdns::Message& m) {
    std::string bytes = mdns::write_message(m);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }

 private:
  int fd_ = -1;
};

// A phone on the link as iPhones are: an instance "<MAC>@<link-local
// address>" of `_apple-mobdev2._tcp` on host "<host>.local.", SRV and address
// records that live 120 s, PTR and TXT records 4500 s. It announces when
// told and otherwise only answers questions about its records (known
// answers left out), from the address it is at.
class Phone {
 public:
  Phone(const std::string& ns, const std::string& veth, std::string instance, std::string host, std::string at,
        std::vector<std::string> txt)
      : sock_(ns, veth, at, true),
        instance_(std::move(instance) + "." + kPhoneType),
        host_(std::move(host) + ".local."),
        at_(std::move(at)),
        txt_(std::move(txt)) {}
  ~Phone() { stop(); }

  bool ok() const { return sock_.ok(); }
  const std::string& fullname() const { return instance_; }

  // Every record, announced at once.
  void announce() {
    mdns::Message m;
    m.response = true;
    m.answers = records();
    sock_.send(m);
  }
  // Takes another address: its address record and what it sends change.
  void move_to(const std::string& at) {
    std::lock_guard lock(mu_);
    at_ = at;
    sock_.speak_from(at);
  }
  // Answers the questions it hears until stopped.
  void start_answering() {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{sock_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[9000];
        ssize_t got = ::recv(sock_.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) continue;
        auto m = mdns::parse_message(std::string_view(buf, static_cast<size_t>(got)));
        if (m && !m->response) answer(*m);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Answers sent so far.
  size_t answered() const { return answered_; }
  // Questions heard so far for its record of that type.
  size_t asked(uint16_t type) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (uint16_t t : asked_) n += t == type;
    return n;
  }

 private:
  std::vector<mdns::Record> records() {
    std::lock_guard lock(mu_);
    return fakes::phone::phone_records(instance_, host_, txt_, boost::asio::ip::make_address(at_), 120);
  }

  void answer(const mdns::Message& q) {
    auto mine = records();
    {
      std::lock_guard lock(mu_);
      for (const auto& question : q.questions)
        for (const auto& r : mine)
          if (mdns::same_name(question.name, r.name) && question.type == r.type) asked_.push_back(r.type);
    }
    auto reply = fakes::phone::phone_answer(q, mine);
    if (!reply) return;
    sock_.send(*reply);
    ++answered_;
  }

  Sender sock_;
  std::string instance_, host_;
  mutable std::mutex mu_;
  std::string at_;
  std::vector<uint16_t> asked_;
  std::vector<std::string> txt_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
};

// Hears every query on the link from the group's port in namespace `ns`
// and keeps its size and whether it had the TC bit, in whole (up to 64 KiB,
// however large the sender made it).
class QueryLog {
 public:
  struct Query {
    size_t bytes = 0;
    bool truncated = false;
    size_t questions = 0, known = 0;
  };
  QueryLog(const std::string& ns, const std::string& veth) : sock_(ns, veth, NetnsPair::kAddressB, true) {}
  ~QueryLog() { stop(); }
  bool ok() const { return sock_.ok(); }
  void start() {
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        pollfd p{sock_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t got = ::recv(sock_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (got <= 0) continue;
        auto m = mdns::parse_message(std::string_view(buf.data(), static_cast<size_t>(got)));
        if (!m || m->response) continue;
        std::lock_guard lock(mu_);
        queries_.push_back({static_cast<size_t>(got), m->truncated, m->questions.size(), m->answers.size()});
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Query> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  Sender sock_;
  mutable std::mutex mu_;
  std::vector<Query> queries_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// The hash that the browser's record cache gave a name's key before its
// hashes were keyed per process; its low 12 bits picked the bucket.
inline uint64_t unkeyed_name_hash(std::string_view key) {
  auto spread = [](uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    return h;
  };
  const size_t n = key.size();
  uint64_t h = n * 0x9E3779B97F4A7C15ULL;
  if (n < 8) {
    uint64_t w = 0;
    std::memcpy(&w, key.data(), n);
    return spread(h ^ spread(w));
  }
  for (size_t i = 0;; i += 8) {
    size_t at = std::min(i, n - 8);
    uint64_t w;
    std::memcpy(&w, key.data() + at, 8);
    h = (h ^ spread(w)) * 0xC2B2AE3D27D4EB4FULL;
    if (at == n - 8) break;
  }
  return spread(h);
}

// `count` instance names of kPhoneType ("<label>.<type>", labels of 16
// lower-case hexadecimal digits from `seed`) whose keys share one bucket of
// that hash; or, when not `crafted`, the names as drawn.
inline std::vector<std::string> instance_names(size_t count, bool crafted, uint64_t seed = 1) {
  std::mt19937_64 draw(seed);
  std::vector<std::string> out;
  while (out.size() < count) {
    std::string name = fmt::format("{:016x}.{}", draw(), kPhoneType);
    if (!crafted || (unkeyed_name_hash(mdns::name_key(name)) & 4095) == 0) out.push_back(std::move(name));
  }
  return out;
}

// The n-th packet of a flood.
using FloodPacket = std::function<mdns::Message(size_t n)>;

// Complete made-up instances of `_apple-mobdev2._tcp` (PTR, SRV, TXT and the
// address of a host of its own, each living 4500 s), one a packet.
inline mdns::Message made_up_instance(size_t n) {
  mdns::Message m;
  m.response = true;
  m.answers = fakes::phone::phone_records(fmt::format("fake-{}.{}", n, kPhoneType), fmt::format("fake-{}.local.", n),
                               {fmt::format("identifier=fake-{}", n), "authTag=AAAAAAAAAAA="},
                               boost::asio::ip::make_address_v4(0x0A090000u + static_cast<unsigned>(n % 60000)), 4500);
  return m;
}

// Bare PTR records of `_apple-mobdev2._tcp` naming instances that never
// resolve, one a packet, the names taken in turn.
inline FloodPacket bare_pointers(std::vector<std::string> names) {
  return [names = std::move(names)](size_t n) {
    mdns::Message m;
    m.response = true;
    mdns::Record ptr;
    ptr.name = kPhoneType;
    ptr.type = mdns::PTR;
    ptr.ttl = 4500;
    ptr.target = names[n % names.size()];
    m.answers.push_back(ptr);
    return m;
  };
}

// The packets of `packet` (made-up instances unless told), sent from the
// given addresses in turn at `rate` packets a second until stopped or
// `limit` packets are out. With `taken_in` (it gets the count sent so far),
// the flood waits after each burst until the browser has taken in what was
// sent, or 10 s at most: it goes as fast as the browser keeps up, however
// busy the machine is, and never fills the browser's socket.
class Flood {
 public:
  Flood(const std::string& ns, const std::string& veth, const std::vector<std::string>& from,
        FloodPacket packet = made_up_instance)
      : packet_(std::move(packet)) {
    for (const auto& at : from) senders_.push_back(std::make_unique<Sender>(ns, veth, at));
  }
  ~Flood() { stop(); }

  bool ok() const {
    for (const auto& s : senders_)
      if (!s->ok()) return false;
    return !senders_.empty();
  }
  void start(int rate, size_t limit, std::function<bool(size_t sent)> taken_in = {}) {
    thread_ = std::thread([this, rate, limit, taken_in = std::move(taken_in)] {
      using Clock = std::chrono::steady_clock;
      // Bursts every 20 ms, or one packet at a time below 50 a second.
      const auto slot = std::chrono::milliseconds(rate >= 50 ? 20 : 1000 / std::max(rate, 1));
      const size_t per_slot = std::max(1, rate / 50);
      auto next = Clock::now();
      while (!stop_ && sent_ < limit) {
        for (size_t i = 0; i < per_slot && sent_ < limit; ++i) {
          size_t n = sent_;
          senders_[n % senders_.size()]->send(packet_(n));
          ++sent_;
        }
        if (taken_in) {
          auto give_up = Clock::now() + std::chrono::seconds(10);
          while (!stop_ && !taken_in(sent_) && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          next = std::max(next, Clock::now() - slot);
        }
        next += slot;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    stop_ = true;
    finish();
  }
  // Waits until `limit` packets are out.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  size_t sent() const { return sent_; }

 private:
  FloodPacket packet_;
  std::vector<std::unique_ptr<Sender>> senders_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
};

}  // namespace mdns_peer
