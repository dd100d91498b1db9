/*
 * Exercises the usbmuxd client from address text up to device connections. The plain tests feed
 * hand-built property lists or address strings straight to the decoders and need no daemon, except
 * the last, which dials a socket path where nothing listens. The parameterised tests drive real
 * requests through a harness whose mux end records what it received and whose switches bend its
 * replies, once over a Unix socket and once over TCP. Switches stay set until changed, so tests
 * that mix good and bad replies set or clear them between steps, and they open a new connection
 * after one has failed.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "ostrel/provider.hpp"
#include "ostrel/usbmuxd.hpp"
#include "support/plist_shapes.hpp"

using namespace ostrel;
using namespace ostrel_test;
namespace ip = boost::asio::ip;

namespace {

// Builds one device entry in the shape the decoder expects: DeviceID at the top, the rest nested
// under Properties. Passing nullopt leaves the NetworkAddress key out altogether, which is a
// different case from an address that is present but too short.
vz::Plist entry(const char* type, std::optional<std::string> address, uint32_t id = 1) {
  vz::PlistDict props;
  props.set("ConnectionType", type);
  if (address) props.set("NetworkAddress", vz::Plist::data(*address));
  props.set("SerialNumber", "SERIAL");
  vz::PlistDict e;
  e.set("DeviceID", static_cast<int64_t>(id));
  e.set("Properties", vz::Plist(std::move(props)));
  return vz::Plist(std::move(e));
}

// Returns total bytes, with head copied to the front and zeros after it. The copy has no bounds
// check, so head must not hold more values than total.
std::string bytes(std::initializer_list<int> head, size_t total) {
  std::string b(total, '\0');
  size_t i = 0;
  for (int v : head) b[i++] = static_cast<char>(v);
  return b;
}

}  // namespace

// Only a leading-slash path and a literal IP with a valid port are taken as given; the other
// inputs end up at the default Unix socket instead of producing an error. A host name is not
// resolved, 99999 exceeds the 16-bit port limit of 65535, and an IPv6 address needs brackets to
// separate it from its port.
TEST(MuxAddressTest, ParsesConfiguredText) {
  struct Case {
    const char* text;
    std::string debug;
  };
  const Case cases[] = {
      {"/tmp/mux.sock", "UnixSocket(\"/tmp/mux.sock\")"},
      {"127.0.0.1:27015", "TcpSocket(127.0.0.1:27015)"},
      {"[::1]:27015", "TcpSocket([::1]:27015)"},
      {"localhost:27015", "UnixSocket(\"/var/run/usbmuxd\")"},
      {"1.2.3.4:99999", "UnixSocket(\"/var/run/usbmuxd\")"},
      {"::1:5", "UnixSocket(\"/var/run/usbmuxd\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(MuxAddress::parse(c.text).debug_text(), c.debug) << c.text;
  EXPECT_EQ(MuxAddress::default_address().debug_text(), "UnixSocket(\"/var/run/usbmuxd\")");
}

TEST(MuxDeviceListTest, DecodesConnectionTypes) {
  struct Case {
    vz::Plist entry;
    std::optional<std::string> type;  // debug text, or nothing when the entry is dropped
  };
  // Socket address with a leading length byte: 0x10 is the 16-byte size, 0x02 the family, then two
  // port bytes, and the IPv4 address at index 4, giving 10.0.0.7.
  std::string v4 = bytes({0x10, 0x02, 0, 0, 10, 0, 0, 7}, 16);
  // In the IPv6 form the address fills indexes 8 to 23, so setting bytes 8, 9 and 23 spells
  // fe80::1. The length byte 0x1C is 28, the full size.
  std::string v6 = bytes({0x1C, 0x1E}, 28);
  v6[8] = '\xfe';
  v6[9] = '\x80';
  v6[23] = '\x01';
  // Same address without the length byte: the family moves to index 0 and the address stays where
  // it was. Both layouts must decode alike.
  std::string v6_bare = v6;
  v6_bare[0] = 0x1E;
  v6_bare[1] = 0;
  // The expected text shows which byte is reported as the family. After a leading 0x10 or 0x1C it
  // is the second byte, and it must agree with that length, so 0x10 with 0x1E is unknown;
  // otherwise it is the first byte, as with 0x05. Unknown types still yield a device, whereas a
  // missing or truncated address rejects the entry.
  const Case cases[] = {
      {entry("USB", std::nullopt), "Usb"},
      {entry("Network", v4), "Network(10.0.0.7)"},
      {entry("Network", bytes({0x02, 0, 0, 0, 192, 168, 1, 2}, 16)), "Network(192.168.1.2)"},
      {entry("Network", v6), "Network(fe80::1)"},
      {entry("Network", v6_bare), "Network(fe80::1)"},
      {entry("Network", bytes({0x10, 0x1E}, 16)), "Unknown(Network 1e)"},
      {entry("Network", bytes({0x1C, 0x02}, 28)), "Unknown(Network 02)"},
      {entry("Network", bytes({0x05, 0x02}, 16)), "Unknown(Network 05)"},
      {entry("WiFi", std::nullopt), "Unknown(WiFi)"},
      {entry("Network", std::nullopt), std::nullopt},
      {entry("Network", bytes({0x10, 0x02}, 7)), std::nullopt},
      {entry("Network", bytes({0x02, 0x00}, 12)), std::nullopt},
      {entry("Network", bytes({0x1E, 0x00}, 20)), std::nullopt},
  };
  for (const auto& c : cases) {
    auto dev = usbmuxd::decode_device_entry(c.entry);
    // Stops the test on a mismatch, so the dereference of c.type below is reached only when a text
    // is expected.
    ASSERT_EQ(dev.ok(), c.type.has_value()) << (c.type ? *c.type : "dropped");
    if (dev) EXPECT_EQ(dev->connection_type.debug_text(), *c.type);
    else EXPECT_EQ(kind_of(dev.error()), OstrelError::UnexpectedResponse);
  }
}

TEST(MuxDeviceListTest, DropsBadEntriesAndNeedsDeviceList) {
  vz::PlistDict reply;
  reply.set("DeviceList", vz::PlistArray{entry("USB", std::nullopt, 1), entry("Network", std::nullopt, 2),
                                         entry("USB", std::nullopt, 3)});
  auto list = usbmuxd::decode_device_list(vz::Plist(reply));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // The survivors keep their order and ids: entry 2 has no address and is dropped, leaving 1 and
  // 3, so index 1 holds id 3.
  EXPECT_EQ((*list)[1].device_id, 3u);

  vz::PlistDict empty;
  empty.set("DeviceList", vz::PlistArray{});
  EXPECT_TRUE(usbmuxd::decode_device_list(vz::Plist(empty))->empty());
  // An empty DeviceList is a valid answer, but a reply without the key is an error, even with
  // Number 0.
  vz::PlistDict bare;
  bare.set("MessageType", "Result");
  bare.set("Number", 0);
  EXPECT_EQ(kind_of(usbmuxd::decode_device_list(vz::Plist(bare)).error()), OstrelError::Plist);
}

// The parameter picks the transport: false for the Unix socket, true for TCP. googletest builds a
// new fixture for each test, so switches set in one do not reach the next.
class MuxTest : public ::testing::TestWithParam<bool> {
 protected:
  Harness h;
  MuxAddress addr() { return h.address(GetParam()); }
  // Connects with tag 0, the value the framing test expects to find in the request header.
  vz::Result<MuxConnection> open() { return h.run(addr().connect(0)); }
};

INSTANTIATE_TEST_SUITE_P(UnixAndTcp, MuxTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Unix"; });

TEST_P(MuxTest, ListsDevicesWithTheRequestFraming) {
  // The client always sends XML but must accept replies in either property-list encoding, so the
  // same exchange runs with both.
  for (bool binary : {false, true}) {
    h.mux->switches().binary_replies = binary;
    auto mux = open();
    ASSERT_TRUE(mux.ok());
    auto list = h.run(mux->list_devices());
    ASSERT_TRUE(list.ok()) << debug_text(list.error());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].udid, h.phone->info().udid);
    EXPECT_EQ((*list)[0].device_id, kDeviceId);
    EXPECT_EQ((*list)[0].connection_type.kind, MuxConnectionKind::Usb);
  }
  const auto& req = h.mux->requests().back();
  // The length field counts the 16-byte header as well as the body.
  EXPECT_EQ(req.length, 16 + req.raw_body.size());
  EXPECT_EQ(req.version, 1u);
  EXPECT_EQ(req.message, 8u);
  EXPECT_EQ(req.tag, 0u);
  // With a start position of 0, rfind can match only at the front, so this checks that the body
  // begins with the XML declaration.
  EXPECT_EQ(req.raw_body.rfind("<?xml", 0), 0u);
  EXPECT_NE(req.raw_body.find("\n\t<key>MessageType</key>"), std::string::npos);
  EXPECT_EQ(*req.body.find("ClientVersionString")->as_string(), "ostrel-rs");
  EXPECT_EQ(req.body.find("kLibUSBMuxVersion")->as_int(), 3);
}

TEST_P(MuxTest, PairRecordsAndBuid) {
  auto mux = open();
  ASSERT_TRUE(mux.ok());
  EXPECT_EQ(h.run(mux->read_buid()).value_or(""), h.mux->buid());
  auto pf = h.run(mux->read_pair_record(h.phone->info().udid));
  ASSERT_TRUE(pf.ok()) << debug_text(pf.error());
  EXPECT_EQ(pf->host_id, kHostId);

  // Saved bytes come back byte for byte, and delete removes them.
  std::string record = *pf->serialize();
  // Saved under a different udid, so the later delete leaves the phone's own record alone.
  EXPECT_TRUE(h.run(mux->save_pair_record("made-up-udid", record)).ok());
  EXPECT_EQ(h.mux->pair_records()["made-up-udid"], record);
  EXPECT_EQ(h.run(mux->read_pair_record("made-up-udid"))->host_id, kHostId);
  EXPECT_TRUE(h.run(mux->delete_pair_record("made-up-udid")).ok());

  auto missing = h.run(mux->read_pair_record("made-up-udid"));
  EXPECT_EQ(display_text(missing.error()),
            "unexpected response from device: missing PairRecordData in pair record response");
  auto del = h.run(mux->delete_pair_record("made-up-udid"));
  EXPECT_EQ(detail_of(del.error())->text, "DeletePairRecord did not return success");
  // Number 0 alone is not enough for ReadBUID; the reply must also carry the string.
  vz::PlistDict no_buid;
  no_buid.set("Number", 0);
  h.mux->switches().reply_overrides["ReadBUID"] = no_buid;
  EXPECT_EQ(detail_of(h.run(mux->read_buid()).error())->text, "missing BUID string in ReadBUID response");
}

TEST_P(MuxTest, ProviderConnectCarriesTagAndSwappedPort) {
  UsbmuxdProvider provider(addr(), kDeviceId, h.phone->info().udid, kDeviceId, "velto-companion");
  auto conn = h.run(provider.connect(62078));
  ASSERT_TRUE(conn.ok()) << debug_text(conn.error());
  EXPECT_FALSE(conn->udid());
  EXPECT_EQ(conn->label(), "velto-companion");
  // Taken before the second connect and the pairing file load, which send further requests and
  // would change what back() returns.
  const auto& req = h.mux->requests().back();
  EXPECT_EQ(req.tag, kDeviceId);
  EXPECT_EQ(*req.body.find("MessageType")->as_string(), "Connect");
  EXPECT_EQ(req.body.find("DeviceID")->as_int(), 7);
  // The port travels with its two bytes swapped: 62078 is 0xF27E, and 0x7EF2 is 32498.
  EXPECT_EQ(req.body.find("PortNumber")->as_int(), 32498);
  // A second connect is a connection of its own.
  auto second = h.run(provider.connect(62078));
  ASSERT_TRUE(second.ok());
  auto pf = h.run(provider.load_pairing_file());
  ASSERT_TRUE(pf.ok());
  EXPECT_EQ(pf->host_id, kHostId);
}

TEST_P(MuxTest, ConnectRefusals) {
  struct Case {
    std::optional<int64_t> number;  // nothing: the reply has no Number
    std::string display;
  };
  // Numbers 1, 2, 3 and 6 have errors of their own; 5 and -1 stand for values outside that set and
  // share one message. A reply with no Number is reported separately.
  const Case cases[] = {
      {1, "bad command"},
      {2, "bad device"},
      {3, "device refused connection"},
      {6, "usb bad version"},
      {5, "unexpected response from device: unknown usbmuxd connect error code"},
      {-1, "unexpected response from device: unknown usbmuxd connect error code"},
      {std::nullopt, "unexpected response from device: missing Number field in usbmuxd connect response"},
  };
  for (const auto& c : cases) {
    if (c.number) {
      h.mux->switches().connect_number = c.number;
    } else {
      vz::PlistDict r;
      r.set("MessageType", "Result");
      h.mux->switches().reply_overrides["Connect"] = r;
    }
    // Each case needs its own connection, because a refusal closes the one it arrived on.
    auto mux = open();
    ASSERT_TRUE(mux.ok());
    auto stream = h.run(mux->connect_device(kDeviceId, 62078));
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(display_text(stream.error()), c.display);
    // The connection is closed after a refusal.
    EXPECT_EQ(kind_of(h.run(mux->read_buid()).error()), OstrelError::NoEstablishedConnection);
  }
  h.mux->switches().connect_number.reset();
  auto mux = open();
  auto refused = h.run(mux->connect_device(kDeviceId, 1234));  // nothing listens there
  EXPECT_EQ(inner_of<UsbmuxdError>(refused.error()), UsbmuxdError::ConnectionRefused);
}

// The first pass announces too large a length, the second too small a one. Once the length cannot
// be believed, there is no way to find where the next reply starts in the byte stream, so the
// connection is given up and later calls report that none is established.
TEST_P(MuxTest, BadLengthsFailWithSocketAndDropTheConnection) {
  for (int which = 0; which < 2; ++which) {
    h.mux->switches().oversized_length = which == 0;
    h.mux->switches().undersized_length = which == 1;
    auto mux = open();
    ASSERT_TRUE(mux.ok());
    auto list = h.run(mux->list_devices());
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(kind_of(list.error()), OstrelError::Socket);
    EXPECT_EQ(kind_of(h.run(mux->read_buid()).error()), OstrelError::NoEstablishedConnection);
  }
}

// A daemon (or whatever listens at its address) that answers with a list
// whose objects share one subtree: a property-list failure, refused as it
// builds.
TEST_P(MuxTest, AReplyThatStandsForAnEnormousTreeIsRefused) {
  for (uint64_t size : {uint64_t{1} << 20, uint64_t{4} << 20}) {
    for (bool filled : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (filled ? " filled" : " padded"));
      h.mux->switches().raw_replies = vz_test::shared_tree_list(size, filled, {{"MessageType", "Result"}});
      auto mux = open();
      ASSERT_TRUE(mux.ok());
      auto list = h.run(mux->list_devices());
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(kind_of(list.error()), OstrelError::Plist);
    }
  }
  // With the ordinary replies back, a new connection lists devices normally, so the refusals above
  // came from the reply's shape.
  h.mux->switches().raw_replies.reset();
  auto mux = open();
  ASSERT_TRUE(mux.ok());
  EXPECT_TRUE(h.run(mux->list_devices()).ok());
}

TEST_P(MuxTest, SilentOrSlowDaemonTimesOut) {
  h.mux->switches().silent = true;
  auto mux = open();
  ASSERT_TRUE(mux.ok());
  // The limit is set on the open connection, so it bounds the wait for a reply that never comes.
  mux->set_io_limit(std::chrono::milliseconds(200));
  auto list = h.run(mux->list_devices());
  EXPECT_EQ(kind_of(list.error()), OstrelError::Timeout);
  EXPECT_EQ(display_text(list.error()), "Operation Timeout");

  h.mux->switches().silent = false;
  // Now the daemon does answer, but after 400 ms against the provider's 150 ms limit. Connecting
  // and loading the pairing file must both give up by themselves.
  h.mux->switches().reply_delay = std::chrono::milliseconds(400);
  UsbmuxdProvider provider(addr(), 0, h.phone->info().udid, kDeviceId, "velto-companion");
  provider.set_limit(std::chrono::milliseconds(150));
  EXPECT_EQ(kind_of(h.run(provider.connect(62078)).error()), OstrelError::Timeout);
  EXPECT_EQ(kind_of(h.run(provider.load_pairing_file()).error()), OstrelError::Timeout);
}

// Here the failure comes from opening the socket, before any request is sent. The test relies on
// nothing existing at that path.
TEST(MuxConnectTest, UnreachableDaemonIsSocket) {
  Harness h;
  auto r = h.run(MuxAddress::unix_socket("/tmp/ostrel-no-such-socket").connect(0));
  EXPECT_EQ(kind_of(r.error()), OstrelError::Socket);
}
