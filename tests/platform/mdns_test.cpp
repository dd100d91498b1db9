// The multicast-DNS responder and browser: the message codec, and both ends
// on a link of their own (two network namespaces joined by a veth pair),
// against each other and against avahi.
#include "platform/mdns.hpp"
#include "platform/mdns_cache.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "avahi_peer.hpp"
#include "mdns_peer.hpp"
#include "netns.hpp"

namespace mdns = vz::platform::mdns;
using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using mdns_peer::wait_until;
using netns_test::NetnsPair;

namespace {

mdns::Record ptr(std::string name, std::string target) {
  mdns::Record r;
  r.name = std::move(name);
  r.type = mdns::PTR;
  r.ttl = 4500;
  r.target = std::move(target);
  return r;
}

// Waits for an event of `kind` about `fullname` (or any when empty).
std::optional<mdns::ServiceEvent> wait_for(mdns::EventReceiver& rx, mdns::EventKind kind, const std::string& fullname,
                                           std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = rx.recv_for(200ms);
    if (e && e->kind == kind && (fullname.empty() || e->fullname == fullname)) return e;
    if (!e && rx.closed()) return std::nullopt;
  }
  return std::nullopt;
}

std::string unique_type() { return fmt::format("_vzt{}._tcp.local.", ::getpid() % 100000); }

}  // namespace

TEST(MdnsWire, RoundTripWithCompressionAndEscapes) {
  mdns::Message m;
  m.response = true;
  m.questions.push_back({"_apple-mobdev2._tcp.local.", mdns::PTR, true});
  m.answers.push_back(ptr("_apple-mobdev2._tcp.local.", "a0:b1:c2:d3:e4:f5@fe80::1._apple-mobdev2._tcp.local."));
  mdns::Record srv;
  srv.name = "My Phone 2\\.0._apple-mobdev2._tcp.local.";
  srv.type = mdns::SRV;
  srv.cache_flush = true;
  srv.ttl = 120;
  srv.port = 62078;
  srv.target = "phone.local.";
  m.answers.push_back(srv);
  mdns::Record txt;
  txt.name = srv.name;
  txt.type = mdns::TXT;
  txt.ttl = 4500;
  txt.txt = {"identifier=abc", "authTag=", "flag"};
  m.additionals.push_back(txt);
  mdns::Record a;
  a.name = "phone.local.";
  a.type = mdns::A;
  a.ttl = 120;
  a.address = make_address("192.168.1.20");
  mdns::Record aaaa = a;
  aaaa.type = mdns::AAAA;
  aaaa.address = make_address("fe80::1");
  m.additionals.push_back(a);
  m.additionals.push_back(aaaa);

  std::string bytes = mdns::write_message(m);
  auto back = mdns::parse_message(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->response);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicast_response);
  ASSERT_EQ(back->answers.size(), 2u);
  EXPECT_EQ(back->answers[0].target, "a0:b1:c2:d3:e4:f5@fe80::1._apple-mobdev2._tcp.local.");
  EXPECT_EQ(back->answers[1].name, srv.name);
  EXPECT_TRUE(back->answers[1].cache_flush);
  EXPECT_EQ(back->answers[1].port, 62078);
  ASSERT_EQ(back->additionals.size(), 3u);
  EXPECT_EQ(back->additionals[0].txt, txt.txt);
  EXPECT_EQ(back->additionals[1].address, a.address);
  EXPECT_EQ(back->additionals[2].address, aaaa.address);
  EXPECT_EQ(mdns::unescape_name(srv.name), "My Phone 2.0._apple-mobdev2._tcp.local.");
  // Compression: the service type is written once.
  EXPECT_EQ(bytes.find("_apple-mobdev2", bytes.find("_apple-mobdev2") + 1), std::string::npos);

  EXPECT_EQ(mdns::txt_properties({"identifier=abc", "authTag=", "flag", "=x", "k=a=b"}),
            (std::vector<mdns::TxtProperty>{{"identifier", "abc"}, {"authTag", ""}, {"flag", std::nullopt}, {"k", "a=b"}}));
}

