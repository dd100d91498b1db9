// A phone's multicast-DNS announcement of itself on the Wi-Fi, as iPhones
// make it: an instance "<Wi-Fi MAC>@<link-local IPv6 address>" of
// `_apple-mobdev2._tcp` on host "<name>.local." at the phone's IPv4 address,
// with an "identifier" TXT string; the PTR and TXT records live 4500 s, the
// SRV and address records 120 s. Announced three times a second apart when
// it starts, then only in answer to the questions heard about its records
// (known answers left out), from the phone's address on the link that holds
// it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "fakes/phone/phone.hpp"
#include "platform/mdns_wire.hpp"

namespace fakes::phone {

inline constexpr const char* kPhoneServiceType = "_apple-mobdev2._tcp.local.";

// The records that announce a phone's instance `instance` (of
// kPhoneServiceType) on host `host` at `address`: PTR and TXT live 4500 s,
// SRV and the address record `short_ttl`.
std::vector<vz::platform::mdns::Record> phone_records(const std::string& instance, const std::string& host,
                                                      std::vector<std::string> txt, const asio::ip::address& address,
                                                      uint32_t short_ttl);
// A phone's answer to `query` from its `records`: the records asked for
// that the query does not know yet (a known answer counts with half its life
// left), the others as additional records; nothing when none was asked for.
std::optional<vz::platform::mdns::Message> phone_answer(const vz::platform::mdns::Message& query,
                                                        const std::vector<vz::platform::mdns::Record>& records);

class FakeAnnouncer : public std::enable_shared_from_this<FakeAnnouncer> {
 public:
  static std::shared_ptr<FakeAnnouncer> create(asio::any_io_executor ex, const PhoneInfo& info,
                                               asio::ip::address_v4 at);

  // Opens the group's port on the link of the phone's address and
  // announces; false when that failed.
  bool start();
  // Stops answering, as a phone that left the Wi-Fi does.
  void stop();

  // "a0:b1:c2:d3:e4:f5@fe80::a2b1:c2ff:fed3:e4f5._apple-mobdev2._tcp.local."
  const std::string& fullname() const { return instance_; }
  size_t answered() const { return answered_; }

 private:
  FakeAnnouncer(asio::any_io_executor ex, const PhoneInfo& info, asio::ip::address_v4 at);
  std::vector<vz::platform::mdns::Record> records() const;
  vz::Task<void> announce();
  vz::Task<void> answer_questions();
  vz::Task<void> send(const vz::platform::mdns::Message& m);

  asio::ip::udp::socket socket_;
  asio::ip::address_v4 at_;
  std::string instance_, host_, identifier_;
  std::atomic<size_t> answered_{0};
};

}  // namespace fakes::phone
