#include "platform/mdns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "platform/mdns_cache.hpp"
#include "platform/net.hpp"
#include "vz/log.hpp"

namespace vz::platform::mdns {

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const ip::address_v4 kGroup = ip::make_address_v4("224.0.0.251");
constexpr std::string_view kServicesName = "_services._dns-sd._udp.local.";
constexpr uint32_t kHostTtl = 120;
constexpr uint32_t kOtherTtl = 4500;
constexpr auto kTick = milliseconds(100);
constexpr auto kProbeGap = milliseconds(250);
constexpr auto kMaxQueryGap = std::chrono::minutes(60);
constexpr auto kRescanGap = seconds(10);
// Instances whose records were given up for room that stay listed: of one
// sender, and in all.
constexpr size_t kGivenUpPerSender = 4;
constexpr size_t kGivenUpListed = 64;
// The receive buffer the socket asks for: a burst of a few thousand packets
// waits there while the thread is busy.
constexpr int kReceiveBuffer = 4 << 20;
constexpr std::string_view kTarget = "vz::platform::mdns";
// The largest message on the link (RFC 6762 section 17), and the questions
// that one tick of the browser asks at most.
constexpr size_t kMaxMessage = 9000;
constexpr size_t kMaxQuestions = 64;

bool ends_with_type_suffix(std::string_view t) { return t.ends_with("._tcp.local.") || t.ends_with("._udp.local."); }

// "Studio (2)" after "Studio", "Studio (3)" after "Studio (2)".
std::string next_instance_name(const std::string& base, int attempt) { return fmt::format("{} ({})", base, attempt); }

std::string sanitize_host_label(std::string_view host) {
  std::string label(host.substr(0, host.find('.')));
  std::string out;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += ok ? c : '-';
  }
  if (out.empty()) out = "computer";
  if (out.size() > 63) out.resize(63);
  return out;
}

// Records in the order of RFC 6762 section 8.2: class, type, then data bytes.
bool lexicographically_less(std::vector<Record> a, std::vector<Record> b) {
  auto key = [](const Record& r) { return std::pair{r.type, r.data_bytes()}; };
  auto by = [&](const Record& x, const Record& y) { return key(x) < key(y); };
  std::sort(a.begin(), a.end(), by);
  std::sort(b.begin(), b.end(), by);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (key(a[i]) < key(b[i])) return true;
    if (key(b[i]) < key(a[i])) return false;
  }
  return a.size() < b.size();
}

// The questions of one tick, each name and type once, up to a number.
struct Questions {
  explicit Questions(size_t room) : room(room) {}

  // Asks unless it was asked already; false when there is no room for it.
  // `always`: room or not.
  bool ask(std::string_view name, uint16_t type, bool always = false) {
    if (asked(name, type)) return true;
    if (!always && list.size() >= room) return false;
    keys.insert(key);
    list.push_back({std::string(name), type, false});
    return true;
  }
  // Both questions or neither.
  bool ask_both(std::string_view a, uint16_t a_type, std::string_view b, uint16_t b_type) {
    if (list.size() + 2 > room && !(asked(a, a_type) && asked(b, b_type))) return false;
    ask(a, a_type, true);
    ask(b, b_type, true);
    return true;
  }
  bool asked(std::string_view name, uint16_t type) {
    name_key_into(key, name);
    key.push_back(static_cast<char>(type >> 8));
    key.push_back(static_cast<char>(type));
    return keys.count(key) != 0;
  }

  size_t room;
  std::vector<Question> list;
  std::unordered_set<std::string> keys;  // name key and type
  std::string key;
};

// The bytes of a name written without compression.
size_t name_size(std::string_view name) {
  size_t n = 1;
  for (const auto& label : split_name(name)) n += 1 + std::min<size_t>(label.size(), 63);
  return n;
}

// A query in messages that each fit kMaxMessage: the questions, then the
// known answers; a message whose known answers go on in the next one has
// the TC bit (RFC 6762 section 7.2).
std::vector<Message> split_query(const std::vector<Question>& questions, const std::vector<Record>& known) {
  std::vector<Message> out(1);
  constexpr size_t kHeader = 12;
  size_t used = kHeader;  // the current message's bytes at most
  // Whether `more` bytes fit in the current message: by the sizes without
  // compression, then, when those say no, by the message as written.
  auto fits = [&](size_t more) {
    if (used + more <= kMaxMessage) return true;
    size_t written = write_message(out.back()).size();
    if (written == used) return false;
    used = written;
    return used + more <= kMaxMessage;
  };
  auto room_for = [&](size_t more) {
    if (used > kHeader && !fits(more)) {
      out.emplace_back();
      used = kHeader;
    }
    used += more;
  };
  for (const auto& q : questions) {
    room_for(name_size(q.name) + 4);
    out.back().questions.push_back(q);
  }
  for (const auto& r : known) {
    room_for(name_size(r.name) + 10 + r.data_bytes().size());
    out.back().answers.push_back(r);
  }
  for (size_t i = out.size() - 1; i-- > 0;) out[i].truncated = !out[i + 1].answers.empty() || out[i + 1].truncated;
  return out;
}

}  // namespace

Status check_service_type(std::string_view service_type) {
  if (!ends_with_type_suffix(service_type))
    return Error(MdnsError::ServiceType,
                 fmt::format("mDNS service {} must end with '._tcp.local.' or '._udp.local.'", service_type));
  return ok();
}

// --- EventReceiver ----------------------------------------------------------