TEST(MdnsWire, MalformedMessagesAreRefused) {
  mdns::Message m;
  m.answers.push_back(ptr("a.local.", "b.local."));
  std::string good = mdns::write_message(m);
  for (size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(mdns::parse_message(good.substr(0, cut))) << cut;
  // A name that points at itself.
  std::string loop("\0\0\0\0\0\1\0\0\0\0\0\0\xC0\x0C\0\x0C\0\x01", 18);
  EXPECT_FALSE(mdns::parse_message(loop));
  // A label longer than 63 bytes cannot be read.
  std::string long_label("\0\0\0\0\0\1\0\0\0\0\0\0\x40", 13);
  EXPECT_FALSE(mdns::parse_message(long_label + std::string(64, 'a') + std::string("\0\0\x0C\0\x01", 5)));
}

TEST(MdnsDaemon, RefusesServiceTypesWithoutTheSuffix) {
  auto st = mdns::check_service_type("_apple-mobdev2._tcp.local");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mDNS service _apple-mobdev2._tcp.local must end with '._tcp.local.' or '._udp.local.'");
  EXPECT_TRUE(mdns::check_service_type("_x._udp.local."));
}

namespace {

mdns::Record record(std::string name, uint16_t type, uint32_t ttl = 120) {
  mdns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  return r;
}
mdns::Record address(std::string name, const std::string& at, uint32_t ttl = 120) {
  mdns::Record r = record(std::move(name), at.find(':') == std::string::npos ? mdns::A : mdns::AAAA, ttl);
  r.address = make_address(at);
  return r;
}
mdns::Record srv(std::string name, std::string target) {
  mdns::Record r = record(std::move(name), mdns::SRV);
  r.port = 62078;
  r.target = std::move(target);
  return r;
}
std::vector<const mdns::Record*> pointers(const std::vector<mdns::Record>& records) {
  std::vector<const mdns::Record*> out;
  for (const auto& r : records) out.push_back(&r);
  return out;
}

}  // namespace

// The cache keeps what answers a browse, and no more than its cap, for no
// longer than its longest life; the clock is the test's.
TEST(MdnsCache, KeepsOnlyWhatAnswersABrowse) {
  const std::string type = "_apple-mobdev2._tcp.local.";
  const std::vector<std::string> browsed = {type};
  const std::string phone = "a0:b1:c2:d3:e4:f5@fe80::1." + type;
  auto t0 = std::chrono::steady_clock::time_point() + 1000h;
  mdns::RecordCache cache;

  // Addresses first, then the records that name their host: all kept.
  std::vector<mdns::Record> answer = {address("Phone.local.", "192.168.1.20"), address("Phone.local.", "fe80::1"),
                                      ptr(type, phone), srv(phone, "phone.local."), record(phone, mdns::TXT)};
  auto arrived = cache.take(pointers(answer), browsed, t0);
  EXPECT_EQ(cache.size(), 5u);
  EXPECT_EQ(arrived, (std::set<std::string>{mdns::name_key(type), mdns::name_key(phone), "phone.local."}));
  ASSERT_EQ(cache.all("PHONE.local.", mdns::A).size(), 1u);
  EXPECT_TRUE(cache.find(phone, mdns::SRV));

  // What answers nothing browsed is not kept: another type, its instances,
  // hosts that no held SRV record names; nothing at all without a browse.
  std::vector<mdns::Record> other = {ptr("_other._tcp.local.", "x._other._tcp.local."),
                                     srv("x._other._tcp.local.", "other.local."), address("other.local.", "10.0.0.1"),
                                     srv(type, "phone.local.")};
  EXPECT_TRUE(cache.take(pointers(other), browsed, t0).empty());
  EXPECT_TRUE(cache.take(pointers(answer), {}, t0).empty());
  EXPECT_EQ(cache.size(), 5u);

  // A flood of unique address records with a long life, as anyone on the
  // link can send: none is kept, and the phone's records stay.
  for (int packet = 0; packet < 100; ++packet) {
    std::vector<mdns::Record> flood;
    for (int i = 0; i < 400; ++i)
      flood.push_back(address(fmt::format("h{}-{}.local.", packet, i), "10.1.2.3", 4'000'000));
    cache.take(pointers(flood), browsed, t0);
  }
  EXPECT_EQ(cache.size(), 5u);

  // A flood that does answer the browse stops at the cap; what is held is
  // still refreshed.
  std::vector<mdns::Record> instances;
  for (size_t i = 0; i < mdns::RecordCache::kMaxEntries + 500; ++i)
    instances.push_back(ptr(type, fmt::format("n{}.{}", i, type)));
  cache.take(pointers(instances), browsed, t0);
  EXPECT_EQ(cache.size(), mdns::RecordCache::kMaxEntries);
  EXPECT_EQ(cache.take(pointers(answer), browsed, t0 + 10s).count(mdns::name_key(phone)), 1u);

  // Lives are capped: a TTL of 4,000,000 s ends with the cap.
  std::vector<mdns::Record> long_lived = {srv(phone, "phone.local.")};
  long_lived[0].ttl = 4'000'000;
  cache.take(pointers(long_lived), browsed, t0);
  EXPECT_FALSE(cache.expire(t0 + 119s));
  EXPECT_TRUE(cache.expire(t0 + 10s + std::chrono::seconds(mdns::RecordCache::kMaxTtl)));
  EXPECT_FALSE(cache.find(phone, mdns::SRV));
  EXPECT_EQ(cache.size(), 0u);
}

// A full cache makes room: after a flood of made-up instances (bare ones, or
// complete with their own hosts), a phone that moves to a new address, or
// one heard for the first time, is whole in the cache at once, and only its
// new address is left once the flushed one ends.
TEST(MdnsCache, AFloodCannotHideAPhone) {
  const std::string type = "_apple-mobdev2._tcp.local.";
  const std::string phone = "a0:b1:c2:d3:e4:f5@fe80::1." + type;
  auto t0 = std::chrono::steady_clock::time_point() + 1000h;
  auto announcement = [&](const std::string& at) {
    std::vector<mdns::Record> a = {ptr(type, phone), srv(phone, "phone.local."), record(phone, mdns::TXT),
                                   address("phone.local.", at)};
    for (size_t i = 1; i < a.size(); ++i) a[i].cache_flush = true;
    return a;
  };
  // Packets of a flood as one sender on the link makes them, as many records
  // as fit in one: 300 bare instances, or 75 with SRV, TXT and address, each
  // with a long life.
  auto flood = [&](mdns::RecordCache& cache, int packets, bool complete, std::chrono::steady_clock::time_point at) {
    for (int p = 0; p < packets; ++p) {
      std::vector<mdns::Record> records;
      for (int i = 0; i < (complete ? 75 : 300); ++i) {
        std::string name = fmt::format("fake{}-{}-{}.{}", at.time_since_epoch().count(), p, i, type);
        records.push_back(ptr(type, name));
        if (!complete) continue;
        std::string host = fmt::format("fake{}-{}-{}.local.", at.time_since_epoch().count(), p, i);
        records.push_back(srv(name, host));
        records.push_back(record(name, mdns::TXT, 4500));
        records.push_back(address(host, "10.9.9.9", 4500));
      }
      cache.take(pointers(records), {type}, at);
    }
  };
  struct Case {
    const char* what;
    bool known_before;  // the phone was listed before the flood
    bool complete_flood;
  } cases[] = {
      {"a phone moves after a flood of bare instances", true, false},
      {"a phone moves after a flood of complete instances", true, true},
      {"a new phone after a flood of bare instances", false, false},
      {"a new phone after a flood of complete instances", false, true},
  };
  for (const auto& c : cases) {
    mdns::RecordCache cache;
    if (c.known_before) cache.take(pointers(announcement("192.168.1.20")), {type}, t0);
    flood(cache, 8, c.complete_flood, t0 + 5s);
    ASSERT_EQ(cache.size(), mdns::RecordCache::kMaxEntries) << c.what;

    auto arrived = cache.take(pointers(announcement("192.168.1.30")), {type}, t0 + 10s);
    EXPECT_EQ(cache.size(), mdns::RecordCache::kMaxEntries) << c.what;
    EXPECT_TRUE(arrived.count(mdns::name_key(phone))) << c.what;
    auto listed = cache.all(type, mdns::PTR);
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                            [&](const mdns::CacheEntry* e) { return mdns::same_name(e->rec.target, phone); }))
        << c.what;
    EXPECT_TRUE(cache.find(phone, mdns::SRV)) << c.what;
    EXPECT_TRUE(cache.find(phone, mdns::TXT)) << c.what;
    cache.expire(t0 + 12s);
    auto addresses = cache.all("phone.local.", mdns::A);
    ASSERT_EQ(addresses.size(), 1u) << c.what;
    EXPECT_EQ(addresses[0]->rec.address, make_address("192.168.1.30")) << c.what;

    // The flood goes on: what is given up first is its own, while the
    // phone's records are newer than its oldest.
    flood(cache, 1, c.complete_flood, t0 + 15s);
    EXPECT_TRUE(cache.find(phone, mdns::SRV)) << c.what;
    EXPECT_EQ(cache.all("phone.local.", mdns::A).size(), 1u) << c.what;
  }
}