std::optional<ServiceEvent> EventReceiver::recv() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  ServiceEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::optional<ServiceEvent> EventReceiver::recv_for(Clock::duration limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  ServiceEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

bool EventReceiver::closed() const {
  std::lock_guard lock(mu_);
  return closed_ && queue_.empty();
}

void EventReceiver::push(ServiceEvent e) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(e));
  }
  cv_.notify_all();
}

void EventReceiver::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// --- The daemon -------------------------------------------------------------

struct Daemon::Impl {
  struct Interface {
    unsigned index = 0;
    std::string name;
    std::vector<ip::address_v4> addresses;
  };
  struct Browse {
    std::string type;
    std::vector<std::shared_ptr<EventReceiver>> receivers;
    Clock::time_point next_query;
    Clock::duration gap = seconds(1);
  };
  struct Instance {
    std::string name;  // wire form
    std::string type;
    std::optional<ResolvedService> last;
    Clock::time_point next_query;
    Clock::duration gap = seconds(1);
    // Set while its PTR record was given up for room: when the records it
    // was resolved from would have ended, who sent that record, and in
    // which order it was given up.
    std::optional<Clock::time_point> until;
    ip::address given_up_from;
    uint64_t given_up_order = 0;
  };
  struct Registration {
    uint64_t id = 0;
    ServiceInfo info;
    std::string instance;  // the label in use
    RegistrationState state = RegistrationState::Probing;
    int probes_sent = 0;
    int announces_sent = 0;
    int attempts = 1;
    Clock::time_point next;
    std::string fullname() const { return escape_label(instance) + "." + info.service_type; }
  };

  DaemonOptions opts;
  asio::io_context io;
  ip::udp::socket sock{io};
  asio::steady_timer tick_timer{io};
  std::thread thread;
  std::mt19937 rng{std::random_device{}()};
  std::vector<Interface> interfaces;
  Clock::time_point next_rescan;

  RecordCache cache;
  std::vector<Browse> browses;
  std::map<std::string, Instance> instances;  // by name key
  std::string next_to_ask;  // the instance whose questions the last tick had no room for
  uint64_t given_up_count = 0;
  // The instances listed while their records are given up for room, by the
  // sender of their PTR record, in the order given up (name keys).
  std::map<ip::address, std::map<uint64_t, std::string>> held_up;
  size_t held_up_count = 0;

  std::map<uint64_t, Registration> regs;
  std::string host_base;
  int host_attempt = 1;
  std::string host;  // "studio.local."

  std::deque<std::pair<Clock::time_point, size_t>> sent;

  mutable std::mutex mirror_mu;
  std::map<uint64_t, RegistrationStatus> statuses;
  std::string host_mirror;
  uint64_t next_id = 1;
  bool stopped = false;

  // The clock of record lives, questions and registrations.
  Clock::time_point now() const { return opts.clock ? opts.clock() : Clock::now(); }

  // --- set-up ---------------------------------------------------------------