namespace {

// One complete made-up instance: PTR, SRV, TXT and the address of its own
// host, each with a long life.
void add_made_up(std::vector<mdns::Record>& out, const std::string& type, const std::string& label) {
  std::string name = label + "." + type;
  std::string host = label + ".local.";
  out.push_back(ptr(type, name));
  out.push_back(srv(name, host));
  out.back().ttl = 4500;
  out.push_back(record(name, mdns::TXT, 4500));
  out.push_back(address(host, "10.9.9.9", 4500));
}

// Keep rules that name "the phone" by the MAC address in its instance name,
// or by the tag in its TXT record.
std::string keep_by_name(const std::string& fullname, const std::vector<mdns::TxtProperty>&) {
  return fullname.starts_with("a0:b1:c2:d3:e4:f5@") ? "the phone" : "";
}
std::string keep_by_txt(const std::string&, const std::vector<mdns::TxtProperty>& txt) {
  bool tagged = std::find(txt.begin(), txt.end(), mdns::TxtProperty{"authTag", "dGFndGFnMDA="}) != txt.end();
  return tagged ? "the phone" : "";
}

bool whole(const mdns::RecordCache& cache, const std::string& type, const std::string& instance,
           const std::string& host) {
  auto listed = cache.all(type, mdns::PTR);
  return std::any_of(listed.begin(), listed.end(),
                     [&](const mdns::CacheEntry* e) { return mdns::same_name(e->rec.target, instance); }) &&
         cache.find(instance, mdns::SRV) && cache.find(instance, mdns::TXT) && !cache.all(host, mdns::A).empty();
}

}  // namespace

// The records of a phone that the keep rule names outlast a flood of
// complete made-up instances from four senders (none of them beyond its
// share), whether the rule knows the phone by its name or by its TXT record,
// and whether it came before or after the phone was heard; without the rule
// the flood pushes them out.
TEST(MdnsCache, APhoneTheRuleKeepsOutlastsAFlood) {
  const std::string type = "_apple-mobdev2._tcp.local.";
  const std::string phone = "a0:b1:c2:d3:e4:f5@fe80::1." + type;
  auto t0 = std::chrono::steady_clock::time_point() + 1000h;
  const mdns::KeepRule by_name = keep_by_name, by_txt = keep_by_txt;
  struct Case {
    const char* what;
    mdns::KeepRule rule;
    bool rule_later;  // given after the phone was heard
    bool kept;
  } cases[] = {
      {"kept by its name", by_name, false, true},
      {"kept by its TXT record", by_txt, false, true},
      {"kept by a rule given after it was heard", by_txt, true, true},
      {"a rule that names another phone", [](const std::string&, const auto&) { return std::string(); }, false, false},
      {"no rule", nullptr, false, false},
  };
  for (const auto& c : cases) {
    mdns::RecordCache cache;
    if (!c.rule_later) cache.keep_first(c.rule);
    std::vector<mdns::Record> announcement = {ptr(type, phone), srv(phone, "phone.local."), record(phone, mdns::TXT, 4500),
                                              address("phone.local.", "192.168.1.30")};
    announcement[2].txt = {"identifier=x", "authTag=dGFndGFnMDA="};
    cache.take(pointers(announcement), {type}, t0, make_address("192.168.1.30"));
    if (c.rule_later) cache.keep_first(c.rule);
    ASSERT_TRUE(whole(cache, type, phone, "phone.local.")) << c.what;

    // 2,000 packets of one instance each, from four addresses in turn: the
    // cache turns over eight times.
    for (int p = 0; p < 2000; ++p) {
      std::vector<mdns::Record> records;
      add_made_up(records, type, fmt::format("fake-{}", p));
      cache.take(pointers(records), {type}, t0 + 1s + std::chrono::milliseconds(2 * p),
                 make_address(fmt::format("10.9.9.{}", 1 + p % 4)));
      if (c.kept && !whole(cache, type, phone, "phone.local.")) FAIL() << c.what << ": gone after packet " << p;
    }
    EXPECT_EQ(cache.size(), mdns::RecordCache::kMaxEntries) << c.what;
    EXPECT_EQ(whole(cache, type, phone, "phone.local."), c.kept) << c.what;
    EXPECT_EQ(cache.find(phone, mdns::SRV) != nullptr, c.kept) << c.what;
  }
}