  Status open() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error(MdnsError::Socket, fmt::format("could not open a UDP socket: {}", std::strerror(errno)));
    int one = 1;
    int ttl = 255;
    unsigned char loop = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ask_receive_buffer(fd);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(opts.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      int e = errno;
      ::close(fd);
      return Error(MdnsError::Socket, fmt::format("could not bind UDP port {}: {}", opts.port, std::strerror(e)));
    }
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    boost::system::error_code ec;
    sock.assign(ip::udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Error(MdnsError::Socket, "could not use the UDP socket: " + ec.message());
    }
    auto name = platform::host_name();
    host_base = opts.host_name.empty() ? sanitize_host_label(name.value_or("computer"))
                                       : split_name(opts.host_name).front();
    host = escape_label(host_base) + ".local.";
    host_mirror = host;
    scan_interfaces();
    return ok();
  }

  // Beyond the system's cap only where this process may pass it; what the
  // socket got is logged.
  static void ask_receive_buffer(int fd) {
    int want = kReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0)
      log::info(kTarget, "the mDNS socket's receive buffer holds {} bytes (asked for {})", got, want);
  }

  void scan_interfaces() {
    std::map<unsigned, Interface> found;
    for (const auto& a : platform::interface_addresses()) {
      if (!a.address.is_v4() || !a.running) continue;
      bool named = std::find(opts.interfaces.begin(), opts.interfaces.end(), a.name) != opts.interfaces.end();
      if (opts.interfaces.empty() ? (a.loopback || !a.multicast) : !named) continue;
      auto& i = found[a.index];
      i.index = a.index;
      i.name = a.name;
      i.addresses.push_back(a.address.to_v4());
    }
    std::vector<Interface> next;
    bool added = false;
    for (auto& [index, i] : found) {
      bool known = std::any_of(interfaces.begin(), interfaces.end(), [&, index = index](const Interface& k) { return k.index == index; });
      if (!known) {
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = htonl(kGroup.to_uint());
        m.imr_ifindex = static_cast<int>(index);
        ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        added = true;
      }
      next.push_back(std::move(i));
    }
    interfaces = std::move(next);
    if (added) {
      // A new link hears our services and questions from the start.
      for (auto& [id, r] : regs)
        if (r.state == RegistrationState::Announced) r.announces_sent = 0;
      for (auto& b : browses) {
        b.gap = seconds(1);
        b.next_query = now();
      }
    }
    next_rescan = Clock::now() + kRescanGap;
  }

  void start() {
    receive();
    schedule_tick();
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "mdns");
      io.run();
    });
  }

  // --- sending --------------------------------------------------------------

  void remember_sent(const std::string& bytes) {
    auto now = Clock::now();
    while (!sent.empty() && now - sent.front().first > seconds(2)) sent.pop_front();
    sent.emplace_back(now, std::hash<std::string>{}(bytes));
  }

  bool is_own(const std::string& bytes) {
    size_t h = std::hash<std::string>{}(bytes);
    return std::any_of(sent.begin(), sent.end(), [&](const auto& s) { return s.second == h; });
  }

  void send_multicast(const Message& m, const Interface& i) {
    std::string bytes = write_message(m);
    remember_sent(bytes);
    ip_mreqn m_if{};
    m_if.imr_ifindex = static_cast<int>(i.index);
    ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &m_if, sizeof m_if);
    boost::system::error_code ec;
    sock.send_to(asio::buffer(bytes), ip::udp::endpoint(kGroup, opts.port), 0, ec);
  }

  void send_unicast(const Message& m, const ip::udp::endpoint& to) {
    std::string bytes = write_message(m);
    remember_sent(bytes);
    boost::system::error_code ec;
    sock.send_to(asio::buffer(bytes), to, 0, ec);
  }

  const Interface* interface_by_index(unsigned index) const {
    for (const auto& i : interfaces)
      if (i.index == index) return &i;
    return nullptr;
  }

  // --- receiving ------------------------------------------------------------

  void receive() {
    sock.async_wait(ip::udp::socket::wait_read, [this](boost::system::error_code ec) {
      if (ec || stopped) return;
      drain();
      receive();
    });
  }

  void drain() {
    for (int n = 0; n < 64; ++n) {
      char buf[9000];
      char control[256];
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t got = ::recvmsg(sock.native_handle(), &msg, MSG_DONTWAIT);
      if (got < 0) return;
      unsigned index = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = static_cast<unsigned>(info.ipi_ifindex);
        }
      }
      ip::udp::endpoint src(ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
      handle_packet(std::string(buf, static_cast<size_t>(got)), src, index);
    }
  }

  void handle_packet(const std::string& bytes, const ip::udp::endpoint& src, unsigned index) {
    auto m = parse_message(bytes);
    if (!m) return;
    bool own = is_own(bytes);
    if (m->response) {
      if (src.port() != opts.port) return;  // RFC 6762 section 6
      if (!own) check_conflicts(*m);
      take_answers(*m, src.address());
    } else if (!own) {
      answer_query(*m, src, index);
    }
  }

  // --- browser --------------------------------------------------------------

  void take_answers(const Message& m, const ip::address& from) {
    std::vector<const Record*> records;
    for (const auto& r : m.answers) records.push_back(&r);
    for (const auto& r : m.additionals) records.push_back(&r);
    std::vector<std::string> types;
    for (const auto& b : browses) types.push_back(b.type);
    // Only what answers a browse is kept; anything else on the link is not
    // looked at again.
    auto arrived = cache.take(records, types, now(), from);
    // The instances that this response touched: those its records name or
    // whose host they name, and those whose records it pushed out.
    std::set<std::string> touched;
    auto touch = [&](const Record& r) {
      if (r.type == PTR) {
        touched.insert(name_key(r.target));
      } else if (r.type == SRV || r.type == TXT) {
        touched.insert(name_key(r.name));
      } else if (r.type == A || r.type == AAAA) {
        for (const auto& instance : cache.instances_on(r.name)) touched.insert(name_key(instance));
      }
    };
    for (const Record* r : records)
      if (arrived.count(name_key(r->name))) touch(*r);
    for (const CacheEntry* given : cache.given_up()) {
      const CacheEntry& e = *given;
      touch(e.rec);
      if (e.rec.type != PTR) continue;
      auto it = instances.find(name_key(e.rec.target));
      if (it != instances.end()) hold_up(it->first, it->second, e, touched);
    }
    if (!touched.empty()) evaluate(touched, arrived);
  }

  // An instance whose PTR record `ptr` was just given up for room stays
  // listed until the records it was resolved from would have ended; a few
  // of each sender and a bounded number in all: beyond that the one given
  // up first, of the sender that has the most, ends now.
  void hold_up(const std::string& key, Instance& inst, const CacheEntry& ptr, std::set<std::string>& touched) {
    release(inst);
    inst.until = life_left(inst, ptr.expires);
    inst.given_up_from = ptr.from;
    inst.given_up_order = ++given_up_count;
    held_up[ptr.from].emplace(inst.given_up_order, key);
    ++held_up_count;
    auto end_first = [&](std::map<ip::address, std::map<uint64_t, std::string>>::iterator sender) {
      auto first = sender->second.begin();
      auto ended = instances.find(first->second);
      if (ended != instances.end()) ended->second.until = now();
      touched.insert(first->second);
      sender->second.erase(first);
      --held_up_count;
      if (sender->second.empty()) held_up.erase(sender);
    };
    auto own = held_up.find(ptr.from);
    while (own->second.size() > kGivenUpPerSender) end_first(own);
    while (held_up_count > kGivenUpListed)
      end_first(std::max_element(held_up.begin(), held_up.end(),
                                 [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); }));
  }

  // The instance is no longer listed as given up: its PTR record is back.
  void release(Instance& inst) {
    if (!inst.until) return;
    auto sender = held_up.find(inst.given_up_from);
    if (sender != held_up.end() && sender->second.erase(inst.given_up_order) != 0) {
      --held_up_count;
      if (sender->second.empty()) held_up.erase(sender);
    }
    inst.until.reset();
  }

  // The records of that name and type, held or just given up for room.
  std::vector<const CacheEntry*> held_or_given_up(std::string_view name, uint16_t type) const {
    std::vector<const CacheEntry*> out = cache.all(name, type);
    for (const CacheEntry* e : cache.given_up())
      if (e->rec.type == type && same_name(e->rec.name, name)) out.push_back(e);
    return out;
  }

  // The latest end of the records of that name and type, held or just given
  // up for room, if any.
  std::optional<Clock::time_point> latest_end(std::string_view name, std::initializer_list<uint16_t> types) const {
    std::optional<Clock::time_point> out;
    for (uint16_t type : types)
      for (const CacheEntry* e : held_or_given_up(name, type))
        if (!out || e->expires > *out) out = e->expires;
    return out;
  }

  // When an instance whose PTR record (ending at `ptr_ends`) was just given
  // up for room would have ended: the earliest end of that record and of
  // its SRV, TXT and address records, held or given up with it.
  Clock::time_point life_left(const Instance& inst, Clock::time_point ptr_ends) const {
    Clock::time_point until = ptr_ends;
    for (uint16_t type : {SRV, TXT})
      if (auto end = latest_end(inst.name, {type})) until = std::min(until, *end);
    for (const CacheEntry* srv : held_or_given_up(inst.name, SRV))
      if (auto end = latest_end(srv->rec.target, {A, AAAA})) until = std::min(until, *end);
    return until;
  }

  bool browsed(std::string_view type) const {
    return std::any_of(browses.begin(), browses.end(), [&](const Browse& b) { return same_name(b.type, type); });
  }

  void notify(std::string_view type, const ServiceEvent& e) {
    for (auto& b : browses)
      if (same_name(b.type, type))
        for (auto& r : b.receivers) r->push(e);
  }

  const CacheEntry* find_entry(std::string_view name, uint16_t type) const { return cache.find(name, type); }

  // The records of that name and type, a kept phone's own first, then those
  // that came from the phone as far as known, then in arrival order: when
  // two senders claim one name, what the phone itself said leads.
  std::vector<const CacheEntry*> ranked(std::string_view name, uint16_t type) const {
    auto out = cache.all(name, type);
    std::stable_sort(out.begin(), out.end(), [](const CacheEntry* a, const CacheEntry* b) {
      return std::pair{a->own, a->first_hand} > std::pair{b->own, b->first_hand};
    });
    return out;
  }

  // The instance's SRV and TXT records as ranked; its addresses are those of
  // the hosts of all its SRV records, so that every address heard for it
  // can be tried.
  std::optional<ResolvedService> resolve(const Instance& inst) const {
    auto srvs = ranked(inst.name, SRV);
    auto txts = ranked(inst.name, TXT);
    if (srvs.empty() || txts.empty()) return std::nullopt;
    const CacheEntry* srv = srvs.front();
    ResolvedService s;
    s.fullname = unescape_name(inst.name);
    s.service_type = unescape_name(inst.type);
    s.host_name = unescape_name(srv->rec.target);
    s.port = srv->rec.port;
    s.txt = txt_properties(txts.front()->rec.txt);
    for (const CacheEntry* each : srvs)
      for (uint16_t type : {A, AAAA})
        for (const CacheEntry* e : ranked(each->rec.target, type))
          if (std::find(s.addresses.begin(), s.addresses.end(), e->rec.address) == s.addresses.end())
            s.addresses.push_back(e->rec.address);
    if (s.addresses.empty()) return std::nullopt;
    return s;
  }

  // Looks again at the instances of those keys (name_key): found, resolved,
  // changed or removed. `arrived`: the names whose records a response just
  // brought; an instance whose records came again is reported again,
  // unchanged: its sender is still there.
  void evaluate(const std::set<std::string>& keys, const std::set<std::string>& arrived = {}) {
    auto now = this->now();
    for (const auto& key : keys) {
      const CacheEntry* ptr = nullptr;
      const Browse* browse = nullptr;
      for (const CacheEntry* e : cache.pointers_to(key)) {
        auto b = std::find_if(browses.begin(), browses.end(), [&](const Browse& b) { return same_name(b.type, e->rec.name); });
        if (b == browses.end()) continue;
        ptr = e;
        browse = &*b;
        break;
      }
      auto it = instances.find(key);
      if (ptr) {
        if (it == instances.end()) {
          it = instances.emplace(key, Instance{ptr->rec.target, browse->type, std::nullopt, now, seconds(1)}).first;
          notify(browse->type, ServiceEvent{EventKind::ServiceFound, unescape_name(browse->type), unescape_name(ptr->rec.target), {}});
        } else {
          release(it->second);
        }
      } else if (it == instances.end() || (it->second.until && now < *it->second.until)) {
        continue;
      } else {
        Instance& gone = it->second;
        release(gone);
        notify(gone.type, ServiceEvent{EventKind::ServiceRemoved, unescape_name(gone.type), unescape_name(gone.name), {}});
        instances.erase(it);
        continue;
      }
      Instance& inst = it->second;
      auto resolved = resolve(inst);
      bool again = false;
      if (resolved && resolved == inst.last) {
        again = arrived.count(key) != 0;
        for (const CacheEntry* srv : cache.all(inst.name, SRV)) again = again || arrived.count(name_key(srv->rec.target));
      }
      if (resolved && (resolved != inst.last || again)) {
        inst.last = resolved;
        inst.gap = seconds(1);
        notify(inst.type, ServiceEvent{EventKind::ServiceResolved, resolved->service_type, resolved->fullname, *resolved});
      }
    }
  }

  // Looks again at every instance, listed or named by a PTR record held.
  void evaluate_all() {
    std::set<std::string> keys;
    for (const auto& [key, inst] : instances) keys.insert(key);
    for (const auto& b : browses)
      for (const CacheEntry* e : cache.all(b.type, PTR)) keys.insert(name_key(e->rec.target));
    evaluate(keys);
  }

  // Whether the keep rule names a phone for the instance.
  bool kept(const Instance& inst) const {
    for (const CacheEntry* e : cache.pointers_to(inst.name))
      if (e->of_kept_phone) return true;
    return false;
  }

  // The questions of one tick, with the answers we already know: the
  // browses', then a kept phone's, then those of records in use near their
  // end, then those of instances that have not resolved (in turn, from where
  // the last tick stopped), kMaxQuestions at most; in messages that each fit
  // kMaxMessage.
  void browse_queries(Clock::time_point now) {
    Questions asking(kMaxQuestions);
    for (auto& b : browses) {
      if (now < b.next_query) continue;
      asking.ask(b.type, PTR, true);
      b.next_query = now + b.gap;
      b.gap = std::min<Clock::duration>(b.gap * 2, kMaxQueryGap);
    }
    // Records that are in use and near their end are asked for again at
    // 80 % and 90 % of their life.
    std::set<std::string> hosts;
    for (const auto& [key, inst] : instances)
      for (const CacheEntry* srv : cache.all(inst.name, SRV)) hosts.insert(name_key(srv->rec.target));
    std::vector<CacheEntry*> ending[2];  // of kept phones, of others
    cache.for_each([&](CacheEntry& e) {
      auto life = e.expires - e.received;
      if (e.rec.ttl == 0 || e.refreshes >= 2) return;
      if (now - e.received < life * (8 + e.refreshes) / 10) return;
      bool used = e.rec.type == PTR ? browsed(e.rec.name) : instances.count(name_key(e.rec.name)) != 0;
      if (e.rec.type == A || e.rec.type == AAAA) used = hosts.count(name_key(e.rec.name)) != 0;
      if (used) ending[e.of_kept_phone ? 0 : 1].push_back(&e);
    });
    auto refresh = [&](std::vector<CacheEntry*>& list) {
      for (CacheEntry* e : list)
        if (asking.ask(e->rec.name, e->rec.type)) ++e->refreshes;
    };
    // An instance that has not resolved asks for what it lacks.
    auto resolve_asking = [&](Instance& inst) {
      if (inst.last || now < inst.next_query) return true;
      const CacheEntry* srv = find_entry(inst.name, SRV);
      bool asked = !srv || !find_entry(inst.name, TXT) ? asking.ask_both(inst.name, SRV, inst.name, TXT)
                                                       : asking.ask_both(srv->rec.target, A, srv->rec.target, AAAA);
      if (!asked) return false;
      inst.next_query = now + inst.gap;
      inst.gap = std::min<Clock::duration>(inst.gap * 2, seconds(60));
      return true;
    };
    for (auto& [key, inst] : instances)
      if (!inst.last && now >= inst.next_query && kept(inst)) resolve_asking(inst);
    refresh(ending[0]);
    refresh(ending[1]);
    auto from = instances.lower_bound(next_to_ask);
    bool stopped = false;
    for (size_t i = 0; i < instances.size() && !stopped; ++i, ++from) {
      if (from == instances.end()) from = instances.begin();
      if (!resolve_asking(from->second)) {
        next_to_ask = from->first;
        stopped = true;
      }
    }
    if (!stopped) next_to_ask.clear();
    if (asking.list.empty()) return;
    // Known answers: PTR records that still have more than half their life.
    std::vector<Record> known;
    for (const auto& q : asking.list) {
      if (q.type != PTR) continue;
      for (const CacheEntry* e : cache.all(q.name, PTR)) {
        auto left = std::chrono::duration_cast<seconds>(e->expires - now).count();
        if (left > static_cast<long>(e->rec.ttl / 2)) {
          Record k = e->rec;
          k.ttl = static_cast<uint32_t>(left);
          known.push_back(std::move(k));
        }
      }
    }
    for (const Message& m : split_query(asking.list, known))
      for (const auto& i : interfaces) send_multicast(m, i);
  }

  // --- responder ------------------------------------------------------------

  std::vector<Record> host_records(const Interface& i) const {
    std::vector<Record> out;
    for (const auto& a : i.addresses) {
      Record r;
      r.name = host;
      r.type = A;
      r.cache_flush = true;
      r.ttl = kHostTtl;
      r.address = a;
      out.push_back(r);
    }
    return out;
  }

  // The records of one service: PTR, SRV, TXT and the enumeration PTR.
  std::vector<Record> service_records(const Registration& reg) const {
    std::string full = reg.fullname();
    Record ptr;
    ptr.name = reg.info.service_type;
    ptr.type = PTR;
    ptr.ttl = kOtherTtl;
    ptr.target = full;
    Record srv;
    srv.name = full;
    srv.type = SRV;
    srv.cache_flush = true;
    srv.ttl = kHostTtl;
    srv.port = reg.info.port;
    srv.target = host;
    Record txt;
    txt.name = full;
    txt.type = TXT;
    txt.cache_flush = true;
    txt.ttl = kOtherTtl;
    txt.txt = txt_strings(reg.info.txt);
    if (txt.txt.empty()) txt.txt.push_back("");
    Record services;
    services.name = std::string(kServicesName);
    services.type = PTR;
    services.ttl = kOtherTtl;
    services.target = reg.info.service_type;
    return {ptr, srv, txt, services};
  }

  void mirror() {
    std::lock_guard lock(mirror_mu);
    host_mirror = host;
    for (const auto& [id, r] : regs)
      if (statuses.count(id)) statuses[id] = RegistrationStatus{r.state, unescape_name(r.fullname())};
  }

  void restart_probing(Registration& r, Clock::duration delay) {
    r.state = RegistrationState::Probing;
    r.probes_sent = 0;
    r.announces_sent = 0;
    r.next = now() + delay;
  }

  void instance_conflict(Registration& r) {
    ++r.attempts;
    r.instance = next_instance_name(r.info.instance, r.attempts);
    // Many conflicts in a row slow down to one attempt in five seconds.
    restart_probing(r, r.attempts > 15 ? Clock::duration(seconds(5)) : Clock::duration(milliseconds(0)));
  }

  void host_conflict() {
    ++host_attempt;
    host = escape_label(fmt::format("{}-{}", host_base, host_attempt)) + ".local.";
    for (auto& [id, r] : regs) restart_probing(r, milliseconds(0));
  }

  // Another host answers for a name we probe for or hold.
  void check_conflicts(const Message& m) {
    std::vector<const Record*> records;
    for (const auto& r : m.answers) records.push_back(&r);
    for (const auto& r : m.additionals) records.push_back(&r);
    bool host_lost = false;
    for (const Record* rec : records) {
      if (rec->ttl == 0) continue;
      for (auto& [id, reg] : regs) {
        if (reg.state == RegistrationState::Withdrawn) continue;
        if (!same_name(rec->name, reg.fullname()) || (rec->type != SRV && rec->type != TXT)) continue;
        bool ours = false;
        for (const auto& mine : service_records(reg)) ours = ours || mine.same_data(*rec);
        if (ours) continue;
        if (reg.state == RegistrationState::Probing) {
          instance_conflict(reg);
        } else if (rec->cache_flush) {
          restart_probing(reg, milliseconds(0));
        }
      }
      if (rec->type == A && same_name(rec->name, host) && !regs.empty()) {
        bool ours = false;
        for (const auto& i : interfaces)
          for (const auto& mine : host_records(i)) ours = ours || mine.same_data(*rec);
        bool probing = std::any_of(regs.begin(), regs.end(),
                                   [](const auto& r) { return r.second.state == RegistrationState::Probing; });
        // While probing any answer takes the name; once announced only a
        // record that claims the whole set does.
        if (!ours && (probing || rec->cache_flush)) host_lost = true;
      }
    }
    if (host_lost) host_conflict();
    mirror();
  }

  // Probes of another host for a name we probe for at the same time: the
  // lexicographically later records win (RFC 6762 section 8.2).
  void tie_break(const Message& m) {
    for (auto& [id, reg] : regs) {
      if (reg.state != RegistrationState::Probing) continue;
      std::vector<Record> theirs;
      for (const auto& r : m.authorities)
        if (same_name(r.name, reg.fullname())) theirs.push_back(r);
      if (theirs.empty()) continue;
      std::vector<Record> ours;
      for (const auto& r : service_records(reg))
        if (same_name(r.name, reg.fullname())) ours.push_back(r);
      if (lexicographically_less(ours, theirs)) restart_probing(reg, seconds(1));
    }
    bool probing = std::any_of(regs.begin(), regs.end(),
                               [](const auto& r) { return r.second.state == RegistrationState::Probing; });
    if (!probing) return;
    std::vector<Record> theirs;
    for (const auto& r : m.authorities)
      if (same_name(r.name, host)) theirs.push_back(r);
    if (theirs.empty()) return;
    std::vector<Record> ours;
    for (const auto& i : interfaces)
      for (const auto& r : host_records(i)) ours.push_back(r);
    if (lexicographically_less(ours, theirs)) host_conflict();
  }

  // What we answer for on `iface`: its host records and the records of every
  // announced service; empty while no service is announced.
  std::vector<Record> answerable(const Interface* iface) {
    std::vector<Record> ours;
    bool any_announced = false;
    for (const auto& [id, r] : regs) {
      if (r.state != RegistrationState::Announced) continue;
      any_announced = true;
      auto recs = service_records(r);
      ours.insert(ours.end(), recs.begin(), recs.end());
    }
    if (!any_announced) return {};
    if (iface) {
      auto hr = host_records(*iface);
      ours.insert(ours.begin(), hr.begin(), hr.end());
    }
    return ours;
  }

  void answer_query(const Message& m, const ip::udp::endpoint& src, unsigned index) {
    if (!m.authorities.empty()) tie_break(m);
    const Interface* iface = interface_by_index(index);
    if (!iface && !interfaces.empty()) iface = &interfaces.front();
    std::vector<Record> ours = answerable(iface);
    if (ours.empty()) return;
    std::vector<Record> answers, additionals;
    auto add = [](std::vector<Record>& list, const Record& r) {
      for (const auto& x : list)
        if (x.same_data(r)) return;
      list.push_back(r);
    };
    bool unicast = src.port() != opts.port;
    bool all_qu = true;
    for (const auto& q : m.questions) {
      bool answered = false;
      for (const auto& r : ours) {
        if (!same_name(r.name, q.name) || (q.type != ANY && q.type != r.type)) continue;
        add(answers, r);
        answered = true;
        // What a browser needs next comes along.
        for (const auto& extra : ours) {
          if (r.type == PTR && same_name(extra.name, r.target)) add(additionals, extra);
          if ((r.type == PTR || r.type == SRV) && extra.type == A && same_name(extra.name, host)) add(additionals, extra);
        }
      }
      if (answered && !q.unicast_response) all_qu = false;
    }
    // Known-answer suppression.
    std::erase_if(answers, [&](const Record& r) {
      return std::any_of(m.answers.begin(), m.answers.end(),
                         [&](const Record& k) { return k.same_data(r) && k.ttl >= r.ttl / 2; });
    });
    std::erase_if(additionals, [&](const Record& r) {
      return std::any_of(answers.begin(), answers.end(), [&](const Record& a) { return a.same_data(r); });
    });
    if (answers.empty()) return;
    Message reply;
    reply.response = true;
    reply.answers = answers;
    reply.additionals = additionals;
    if (unicast) {
      // A plain DNS client: its id and questions, short TTLs, no flush bits.
      reply.id = m.id;
      reply.questions = m.questions;
      for (auto* list : {&reply.answers, &reply.additionals})
        for (auto& r : *list) {
          r.ttl = std::min<uint32_t>(r.ttl, 10);
          r.cache_flush = false;
        }
      send_unicast(reply, src);
      return;
    }
    if (all_qu) {
      send_unicast(reply, src);
      return;
    }
    bool shared = std::any_of(answers.begin(), answers.end(), [](const Record& r) { return r.type == PTR; });
    unsigned target = iface ? iface->index : 0;
    if (!shared) {
      if (const Interface* i = interface_by_index(target)) send_multicast(reply, *i);
      return;
    }
    // Shared answers wait 20 to 120 ms so that responders do not collide.
    auto timer = std::make_shared<asio::steady_timer>(io, milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
    timer->async_wait([this, timer, reply, target](boost::system::error_code ec) mutable {
      if (ec || stopped) return;
      const Interface* i = interface_by_index(target);
      if (!i) return;
      // A service withdrawn meanwhile has said goodbye: its records are not
      // sent again.
      auto still = answerable(i);
      auto gone = [&](const Record& r) {
        return std::none_of(still.begin(), still.end(), [&](const Record& o) { return o.same_data(r); });
      };
      std::erase_if(reply.answers, gone);
      std::erase_if(reply.additionals, gone);
      if (!reply.answers.empty()) send_multicast(reply, *i);
    });
  }

  void run_registrations(Clock::time_point now) {
    for (auto& [id, reg] : regs) {
      if (now < reg.next) continue;
      if (reg.state == RegistrationState::Probing) {
        if (reg.probes_sent < 3) {
          Message probe;
          probe.questions.push_back({reg.fullname(), ANY, reg.probes_sent == 0});
          probe.questions.push_back({host, ANY, reg.probes_sent == 0});
          for (const auto& i : interfaces) {
            Message m = probe;
            for (const auto& r : service_records(reg))
              if (r.type != PTR) m.authorities.push_back(r);
            auto hr = host_records(i);
            m.authorities.insert(m.authorities.end(), hr.begin(), hr.end());
            send_multicast(m, i);
          }
          ++reg.probes_sent;
          reg.next = now + kProbeGap;
        } else {
          reg.state = RegistrationState::Announced;
          reg.announces_sent = 0;
          reg.next = now;
          // Whoever hears the announcement may ask for the status at once.
          mirror();
        }
      }
      if (reg.state == RegistrationState::Announced && reg.announces_sent < 2 && now >= reg.next) {
        for (const auto& i : interfaces) {
          Message m;
          m.response = true;
          m.answers = service_records(reg);
          auto hr = host_records(i);
          m.answers.insert(m.answers.end(), hr.begin(), hr.end());
          send_multicast(m, i);
        }
        ++reg.announces_sent;
        reg.next = now + seconds(1);
      }
    }
    mirror();
  }

  void goodbye(const Registration& reg) {
    if (reg.state != RegistrationState::Announced) return;
    Message m;
    m.response = true;
    for (auto r : service_records(reg)) {
      if (r.type == PTR && same_name(r.name, kServicesName)) {
        bool shared = std::any_of(regs.begin(), regs.end(), [&](const auto& o) {
          return o.second.id != reg.id && same_name(o.second.info.service_type, reg.info.service_type);
        });
        if (shared) continue;
      }
      r.ttl = 0;
      m.answers.push_back(r);
    }
    for (const auto& i : interfaces) send_multicast(m, i);
  }

  // --- the tick -------------------------------------------------------------

  void schedule_tick() {
    tick_timer.expires_after(kTick);
    tick_timer.async_wait([this](boost::system::error_code ec) {
      if (ec || stopped) return;
      tick();
      schedule_tick();
    });
  }

  void tick() {
    if (Clock::now() >= next_rescan) scan_interfaces();
    auto now = this->now();
    bool ended = std::any_of(instances.begin(), instances.end(),
                             [&](const auto& i) { return i.second.until && *i.second.until <= now; });
    if (cache.expire(now) || ended) evaluate_all();
    browse_queries(now);
    run_registrations(now);
  }

  void stop_all() {
    if (stopped) return;
    for (const auto& [id, r] : regs) goodbye(r);
    for (auto& b : browses)
      for (auto& r : b.receivers) {
        r->push(ServiceEvent{EventKind::SearchStopped, unescape_name(b.type), {}, {}});
        r->close();
      }
    browses.clear();
    stopped = true;
    {
      std::lock_guard lock(mirror_mu);
      for (auto& [id, s] : statuses) s.state = RegistrationState::Withdrawn;
    }
    boost::system::error_code ec;
    sock.close(ec);
    tick_timer.cancel();
    io.stop();
  }
};

Result<std::shared_ptr<Daemon>> Daemon::create(DaemonOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  if (auto st = impl->open(); !st) return std::move(st).error();
  impl->start();
  return std::shared_ptr<Daemon>(new Daemon(std::move(impl)));
}

Daemon::~Daemon() { shutdown(); }

void Daemon::shutdown() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_.get()] { impl->stop_all(); });
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
}

Result<std::shared_ptr<EventReceiver>> Daemon::browse(const std::string& service_type) {
  if (auto st = check_service_type(service_type); !st) return std::move(st).error();
  if (!impl_->thread.joinable()) return Error(MdnsError::Closed, "the mDNS daemon has stopped");
  auto receiver = std::make_shared<EventReceiver>();
  asio::post(impl_->io, [impl = impl_.get(), receiver, service_type] {
    if (impl->stopped) {
      receiver->close();
      return;
    }
    receiver->push(ServiceEvent{EventKind::SearchStarted, service_type, {}, {}});
    auto it = std::find_if(impl->browses.begin(), impl->browses.end(),
                           [&](const Impl::Browse& b) { return same_name(b.type, service_type); });
    if (it == impl->browses.end()) {
      impl->browses.push_back(Impl::Browse{service_type, {receiver}, impl->now(), seconds(1)});
    } else {
      it->receivers.push_back(receiver);
      // What is known already reaches the new receiver at once.
      for (const auto& [key, inst] : impl->instances) {
        if (!same_name(inst.type, service_type)) continue;
        receiver->push(ServiceEvent{EventKind::ServiceFound, service_type, unescape_name(inst.name), {}});
        if (inst.last) receiver->push(ServiceEvent{EventKind::ServiceResolved, service_type, inst.last->fullname, *inst.last});
      }
    }
    impl->evaluate_all();
  });
  return receiver;
}