// Copies of a kept phone's announcement (its name or its TXT record, which
// anyone on the link hears) from 64 addresses cannot push out the phone:
// what came from the address that announced it first, or from the one it
// was verified at, is kept ahead of the copies, which share a small part of
// the cache between them (they give up their own). A phone that moves is
// whole in the cache as soon as it announces, copies or not, and once
// verified at its new address it outlasts the copies there too.
TEST(MdnsCache, CopiesOfAKeptPhoneCannotPushItOut) {
  const std::string type = mdns_peer::kPhoneType;
  const std::string phone = "a0:b1:c2:d3:e4:f5@fe80::1." + type;
  const auto t0 = std::chrono::steady_clock::time_point() + 1000h;
  // The copies carry the phone's MAC address in their names, or its TXT record.
  struct Case {
    const char* what;
    bool copy_name;
    mdns::KeepRule rule;
  } cases[] = {
      {"copies of its name", true, keep_by_name},
      {"copies of its TXT record", false, keep_by_txt},
  };
  auto announcement = [&](const std::string& at) {
    std::vector<mdns::Record> a = {ptr(type, phone), srv(phone, "phone.local."), record(phone, mdns::TXT, 4500),
                                   address("phone.local.", at)};
    a[2].txt = {"identifier=x", "authTag=dGFndGFnMDA="};
    for (size_t i = 1; i < a.size(); ++i) a[i].cache_flush = true;
    return a;
  };
  // 2,000 copies, one a packet, from 64 addresses in turn: were they all
  // kept, the cache would turn over eight times.
  auto copies = [&](mdns::RecordCache& cache, const Case& c, int round, std::chrono::steady_clock::time_point at) {
    for (int p = 0; p < 2000; ++p) {
      std::vector<mdns::Record> records;
      std::string label = c.copy_name ? fmt::format("a0:b1:c2:d3:e4:f5@fe80::{}:{}", round, p)
                                      : fmt::format("02:00:00:{:02x}:{:02x}:{:02x}@fe80::2", round, p / 256, p % 256);
      add_made_up(records, type, label);
      records[2].txt = {"identifier=x", "authTag=dGFndGFnMDA="};
      cache.take(pointers(records), {type}, at + std::chrono::milliseconds(2 * p),
                 make_address(fmt::format("10.9.9.{}", 100 + p % 64)));
      for (const auto* e : cache.given_up())
        ASSERT_TRUE(e->from.to_string().starts_with("10.9.9.")) << c.what << ": gave up " << e->rec.name;
    }
  };
  for (const auto& c : cases) {
    mdns::RecordCache cache;
    cache.keep_first(c.rule);
    cache.take(pointers(announcement("192.168.1.30")), {type}, t0, make_address("192.168.1.30"));
    ASSERT_TRUE(whole(cache, type, phone, "phone.local.")) << c.what;

    copies(cache, c, 0, t0 + 1s);
    EXPECT_TRUE(whole(cache, type, phone, "phone.local.")) << c.what << ": pushed out by copies";

    // It moves and announces from its new address, the copies going on:
    // whole at once, at its new address alone once the old one ends.
    auto arrived = cache.take(pointers(announcement("192.168.1.40")), {type}, t0 + 10s, make_address("192.168.1.40"));
    EXPECT_TRUE(arrived.count(mdns::name_key(phone))) << c.what;
    EXPECT_TRUE(whole(cache, type, phone, "phone.local.")) << c.what;
    cache.expire(t0 + 12s);
    auto at = cache.all("phone.local.", mdns::A);
    ASSERT_EQ(at.size(), 1u) << c.what;
    EXPECT_EQ(at[0]->rec.address, make_address("192.168.1.40")) << c.what;

    // Verified there, its next announcement is its own: the copies cannot
    // push it out.
    cache.verified_at("the phone", make_address("192.168.1.40"));
    cache.take(pointers(announcement("192.168.1.40")), {type}, t0 + 13s, make_address("192.168.1.40"));
    copies(cache, c, 1, t0 + 14s);
    EXPECT_TRUE(whole(cache, type, phone, "phone.local.")) << c.what << ": pushed out at its verified address";
    at = cache.all("phone.local.", mdns::A);
    ASSERT_EQ(at.size(), 1u) << c.what;
    EXPECT_EQ(at[0]->rec.address, make_address("192.168.1.40")) << c.what;
  }
}

// One sender cannot take more than its share from the others: a flood of
// complete made-up instances from one address leaves what three other hosts
// announced before (no keep rule), and a new host is still heard: the
// records that the cache gives up are all the flooder's.
TEST(MdnsCache, ASenderBeyondItsShareGivesUpItsOwn) {
  const std::string type = "_x._tcp.local.";
  auto t0 = std::chrono::steady_clock::time_point() + 1000h;
  mdns::RecordCache cache;
  for (int h = 0; h < 3; ++h) {
    std::vector<mdns::Record> records;
    add_made_up(records, type, fmt::format("host{}", h));
    cache.take(pointers(records), {type}, t0, make_address(fmt::format("192.168.1.{}", 10 + h)));
  }
  const auto flooder = make_address("10.9.9.9");
  for (int p = 0; p < 3000; ++p) {
    std::vector<mdns::Record> records;
    add_made_up(records, type, fmt::format("fake-{}", p));
    cache.take(pointers(records), {type}, t0 + 1s + std::chrono::milliseconds(2 * p), flooder);
    for (const auto* e : cache.given_up()) ASSERT_EQ(e->from, flooder) << e->rec.name;
  }
  EXPECT_EQ(cache.size(), mdns::RecordCache::kMaxEntries);
  for (int h = 0; h < 3; ++h)
    EXPECT_TRUE(whole(cache, type, fmt::format("host{}.{}", h, type), fmt::format("host{}.local.", h))) << h;

  std::vector<mdns::Record> late;
  add_made_up(late, type, "late");
  cache.take(pointers(late), {type}, t0 + 10s, make_address("192.168.1.20"));
  EXPECT_TRUE(whole(cache, type, "late." + type, "late.local."));
  ASSERT_EQ(cache.given_up().size(), 4u);
  for (const auto* e : cache.given_up()) EXPECT_EQ(e->from, flooder) << e->rec.name;

  // The flood goes on: the newcomer stays too.
  for (int p = 0; p < 600; ++p) {
    std::vector<mdns::Record> records;
    add_made_up(records, type, fmt::format("fake-again-{}", p));
    cache.take(pointers(records), {type}, t0 + 11s + std::chrono::milliseconds(2 * p), flooder);
  }
  EXPECT_TRUE(whole(cache, type, "late." + type, "late.local."));
  size_t flooders = 0;
  cache.for_each([&](const mdns::CacheEntry& e) { flooders += e.from == flooder; });
  EXPECT_EQ(flooders, mdns::RecordCache::kMaxEntries - 16);
}

// Among records of equal worth the one heard least recently goes first, and
// a record whose life ends within a second goes before any: also when it was
// heard again, or said goodbye, after records that came later.
TEST(MdnsCache, RoomIsMadeWithTheRecordHeardLeastRecently) {
  const std::string type = "_x._tcp.local.";
  auto t0 = std::chrono::steady_clock::time_point() + 1000h;
  auto instance = [&](const std::string& label) { return label + "." + type; };
  auto take = [&](mdns::RecordCache& cache, const mdns::Record& r, std::chrono::steady_clock::time_point at,
                  const std::string& from) {
    std::vector<mdns::Record> records = {r};
    cache.take(pointers(records), {type}, at, make_address(from));
    std::vector<std::string> gone;
    for (const auto* e : cache.given_up()) gone.push_back(e->rec.target);
    return gone;
  };
  mdns::RecordCache cache;
  // Four senders, each within its share, fill the cache.
  std::vector<std::string> expected;
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 256; ++i) {
      std::string label = fmt::format("s{}-{}", k, i);
      take(cache, ptr(type, instance(label)), t0 + std::chrono::milliseconds(k * 256 + i), fmt::format("10.0.0.{}", k + 1));
      if (label != "s0-0" && label != "s0-1" && label != "s2-5") expected.push_back(instance(label));
    }
  ASSERT_EQ(cache.size(), mdns::RecordCache::kMaxEntries);

  auto t1 = t0 + 10s;
  EXPECT_EQ(take(cache, ptr(type, instance("n1")), t1, "10.0.0.9"), std::vector<std::string>{instance("s0-0")});
  // Heard again at the same time, after a record that came later; and a
  // goodbye.
  EXPECT_TRUE(take(cache, ptr(type, instance("s0-1")), t1, "10.0.0.1").empty());
  mdns::Record bye = ptr(type, instance("s2-5"));
  bye.ttl = 0;
  EXPECT_TRUE(take(cache, bye, t1, "10.0.0.3").empty());
  expected.insert(expected.begin(), instance("s2-5"));
  expected.push_back(instance("s0-1"));
  expected.push_back(instance("n1"));

  std::vector<std::string> order;
  for (size_t i = 0; i < expected.size(); ++i) {
    auto gone = take(cache, ptr(type, instance(fmt::format("new-{}", i))), t1 + 100ms + std::chrono::milliseconds(i),
                     fmt::format("10.1.{}.{}", i / 256, i % 256));
    ASSERT_EQ(gone.size(), 1u) << i;
    order.push_back(gone[0]);
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(cache.size(), mdns::RecordCache::kMaxEntries);
}

// Random responses from a few senders (names in either case, goodbyes,
// flushes, short and long lives, a kept phone and its copies) against what
// the cache says of itself: its cap, its lookups, what it gave up and what
// has ended.
TEST(MdnsCache, KeepsItsBooksUnderRandomTraffic) {
  const std::string type = "_x._tcp.local.";
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto cased = [&](std::string name) {
    if (pick(4) == 0)
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
  };
  mdns::RecordCache cache;
  cache.keep_first(keep_by_name);
  auto now = std::chrono::steady_clock::time_point() + 1000h;
  for (int step = 0; step < 4000; ++step) {
    now += std::chrono::milliseconds(pick(400));
    std::vector<mdns::Record> records;
    for (int n = 1 + pick(30); n > 0; --n) {
      int label = pick(1500);
      std::string instance = (label < 20 ? fmt::format("a0:b1:c2:d3:e4:f5@fe80::{:x}", label) : fmt::format("i{}", label)) +
                             "." + type;
      std::string host = fmt::format("h{}.local.", pick(400));
      mdns::Record r;
      switch (pick(5)) {
        case 0: r = ptr(cased(type), cased(instance)); break;
        case 1: r = srv(cased(instance), cased(host)); r.port = static_cast<uint16_t>(pick(3)); break;
        case 2: r = record(cased(instance), mdns::TXT); r.txt = {fmt::format("v={}", pick(3))}; break;
        case 3: r = address(cased(host), fmt::format("10.0.{}.{}", pick(4), pick(250))); break;
        default: r = address(cased(host), fmt::format("fe80::{:x}", pick(1000))); break;
      }
      r.ttl = pick(10) == 0 ? 0 : pick(2) ? 4500 : static_cast<uint32_t>(1 + pick(30));
      r.cache_flush = pick(3) == 0;
      records.push_back(std::move(r));
    }
    auto from = make_address(fmt::format("192.168.1.{}", 1 + pick(6)));
    cache.take(pointers(records), {type}, now, from);
    if (pick(50) == 0) cache.verified_at("the phone", make_address(fmt::format("192.168.1.{}", 1 + pick(6))));
    if (pick(500) == 0) cache.keep_first(pick(2) ? mdns::KeepRule(keep_by_name) : mdns::KeepRule());

    ASSERT_LE(cache.size(), mdns::RecordCache::kMaxEntries);
    std::set<const mdns::CacheEntry*> held;
    cache.for_each([&](const mdns::CacheEntry& e) { held.insert(&e); });
    ASSERT_EQ(held.size(), cache.size());
    for (const auto* e : cache.given_up()) {
      ASSERT_FALSE(held.count(e)) << e->rec.name;
      ASSERT_FALSE(e->rec.name.empty());
    }
    if (step % 25 != 0) continue;
    for (const auto* e : held) {
      auto same = cache.all(e->rec.name, e->rec.type);
      ASSERT_NE(std::find(same.begin(), same.end(), e), same.end()) << e->rec.name;
      if (e->rec.type == mdns::PTR) {
        auto to = cache.pointers_to(e->rec.target);
        ASSERT_NE(std::find(to.begin(), to.end(), e), to.end()) << e->rec.target;
      }
      if (e->rec.type == mdns::SRV) {
        auto on = cache.instances_on(e->rec.target);
        ASSERT_NE(std::find(on.begin(), on.end(), e->rec.name), on.end()) << e->rec.target;
      }
    }
    if (step % 50 == 0) {
      cache.expire(now);
      cache.for_each([&](const mdns::CacheEntry& e) { ASSERT_GT(e.expires, now) << e.rec.name; });
    }
  }
  EXPECT_EQ(cache.size(), mdns::RecordCache::kMaxEntries);
}

TEST(MdnsCache, GoodbyesAndFlushesEndRecordsInASecond) {
  const std::string type = "_x._tcp.local.";
  const std::string inst = "One." + type;
  auto t0 = std::chrono::steady_clock::time_point() + 1000h;
  mdns::RecordCache cache;
  std::vector<mdns::Record> first = {ptr(type, inst), srv(inst, "one.local."), address("one.local.", "10.0.0.1"),
                                     address("one.local.", "10.0.0.2")};
  cache.take(pointers(first), {type}, t0);
  ASSERT_EQ(cache.size(), 4u);
  // A new address with the flush bit replaces the others of that name; a
  // goodbye of the PTR record ends it.
  std::vector<mdns::Record> later = {address("one.local.", "10.0.0.3")};
  later[0].cache_flush = true;
  mdns::Record bye = ptr(type, inst);
  bye.ttl = 0;
  later.push_back(bye);
  cache.take(pointers(later), {type}, t0 + 5s);
  EXPECT_FALSE(cache.expire(t0 + 5s));
  EXPECT_TRUE(cache.expire(t0 + 6s));
  auto left = cache.all("one.local.", mdns::A);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->rec.address, make_address("10.0.0.3"));
  EXPECT_FALSE(cache.find(type, mdns::PTR));
}