void Daemon::keep_first(KeepRule rule) {
  asio::post(impl_->io, [impl = impl_.get(), rule = std::move(rule)]() mutable {
    impl->cache.keep_first(std::move(rule));
    for (auto& b : impl->browses) {
      b.gap = seconds(1);
      b.next_query = impl->now();
    }
  });
}

void Daemon::verified_at(std::string phone, boost::asio::ip::address at) {
  asio::post(impl_->io, [impl = impl_.get(), phone = std::move(phone), at] { impl->cache.verified_at(phone, at); });
}

void Daemon::stop_browse(const std::shared_ptr<EventReceiver>& receiver) {
  asio::post(impl_->io, [impl = impl_.get(), receiver] {
    for (auto it = impl->browses.begin(); it != impl->browses.end(); ++it) {
      auto& list = it->receivers;
      auto found = std::find(list.begin(), list.end(), receiver);
      if (found == list.end()) continue;
      receiver->push(ServiceEvent{EventKind::SearchStopped, unescape_name(it->type), {}, {}});
      receiver->close();
      list.erase(found);
      if (list.empty()) impl->browses.erase(it);
      return;
    }
  });
}

Result<uint64_t> Daemon::register_service(ServiceInfo info) {
  if (auto st = check_service_type(info.service_type); !st) return std::move(st).error();
  if (info.instance.empty() || info.instance.size() > 55)
    return Error(MdnsError::Instance, "an mDNS instance name must have 1 to 55 bytes");
  if (!impl_->thread.joinable()) return Error(MdnsError::Closed, "the mDNS daemon has stopped");
  uint64_t id;
  {
    std::lock_guard lock(impl_->mirror_mu);
    id = impl_->next_id++;
    impl_->statuses[id] = RegistrationStatus{RegistrationState::Probing,
                                             unescape_name(escape_label(info.instance) + "." + info.service_type)};
  }
  asio::post(impl_->io, [impl = impl_.get(), id, info = std::move(info)]() mutable {
    if (impl->stopped) return;
    Impl::Registration r;
    r.id = id;
    r.instance = info.instance;
    r.info = std::move(info);
    // The first probe waits 0 to 250 ms (RFC 6762 section 8.1).
    r.next = impl->now() + milliseconds(std::uniform_int_distribution<int>(0, 250)(impl->rng));
    impl->regs.emplace(id, std::move(r));
  });
  return id;
}

std::optional<RegistrationStatus> Daemon::registration_status(uint64_t id) const {
  std::lock_guard lock(impl_->mirror_mu);
  auto it = impl_->statuses.find(id);
  if (it == impl_->statuses.end()) return std::nullopt;
  return it->second;
}

void Daemon::withdraw(uint64_t id) {
  {
    std::lock_guard lock(impl_->mirror_mu);
    impl_->statuses.erase(id);
  }
  asio::post(impl_->io, [impl = impl_.get(), id] {
    auto it = impl->regs.find(id);
    if (it == impl->regs.end()) return;
    impl->goodbye(it->second);
    impl->regs.erase(it);
  });
}

std::string Daemon::host_name() const {
  std::lock_guard lock(impl_->mirror_mu);
  return unescape_name(impl_->host_mirror);
}

}  // namespace vz::platform::mdns