// What a kept phone sent from the address it was verified at is its own:
// another sender that claims the name (its own SRV and address records with
// the flush bit, a goodbye of the phone's PTR record) ends none of it, nor
// takes it over by repeating it, while the phone may; and where no address
// is verified, the claims end the records as they did.
TEST(MdnsCache, AKeptPhonesOwnRecordsAreItsOwnToEnd) {
  const std::string type = "_apple-mobdev2._tcp.local.";
  const std::string phone = "a0:b1:c2:d3:e4:f5@fe80::1." + type;
  auto t0 = std::chrono::steady_clock::time_point() + 1000h;
  struct Case {
    const char* what;
    bool verified;
    const char* from;  // the claims' sender
    bool stays;
  } cases[] = {
      {"another sender, the phone verified", true, "192.168.1.66", true},
      {"the phone itself, verified", true, "192.168.1.30", false},
      {"another sender, no address verified", false, "192.168.1.66", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mdns::RecordCache cache;
    cache.keep_first(keep_by_name);
    std::vector<mdns::Record> announcement = {ptr(type, phone), srv(phone, "phone.local."),
                                              record(phone, mdns::TXT, 4500), address("phone.local.", "192.168.1.30")};
    announcement[2].txt = {"identifier=x"};
    cache.take(pointers(announcement), {type}, t0, make_address("192.168.1.30"));
    if (c.verified) cache.verified_at("the phone", make_address("192.168.1.30"));
    std::vector<mdns::Record> claims = {srv(phone, "other.local."), record(phone, mdns::TXT, 4500),
                                        address("phone.local.", "192.168.1.66"), ptr(type, phone),
                                        address("phone.local.", "192.168.1.30")};
    claims[1].txt = {"identifier=y"};
    for (size_t i : {0, 1, 2}) claims[i].cache_flush = true;
    claims[3].ttl = 0;
    cache.take(pointers(claims), {type}, t0 + 5s, make_address(c.from));
    cache.expire(t0 + 7s);
    EXPECT_EQ(cache.all(phone, mdns::SRV).size(), c.stays ? 2u : 1u);
    EXPECT_EQ(cache.all(phone, mdns::TXT).size(), c.stays ? 2u : 1u);
    EXPECT_EQ(cache.find(type, mdns::PTR) != nullptr, c.stays);
    // The phone's address record, heard again from the claims' sender.
    const mdns::CacheEntry* again = cache.find("phone.local.", mdns::A);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rec.address, make_address("192.168.1.30"));
    EXPECT_EQ(again->from, make_address(c.stays ? "192.168.1.30" : c.from));
    EXPECT_EQ(again->own, c.stays);
  }
}

class MdnsLink : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = pair_.make();
    if (!why.empty()) GTEST_SKIP() << "multicast DNS on a private link: " << why;
  }
  std::shared_ptr<mdns::Daemon> daemon_in(const std::string& ns, const std::string& veth,
                                          std::function<std::chrono::steady_clock::time_point()> clock = {}) {
    auto d = NetnsPair::in(ns, [&] { return mdns::Daemon::create({.interfaces = {veth}, .clock = clock}); });
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? *d : nullptr;
  }
  NetnsPair pair_;
};

TEST_F(MdnsLink, OurAnnouncementsReachOurBrowserAndGoodbyeRemoves) {
  auto a = daemon_in(pair_.ns_a(), pair_.veth_a());
  auto b = daemon_in(pair_.ns_b(), pair_.veth_b());
  ASSERT_TRUE(a && b);
  std::string type = unique_type();
  auto rx = a->browse(type);
  ASSERT_TRUE(rx);
  auto started = (*rx)->recv_for(5s);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->kind, mdns::EventKind::SearchStarted);

  auto id = b->register_service({"Studio 2.0", type, 47822, {{"identifier", "x"}, {"authTag", "AAAA"}, {"flag", {}}}});
  ASSERT_TRUE(id);
  std::string full = "Studio 2.0." + type;
  auto resolved = wait_for(**rx, mdns::EventKind::ServiceResolved, full);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->resolved.port, 47822);
  EXPECT_EQ(resolved->resolved.addresses, (std::vector<boost::asio::ip::address>{make_address(NetnsPair::kAddressB)}));
  EXPECT_EQ(resolved->resolved.txt,
            (std::vector<mdns::TxtProperty>{{"identifier", "x"}, {"authTag", "AAAA"}, {"flag", std::nullopt}}));
  EXPECT_EQ(b->registration_status(*id)->state, mdns::RegistrationState::Announced);

  // A second browse of the same type hears of it at once.
  auto rx2 = a->browse(type);
  ASSERT_TRUE(rx2);
  EXPECT_TRUE(wait_for(**rx2, mdns::EventKind::ServiceResolved, full, 30s));

  b->withdraw(*id);
  EXPECT_TRUE(wait_for(**rx, mdns::EventKind::ServiceRemoved, full));
  EXPECT_FALSE(b->registration_status(*id));

  a->shutdown();
  EXPECT_TRUE(wait_for(**rx, mdns::EventKind::SearchStopped, ""));
  EXPECT_FALSE((*rx)->recv_for(100ms));
  EXPECT_TRUE((*rx)->closed());
  EXPECT_FALSE(a->browse(type));
}

TEST_F(MdnsLink, ATakenNameIsRenamed) {
  auto a = daemon_in(pair_.ns_a(), pair_.veth_a());
  auto b = daemon_in(pair_.ns_b(), pair_.veth_b());
  ASSERT_TRUE(a && b);
  std::string type = unique_type();
  auto first = a->register_service({"Companion", type, 1000, {}});
  ASSERT_TRUE(first);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (a->registration_status(*first)->state != mdns::RegistrationState::Announced &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  auto second = b->register_service({"Companion", type, 2000, {}});
  ASSERT_TRUE(second);
  while (b->registration_status(*second)->state != mdns::RegistrationState::Announced &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->registration_status(*first)->fullname, "Companion." + type);
  EXPECT_EQ(b->registration_status(*second)->fullname, "Companion (2)." + type);
  // Both hosts share one host name here: one of them moved to another.
  EXPECT_NE(a->host_name(), b->host_name());
}

// A phone that keeps announcing the same records is reported on each
// announcement, not only the first, and a flood of records that answer
// nothing browsed in between does not hold it up.
TEST_F(MdnsLink, AnUnchangedAnnouncementIsReportedAgain) {
  auto a = daemon_in(pair_.ns_a(), pair_.veth_a());
  ASSERT_TRUE(a);
  mdns_peer::Sender phone(pair_.ns_b(), pair_.veth_b(), NetnsPair::kAddressB);
  ASSERT_TRUE(phone.ok());
  std::string type = unique_type();
  auto rx = a->browse(type);
  ASSERT_TRUE(rx);
  const std::string full = "Phone." + type;
  mdns::Message announce;
  announce.response = true;
  announce.answers = {ptr(type, full), srv(full, "phone.local."), record(full, mdns::TXT),
                      address("phone.local.", NetnsPair::kAddressB)};
  announce.answers[2].txt = {"identifier=x"};
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      for (int packet = 0; packet < 200; ++packet) {
        mdns::Message flood;
        flood.response = true;
        for (int i = 0; i < 300; ++i)
          flood.answers.push_back(address(fmt::format("h{}-{}.local.", packet, i), "10.213.7.9", 4'000'000));
        phone.send(flood);
      }
    }
    // Sent until it is heard: the first ones may go before the browse runs.
    std::optional<mdns::ServiceEvent> resolved;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!resolved && std::chrono::steady_clock::now() < deadline) {
      phone.send(announce);
      resolved = wait_for(**rx, mdns::EventKind::ServiceResolved, full, 2s);
    }
    ASSERT_TRUE(resolved) << "round " << round;
    EXPECT_EQ(resolved->resolved.addresses, (std::vector<boost::asio::ip::address>{make_address(NetnsPair::kAddressB)}));
  }
}

// An instance whose records a full cache gave up for room is not removed
// then: it lasts until the records it was resolved from would have ended
// (the phone's SRV and address records live 120 s), on the daemon's clock.
TEST_F(MdnsLink, AnInstanceGivenUpForRoomLastsItsOwnLife) {
  std::atomic<std::chrono::steady_clock::rep> offset{0};
  auto a = daemon_in(pair_.ns_a(), pair_.veth_a(), [&] {
    return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(offset.load());
  });
  ASSERT_TRUE(a);
  std::vector<std::string> flooders;
  for (int i = 11; i <= 15; ++i) {
    flooders.push_back(fmt::format("10.213.7.{}", i));
    ASSERT_TRUE(mdns_peer::add_address(pair_.ns_b(), pair_.veth_b(), flooders.back()));
  }
  mdns_peer::Phone phone(pair_.ns_b(), pair_.veth_b(), "a0:b1:c2:d3:e4:f5@fe80::1", "phone", NetnsPair::kAddressB,
                         {"identifier=x"});
  mdns_peer::Phone marker(pair_.ns_b(), pair_.veth_b(), "a0:b1:c2:d3:e4:f6@fe80::2", "marker", NetnsPair::kAddressB,
                          {"identifier=y"});
  mdns_peer::Flood flood(pair_.ns_b(), pair_.veth_b(), flooders);
  ASSERT_TRUE(phone.ok() && marker.ok() && flood.ok());
  auto rx = a->browse(mdns_peer::kPhoneType);
  ASSERT_TRUE(rx);
  std::optional<mdns::ServiceEvent> resolved;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!resolved && std::chrono::steady_clock::now() < deadline) {
    phone.announce();  // until heard: the first may go before the browse runs
    resolved = wait_for(**rx, mdns::EventKind::ServiceResolved, phone.fullname(), 2s);
  }
  ASSERT_TRUE(resolved);

  // 400 complete made-up instances from five addresses (none beyond its
  // share) turn the cache over; the marker, heard after them, tells that
  // all of them were taken.
  flood.start(250, 400);
  flood.finish();
  std::vector<mdns::ServiceEvent> events;
  deadline = std::chrono::steady_clock::now() + 120s;
  bool marked = false;
  while (!marked && std::chrono::steady_clock::now() < deadline) {
    marker.announce();
    for (auto e = (*rx)->recv_for(2s); e; e = (*rx)->recv_for(2s)) {
      events.push_back(*e);
      if (e->kind == mdns::EventKind::ServiceResolved && e->fullname == marker.fullname()) {
        marked = true;
        break;
      }
    }
  }
  ASSERT_TRUE(marked);
  for (const auto& e : events)
    EXPECT_FALSE(e.kind == mdns::EventKind::ServiceRemoved && e.fullname == phone.fullname())
        << "removed as soon as its records were given up";
  // The made-up instances that stay listed so are few: those the cache
  // holds and four of each flooder.
  long listed = 0;
  for (const auto& e : events)
    if (e.fullname.starts_with("fake-"))
      listed += e.kind == mdns::EventKind::ServiceFound ? 1 : e.kind == mdns::EventKind::ServiceRemoved ? -1 : 0;
  EXPECT_GE(listed, 200);
  EXPECT_LE(listed, static_cast<long>(mdns::RecordCache::kMaxEntries / 4 + 4 * flooders.size()));

  // Its records would have ended 120 s after the announcement.
  offset += std::chrono::steady_clock::duration(121s).count();
  EXPECT_TRUE(wait_for(**rx, mdns::EventKind::ServiceRemoved, phone.fullname(), 20s));
}

// During a flood of instances that never resolve (bare PTR records of
// random names, 500 packets a second from four addresses), every query that
// the browser sends fits a message of 9,000 bytes: its questions are
// bounded and its known answers go on in further messages (TC); and a kept
// phone's records near their end are still asked for again.
TEST_F(MdnsLink, QueriesFitAMessageDuringAFloodOfUnresolvedInstances) {
  std::atomic<std::chrono::steady_clock::rep> offset{0};
  auto a = daemon_in(pair_.ns_a(), pair_.veth_a(), [&] {
    return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(offset.load());
  });
  ASSERT_TRUE(a);
  std::vector<std::string> flooders;
  for (int i = 11; i <= 14; ++i) {
    flooders.push_back(fmt::format("10.213.7.{}", i));
    ASSERT_TRUE(mdns_peer::add_address(pair_.ns_b(), pair_.veth_b(), flooders.back()));
  }
  mdns_peer::Phone phone(pair_.ns_b(), pair_.veth_b(), "a0:b1:c2:d3:e4:f5@fe80::1", "phone", NetnsPair::kAddressB,
                         {"identifier=x"});
  mdns_peer::QueryLog log(pair_.ns_b(), pair_.veth_b());
  auto names = mdns_peer::instance_names(4000, false);
  mdns_peer::Flood flood(pair_.ns_b(), pair_.veth_b(), flooders, [&](size_t n) {
    mdns::Message m;
    m.response = true;
    m.answers.push_back(ptr(mdns_peer::kPhoneType, names[n % names.size()]));
    return m;
  });
  ASSERT_TRUE(phone.ok() && log.ok() && flood.ok());
  phone.start_answering();
  log.start();
  a->keep_first([](const std::string& fullname, const std::vector<mdns::TxtProperty>&) {
    return std::string(fullname.starts_with("a0:b1:c2:d3:e4:f5@") ? "phone" : "");
  });
  auto rx = a->browse(mdns_peer::kPhoneType);
  ASSERT_TRUE(rx);
  std::optional<mdns::ServiceEvent> resolved;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!resolved && std::chrono::steady_clock::now() < deadline) {
    phone.announce();
    resolved = wait_for(**rx, mdns::EventKind::ServiceResolved, phone.fullname(), 2s);
  }
  ASSERT_TRUE(resolved);

  // Half the flood, then the phone's short-lived records pass 80 % of
  // their life (and every made-up instance is due to be asked for again).
  flood.start(500, 3000);
  ASSERT_TRUE(wait_until([&] { return flood.sent() >= 1500; }, 180s));
  size_t asked = phone.asked(mdns::SRV);
  offset += std::chrono::steady_clock::duration(100s).count();
  EXPECT_TRUE(wait_until([&] { return phone.asked(mdns::SRV) > asked; }, 60s)) << "the phone was not asked again";
  flood.finish();
  log.stop();

  auto queries = log.queries();
  size_t largest = 0, questions = 0, truncated = 0;
  for (const auto& q : queries) {
    largest = std::max(largest, q.bytes);
    questions = std::max(questions, q.questions);
    truncated += q.truncated;
  }
  EXPECT_LE(largest, 9000u);
  EXPECT_GT(questions, 0u);
  EXPECT_LE(questions, 64u);
  // The browse's question went with more known answers than one message holds.
  EXPECT_GT(truncated, 0u);
}

// avahi on the other end of the link, with a private D-Bus.
class MdnsAvahi : public MdnsLink {
 protected:
  void SetUp() override {
    MdnsLink::SetUp();
    if (IsSkipped()) return;
    std::string missing = netns_test::AvahiPeer::missing();
    if (!missing.empty()) GTEST_SKIP() << "avahi as a peer: " << missing;
    std::string why = avahi_.start(pair_.ns_b(), pair_.veth_b());
    ASSERT_TRUE(why.empty()) << why;
    dir_ = avahi_.dir();
    host_ = avahi_.host();
  }
  void TearDown() override {
    publish_.stop();
    avahi_.stop();
  }

  std::filesystem::path dir_;
  std::string host_;
  netns_test::AvahiPeer avahi_;
  netns_test::Background publish_;
};

TEST_F(MdnsAvahi, OurBrowserSeesAvahisServiceAndAvahiSeesOurs) {
  auto a = daemon_in(pair_.ns_a(), pair_.veth_a());
  ASSERT_TRUE(a);
  std::string type = unique_type();
  std::string bare = type.substr(0, type.size() - std::string("local.").size() - 1);  // "_vzt1._tcp"

  // avahi's announcement reaches our browser.
  auto rx = a->browse(type);
  ASSERT_TRUE(rx);
  ASSERT_TRUE(publish_.start({"/usr/bin/avahi-publish", "-s", "a0:b1:c2:d3:e4:f5@fe80::1", bare, "62078",
                              "identifier=phone-id", "authTag=c2VjcmV0MDA="},
                             (dir_ / "publish.log").string()));
  auto resolved = wait_for(**rx, mdns::EventKind::ServiceResolved, "a0:b1:c2:d3:e4:f5@fe80::1." + type);
  ASSERT_TRUE(resolved) << "our browser did not see avahi's service";
  EXPECT_EQ(resolved->resolved.port, 62078);
  EXPECT_EQ(resolved->resolved.host_name, host_ + ".local.");
  // avahi adds its IPv6 link-local address (over IPv4) to the IPv4 one.
  const auto& addresses = resolved->resolved.addresses;
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), make_address(NetnsPair::kAddressB)), addresses.end());
  std::vector<mdns::TxtProperty> txt = resolved->resolved.txt;
  std::sort(txt.begin(), txt.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
  EXPECT_EQ(txt, (std::vector<mdns::TxtProperty>{{"authTag", "c2VjcmV0MDA="}, {"identifier", "phone-id"}}));
  publish_.stop();
  EXPECT_TRUE(wait_for(**rx, mdns::EventKind::ServiceRemoved, "a0:b1:c2:d3:e4:f5@fe80::1." + type));

  // Our announcement reaches avahi-browse.
  auto id = a->register_service({"Velto Zozevadir Test", type, 47822, {{"v", "1"}}});
  ASSERT_TRUE(id);
  // avahi-browse writes a space inside a name as "\032".
  const std::string listed = "Velto\\032Zozevadir\\032Test";
  std::string seen, last;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = vz::platform::run_program("/usr/bin/avahi-browse", {"-rpt", bare}, 10s);
    if (r) last = r->out;
    if (r && r->out.find("=;") != std::string::npos && r->out.find(listed) != std::string::npos) {
      seen = r->out;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(seen.empty()) << "avahi-browse did not see our service: " << last;
  EXPECT_NE(seen.find(std::string(";") + NetnsPair::kAddressA + ";47822;"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"v=1\""), std::string::npos) << seen;

  // Our goodbye takes it away from avahi's cache too.
  a->withdraw(*id);
  bool gone = false;
  deadline = std::chrono::steady_clock::now() + 120s;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    auto r = vz::platform::run_program("/usr/bin/avahi-browse", {"-rpt", bare}, 10s);
    gone = r && r->out.find(listed) == std::string::npos;
    if (!gone) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(gone) << "avahi still lists our withdrawn service";
}
