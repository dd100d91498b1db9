// The simulated phone answers as a real phone does, also to requests that our
// client never sends: lockdown's QueryType, StopSession and Unpair, the
// pairing and session identities a phone takes, the installation proxy's
// package installs, Browse and Uninstall, AFC's file operations and path
// confinement, and the multiplexer's Listen.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/sha.h>
#include <zip.h>

#include <fmt/format.h>

#include "fakes/phone/app_check.hpp"
#include "fakes/phone/identity.hpp"
#include "fakes/phone/request_log.hpp"
#include "ostrel/services/afc.hpp"
#include "ostrel/services/installation_proxy.hpp"
#include "ostrel/services/lockdown.hpp"
#include "services_fixture.hpp"

namespace ostrel_test {
namespace {

namespace fs = std::filesystem;
namespace fp = fakes::phone;
using namespace ostrel;
using namespace ostrel::services;
// Sends the simulated phone, its multiplexer and the stand-alone server requests by hand or
// through the clients, and checks replies, files on disk and request logs. Most tests use the
// fixture's phone in this process, with coroutines run to their end one at a time. The server
// tests start a separate process, wait for a line of its output and only then connect over its
// socket. Raw exchanges frame their own packets, so they can send what the clients do not. The
// completion token here returns an error code as a value where a thrown error would end the
// coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Replaces a file that is already there, which the install cases rely on when they change an app
// after sealing. The stream closes at the semicolon, so the next reader finds the bytes on disk.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Returns the 32 raw digest bytes, not hex text, so that the result can be searched for inside an
// executable.
std::string sha256_of(const std::string& bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}
// Has the same signature as sha256_of on purpose of use: one loop goes over both functions in a
// braced list, which needs a single type.
std::string sha1_of(const std::string& bytes) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
       reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The two keys these lockdown requests share; callers add HostID, PairRecord, Key and the like to
// the dictionary they get back.
vz::PlistDict request(const char* name) {
  vz::PlistDict d;
  d.set("Label", "velto-companion");
  d.set("Request", name);
  return d;
}

// Null when the key is absent and also when its value is not a string. Callers that dereference
// the result straight away count on the key being there.
const std::string* text(const vz::PlistDict& d, const char* key) {
  const vz::Plist* v = d.find(key);
  return v ? v->as_string() : nullptr;
}

// A plain lockdown connection through the multiplexer.
vz::Task<vz::Result<DeviceConnection>> lockdown(const UsbmuxdProvider& p) { co_return co_await p.connect(62078); }

// One request and its reply, errors left in the reply.
vz::Task<vz::Result<vz::PlistDict>> ask(DeviceConnection& c, vz::PlistDict req) {
  // Raw reading matters here: a reply with an Error key comes back as an ordinary dictionary,
  // while a failed result means that the connection itself broke.
  VZ_CO_TRY_STATUS(co_await c.send_plist(vz::Plist(std::move(req))));
  co_return co_await c.read_plist_raw();
}

// Folds three outcomes into one string: the text after failed: for a broken exchange, the phone's
// error name for a refusal, and an empty string for success. A test that expects an empty string
// therefore rules out both kinds of failure.
std::string error_of_reply(const vz::Result<vz::PlistDict>& r) {
  if (!r.ok()) return "failed: " + debug_text(r.error());
  const std::string* e = text(*r, "Error");
  return e ? *e : "";
}

class SimulatedPhoneTest : public ServicesTest {
 protected:
  // Opens a new lockdown connection for each request and starts no session on it, so one request's
  // outcome cannot affect the next through the connection.
  vz::Result<vz::PlistDict> ask_plain(vz::PlistDict req) {
    auto conn = run(lockdown(provider()));
    if (!conn.ok()) return std::move(conn).error();
    return run(ask(*conn, std::move(req)));
  }
};

TEST_F(SimulatedPhoneTest, LockdownQueryTypeClockAndUnknownDomain) {
  auto type = ask_plain(request("QueryType"));
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(*text(*type, "Request"), "QueryType");
  EXPECT_EQ(*text(*type, "Type"), "com.apple.mobile.lockdown");

  auto client = run(LockdownClient::connect(provider()));
  ASSERT_TRUE(client.ok());
  auto now = run(client->get_value(std::string("TimeIntervalSince1970")));
  ASSERT_TRUE(now.ok()) << debug_text(now.error());
  ASSERT_TRUE(now->as_real());
  const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The phone's clock is read a moment before the local one, so the two are compared with a minute
  // of leeway.
  EXPECT_NEAR(*now->as_real(), wall, 60.0);
  // Without a key the phone returns its whole default domain, so one request covers the eight keys
  // checked below.
  auto all = run(client->get_value(std::nullopt));
  ASSERT_TRUE(all.ok());
  for (const char* key : {"TimeIntervalSince1970", "TimeZone", "TimeZoneOffsetFromUTC", "Uses24HourClock",
                          "DeviceClass", "BuildVersion", "ProductVersion", "UniqueDeviceID"})
    EXPECT_NE(all->get(key), nullptr) << key;

  // Other domains answer only inside a session.
  auto early = run(client->get_value(std::nullopt, std::string("com.apple.disk_usage")));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(kind_of(early.error()), OstrelError::GetProhibited);
  auto pairing = run(provider().load_pairing_file());
  ASSERT_TRUE(pairing.ok());
  // The session belongs to this client's connection, so the two domain requests after it go over
  // the same client. The request before it was refused for want of a session.
  ASSERT_TRUE(run(client->start_session(*pairing)).ok());
  // A domain the phone does not have is the phone's error, not an empty dictionary.
  auto unknown = run(client->get_value(std::nullopt, std::string("com.example.nothing")));
  ASSERT_FALSE(unknown.ok());
  // MissingValue has no kind of its own in the client, so the name is looked for in the message
  // instead.
  EXPECT_EQ(kind_of(unknown.error()), OstrelError::UnknownErrorType);
  EXPECT_NE(unknown.error().message().find("MissingValue"), std::string::npos) << unknown.error().message();
  auto known = run(client->get_value(std::nullopt, std::string("com.apple.disk_usage")));
  ASSERT_TRUE(known.ok());
  EXPECT_NE(known->get("AmountDataAvailable"), nullptr);
}

TEST_F(SimulatedPhoneTest, UnpairForgetsTheComputer) {
  auto pairing = run(provider().load_pairing_file());
  ASSERT_TRUE(pairing.ok());
  // Unpair goes by HostID here: a record that holds nothing else is enough for the phone to refuse
  // a stranger and to forget a known computer.
  vz::PlistDict record;
  record.set("HostID", "NOT-A-HOST");
  vz::PlistDict stranger = request("Unpair");
  stranger.set("PairRecord", record);
  EXPECT_EQ(error_of_reply(ask_plain(stranger)), "InvalidHostID");

  record.set("HostID", pairing->host_id);
  vz::PlistDict unpair = request("Unpair");
  unpair.set("PairRecord", record);
  auto reply = ask_plain(unpair);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(error_of_reply(reply), "");
  EXPECT_EQ(*text(*reply, "Request"), "Unpair");

  // The daemon's old pairing is still in hand, so a session refused with InvalidHostID shows that
  // the phone is the side that forgot.
  auto client = run(LockdownClient::connect(provider()));
  ASSERT_TRUE(client.ok());
  auto session = run(client->start_session(*pairing));
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(kind_of(session.error()), OstrelError::InvalidHostID);
}

// StopSession ends TLS and the same connection goes on in plain text. The
// client side here is asio's TLS stream, which can hand its socket back.
TEST_F(SimulatedPhoneTest, StopSessionReturnsToPlainText) {
  auto pairing = run(provider().load_pairing_file());
  ASSERT_TRUE(pairing.ok());
  using Local = asio::local::stream_protocol;
  // Plays the client by hand on one socket: the daemon's Connect, a plain StartSession, TLS,
  // StopSession, then plain text again. Where a checked step goes wrong it returns a short text,
  // which then shows up in the final comparison and names the step.
  auto talk = [&]() -> vz::Task<std::string> {
    Local::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(Local::endpoint(h_.socket_path), asio::use_awaitable);
    // Connect to lockdown through the daemon.
    vz::PlistDict connect;
    connect.set("MessageType", "Connect");
    connect.set("DeviceID", static_cast<int64_t>(kDeviceId));
    // The daemon takes the port with its two bytes swapped: lockdown's 62078 is 0xF27E, and 0x7EF2
    // is 32498.
    connect.set("PortNumber", int64_t{32498});
    std::string body = vz::plist_to_xml(vz::Plist(connect)).value();
    std::string head(16, '\0');
    // The header is four 32-bit words: the length of the whole packet with these 16 bytes counted,
    // the version 1, the type 8 for a plist, and a tag. A body of 300 bytes gives a length of 316.
    uint32_t words[4] = {static_cast<uint32_t>(16 + body.size()), 1, 8, 0};
    std::memcpy(head.data(), words, 16);
    co_await asio::async_write(s, asio::buffer(head + body), asio::use_awaitable);
    char mux_head[16];
    co_await asio::async_read(s, asio::buffer(mux_head), asio::use_awaitable);
    uint32_t len = 0;
    std::memcpy(&len, mux_head, 4);
    // The length counts the header that was already read, hence the 16 taken off. The body has to
    // be read even though it is not looked at: bytes left behind would be taken for the start of
    // lockdown's first reply.
    std::string mux_body(len - 16, '\0');
    co_await asio::async_read(s, asio::buffer(mux_body), asio::use_awaitable);

    auto frame = [](const vz::PlistDict& d) { return fp::frame_message(vz::Plist(d), false); };
    // Takes the stream as auto so that one reader serves the plain socket, the TLS stream and the
    // plain socket taken back. A frame is a 4-byte big-endian length and then that many bytes.
    auto read_frame = [](auto& stream) -> vz::Task<vz::PlistDict> {
      unsigned char n[4];
      co_await asio::async_read(stream, asio::buffer(n), asio::use_awaitable);
      // The bytes are widened before shifting, since an unsigned char shifted as an int would
      // overflow for a top byte of 128 or more. The bytes 0, 0, 1, 44 give 256 + 44 = 300.
      std::string b((size_t(n[0]) << 24) | (size_t(n[1]) << 16) | (size_t(n[2]) << 8) | n[3], '\0');
      co_await asio::async_read(stream, asio::buffer(b), asio::use_awaitable);
      co_return *vz::parse_plist(b)->as_dict();
    };
    vz::PlistDict start = request("StartSession");
    start.set("HostID", pairing->host_id);
    start.set("SystemBUID", pairing->system_buid);
    co_await asio::async_write(s, asio::buffer(frame(start)), asio::use_awaitable);
    vz::PlistDict started = co_await read_frame(s);
    if (started.find("EnableSessionSSL") == nullptr) co_return "no session";

    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // The pairing holds this certificate as DER and the private key as PEM, hence the two
    // different format arguments below.
    std::string cert = pairing->host_certificate;
    ctx.use_certificate(asio::buffer(cert), asio::ssl::context::asn1);
    ctx.use_private_key(asio::buffer(pairing->host_private_key), asio::ssl::context::pem);
    ctx.set_verify_mode(asio::ssl::verify_none);
    // The TLS stream takes the socket over, so s must not be used from here until the socket is
    // moved back out.
    asio::ssl::stream<Local::socket> tls(std::move(s), ctx);
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await asio::async_write(tls, asio::buffer(frame(request("GetValue"))), asio::use_awaitable);
    vz::PlistDict value = co_await read_frame(tls);
    if (!value.find("Value")) co_return "no value over TLS";
    co_await asio::async_write(tls, asio::buffer(frame(request("StopSession"))), asio::use_awaitable);
    // The reply to StopSession still comes over TLS. It has to be read before the shutdown, so
    // that the TLS layer holds no more of the phone's data when plain text starts again.
    vz::PlistDict stopped = co_await read_frame(tls);
    if (!text(stopped, "Request") || *text(stopped, "Request") != "StopSession") co_return "no StopSession reply";
    auto [ec] = co_await tls.async_shutdown(kTuple);
    // A peer that ends TLS without its closing message shows up as stream_truncated, which counts
    // as an ended session here. Other errors fail the test with their text.
    if (ec && ec != asio::ssl::error::stream_truncated) co_return "shutdown: " + ec.message();
    // Moving the inner socket out keeps the connection open without TLS. A reply to the next plain
    // request proves that the phone went back to plain text as well.
    Local::socket plain = std::move(tls.next_layer());
    co_await asio::async_write(plain, asio::buffer(frame(request("QueryType"))), asio::use_awaitable);
    vz::PlistDict type = co_await read_frame(plain);
    co_return text(type, "Type") ? *text(type, "Type") : "no type";
  };
  EXPECT_EQ(run(talk()), "com.apple.mobile.lockdown");
}

// A pair record without DevicePublicKey is taken; the reply names the request.
TEST_F(SimulatedPhoneTest, PairWithoutDevicePublicKey) {
  // The fixture's phone already knows a computer, so it forgets its hosts first, and the host
  // found at the end must come from this Pair request.
  h_.phone->forget_hosts();
  fp::Key device_key = fp::share(h_.phone->device_key());
  fp::HostPairing host = fp::make_host_pairing(device_key.get(), "0F0F0F0F-1111-4222-8333-444444444444", h_.mux->buid());
  vz::PlistDict record;
  record.set("DeviceCertificate", vz::Plist::data(fp::cert_pem(host.device_certificate.get())));
  record.set("HostCertificate", vz::Plist::data(fp::cert_pem(host.host_certificate.get())));
  record.set("HostID", host.host_id);
  // The host certificate is also sent as the root, so this record has a single identity. The next
  // test covers a root of its own.
  record.set("RootCertificate", vz::Plist::data(fp::cert_pem(host.host_certificate.get())));
  record.set("SystemBUID", host.system_buid);
  vz::PlistDict pair = request("Pair");
  pair.set("PairRecord", record);
  pair.set("ProtocolVersion", "2");
  auto reply = ask_plain(pair);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(error_of_reply(reply), "") << dialog_->last_refusal();
  EXPECT_EQ(*text(*reply, "Request"), "Pair");
  // A successful Pair also hands out an escrow bag, and the phone must list the host from then on.
  EXPECT_TRUE(reply->find("EscrowBag")->as_data());
  EXPECT_NE(h_.phone->host(host.host_id), nullptr);

  // One that names another key is still refused.
  record.set("DevicePublicKey", vz::Plist::data(fp::rsa_public_key_pem(host.host_key.get())));
  // The changed record is set again under the same key, and the rest of the request stays as it
  // was. Only the public key differs, so the refusal can be put down to it.
  pair.set("PairRecord", record);
  EXPECT_EQ(error_of_reply(ask_plain(pair)), "InvalidPairRecord");
}

// A record whose root is its own CA: the phone takes the host certificate or
// the root as the client certificate, and nothing else.
TEST_F(SimulatedPhoneTest, SessionTakesTheHostOrTheRootCertificate) {
  fp::Key root_key = fp::generate_rsa_key();
  fp::Key host_key = fp::generate_rsa_key();
  fp::HostPairing host;
  host.host_id = "22222222-3333-4444-8555-666666666666";
  host.system_buid = h_.mux->buid();
  // The second key is the signer's: the root signs itself, then signs the certificate for the host
  // key and the one for the phone's own key.
  host.root_certificate = fp::make_certificate(root_key.get(), root_key.get(), "");
  host.host_certificate = fp::make_certificate(host_key.get(), root_key.get(), "");
  host.device_certificate = fp::make_certificate(h_.phone->device_key(), root_key.get(), "Device");
  host.host_key = fp::share(host_key.get());
  // The DER copies are taken before the pairing is moved into the phone, because host is no longer
  // usable after that.
  const std::string root_der = fp::cert_der(host.root_certificate.get());
  const std::string host_der = fp::cert_der(host.host_certificate.get());
  const std::string device_der = fp::cert_der(host.device_certificate.get());
  h_.phone->trust(std::move(host));

  // The daemon's saved pairing supplies the fields that the cases do not replace, and also serves
  // as the identity of another computer in the third case.
  auto base = run(provider().load_pairing_file());
  ASSERT_TRUE(base.ok());
  struct Case {
    std::string certificate;
    std::string key;
    bool works;
  } cases[] = {
      {host_der, fp::key_pem_pkcs8(host_key.get()), true},
      {root_der, fp::key_pem_pkcs8(root_key.get()), true},
      {base->host_certificate, base->host_private_key, false},  // another computer's identity
  };
  for (const Case& c : cases) {
    // Each round starts from a new copy of base and names the trusted host id, so the certificate
    // and its key are what decides. The third case shows that a known host id does not help a
    // certificate the phone does not know.
    PairingFile p = *base;
    p.host_id = "22222222-3333-4444-8555-666666666666";
    p.root_certificate = root_der;
    p.device_certificate = device_der;
    p.host_certificate = c.certificate;
    p.host_private_key = c.key;
    p.root_private_key = c.key;
    auto client = run(LockdownClient::connect(provider()));
    ASSERT_TRUE(client.ok());
    auto session = run(client->start_session(p));
    // A started session is not yet proof of acceptance: the client's side of the handshake can
    // finish before the phone turns the certificate down. One GetValue over the session brings the
    // refusal out.
    if (session.ok()) {
      // The phone hangs up on a computer it does not know after the handshake.
      session = run([](LockdownClient& c) -> vz::Task<vz::Result<bool>> {
        VZ_CO_TRY(vz::Plist v, co_await c.get_value(std::string("DeviceName")));
        co_return v.as_string() != nullptr;
      }(*client));
    }
    EXPECT_EQ(session.ok(), c.works);
  }
}

// An .ipa in the staging folder: a zip with the app under Payload.
void write_ipa(const fs::path& path, const std::map<std::string, std::string>& files) {
  // The ASSERT macros return from the function they stand in, so a failure here leaves this helper
  // and not the calling test. They also need it to return void.
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : files) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it when the archive
    // is closed. The bytes must live until zip_close, and they do, as the loop binds references
    // into the caller's map.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Text XML this time, so a case can append a space to the file and change its digest while it
// still parses.
std::string info_plist(const std::string& id, const std::string& executable) {
  vz::PlistDict info;
  info.set("CFBundleIdentifier", id);
  info.set("CFBundleExecutable", executable);
  info.set("CFBundleVersion", "3");
  return vz::plist_to_xml(vz::Plist(info)).value();
}

// Sends one installation proxy command and gathers the replies up to the last, which either
// carries an Error or has the status Complete. Progress replies come first in the vector, so
// back() is the outcome.
vz::Task<vz::Result<std::vector<vz::PlistDict>>> command(DeviceConnection& c, vz::PlistDict req) {
  VZ_CO_TRY_STATUS(co_await c.send_plist(vz::Plist(std::move(req))));
  std::vector<vz::PlistDict> replies;
  for (;;) {
    VZ_CO_TRY(vz::PlistDict r, co_await c.read_plist_raw());
    replies.push_back(r);
    if (r.find("Error") || (text(r, "Status") && *text(r, "Status") == "Complete")) co_return replies;
  }
}

// Every file under `dir`, by its path under `prefix`.
std::map<std::string, std::string> files_under(const fs::path& dir, const std::string& prefix) {
  // The prefix is put straight before the relative path and so has to end in a slash:
  // Payload/Packed.app/ and Info.plist make the name that the zip entry gets.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[prefix + e.path().lexically_relative(dir).generic_string()] = read(e.path());
  return out;
}

TEST_F(SimulatedPhoneTest, InstallationProxyPackagesBrowseLookupAndUninstall) {
  const fakes::phone::AppSeal seal{.udid = h_.phone->info().udid};
  write(services_->afc_root() / "PublicStaging/Demo.app/Info.plist", info_plist("one.velto.folder", "Demo"));
  fakes::phone::seal_app_for_phone(services_->afc_root() / "PublicStaging/Demo.app", seal);
  write(local() / "Packed.app/Info.plist", info_plist("one.velto.packed", "Packed"));
  // Sealed before it is packed, because the package is made from the files as they are on disk at
  // that moment, the ones that sealing added included.
  fakes::phone::seal_app_for_phone(local() / "Packed.app", seal);
  write_ipa(services_->afc_root() / "PublicStaging/pack.ipa", files_under(local() / "Packed.app", "Payload/Packed.app/"));
  // A package with no app under Payload, to show that the install fails and does not report
  // success for nothing installed.
  write_ipa(services_->afc_root() / "PublicStaging/empty.ipa", {{"README", "no app"}});
  auto proxy = run(installation_proxy::InstallationProxyClient::connect(provider()));
  ASSERT_TRUE(proxy.ok());
  EXPECT_TRUE(run(proxy->install("PublicStaging/Demo.app", nullptr)).ok());
  EXPECT_TRUE(run(proxy->install("PublicStaging/pack.ipa", nullptr)).ok());
  auto bad = run(proxy->install("PublicStaging/empty.ipa", nullptr));
  ASSERT_FALSE(bad.ok());
  // The package is unpacked into the installed folder under its bundle id, just as an app folder
  // is. The Packed executable checked here was put there by sealing.
  EXPECT_TRUE(fs::is_regular_file(services_->installed_root() / "one.velto.packed/Packed.app/Packed"));

  // Lookup: every attribute, or those asked for; paths are the phone's.
  auto all = run(proxy->lookup(std::nullopt, std::vector<std::string>{"one.velto.packed"}));
  ASSERT_TRUE(all.ok());
  const vz::PlistDict& packed = *all->at("one.velto.packed").as_dict();
  EXPECT_EQ(*text(packed, "CFBundleExecutable"), "Packed");
  const std::string path = *text(packed, "Path");
  EXPECT_TRUE(path.starts_with("/private/var/containers/Bundle/Application/")) << path;
  EXPECT_TRUE(path.ends_with("/Packed.app")) << path;
  // The reported path must be one from a phone's file system. The temporary folder's name in it
  // would mean that the test machine's own path leaked into the reply.
  EXPECT_EQ(path.find(root_.string()), std::string::npos);

  // The raw commands reuse the client's own connection, which also shows that it goes on working
  // after installs, a failed install and a lookup.
  DeviceConnection& conn = proxy->connection();
  vz::PlistDict options;
  options.set("ApplicationType", "User");
  // Two attributes are asked for, so each app's dictionary must have two entries, where the full
  // lookup above also gave CFBundleExecutable.
  options.set("ReturnAttributes", vz::PlistArray{vz::Plist("CFBundleIdentifier"), vz::Plist("Path")});
  vz::PlistDict lookup;
  lookup.set("Command", "Lookup");
  lookup.set("ClientOptions", options);
  auto some = run(command(conn, lookup));
  ASSERT_TRUE(some.ok());
  const vz::Plist* result = some->back().find("LookupResult");
  ASSERT_TRUE(result && result->as_dict());
  // Both installed apps are listed, and the size 2 in the next check is a different count: the
  // attributes within one app.
  ASSERT_EQ(result->as_dict()->size(), 2u);
  EXPECT_EQ(result->get("one.velto.folder")->as_dict()->size(), 2u);

  vz::PlistDict browse;
  browse.set("Command", "Browse");
  browse.set("ClientOptions", options);
  auto listed = run(command(conn, browse));
  ASSERT_TRUE(listed.ok());
  // One reply with the list and one that ends the command. Two apps fit in a single list, so Total
  // and the length of CurrentList agree.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(*text(listed->front(), "Status"), "BrowsingApplications");
  EXPECT_EQ(listed->front().find("Total")->as_uint(), 2u);
  EXPECT_EQ(listed->front().find("CurrentList")->as_array()->size(), 2u);

  vz::PlistDict uninstall;
  uninstall.set("Command", "Uninstall");
  uninstall.set("ApplicationIdentifier", "one.velto.packed");
  auto removed = run(command(conn, uninstall));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*text(removed->back(), "Status"), "Complete");
  // The app must go from the disk and from the phone's list of apps, while the other app stays in
  // the list.
  EXPECT_FALSE(fs::exists(services_->installed_root() / "one.velto.packed"));
  EXPECT_EQ(services_->installed_apps().count("one.velto.packed"), 0u);
  EXPECT_EQ(services_->installed_apps().count("one.velto.folder"), 1u);
}

// An app whose Info.plist holds text XML cannot hold (U+0000, in a key or a
// value) is still reported by Lookup, whole, and the connection answers on.
TEST_F(SimulatedPhoneTest, LookupReportsAnInfoPlistXmlCannotHold) {
  // Built with a count, because a string made from a literal that starts with a zero byte would be
  // empty.
  const std::string nul(1, '\0');
  vz::PlistDict attributes;
  attributes.set("CFBundleIdentifier", "one.velto.nul");
  attributes.set("CFBundleVersion", "3");
  attributes.set("Note", "a" + nul + "b");
  // The literal is split after the escape because d is a hex digit: written together, it would be
  // read as part of the escape.
  attributes.set("Ke" + nul + "y", "c\x01" "d");
  services_->add_installed_app("one.velto.nul", attributes);
  auto proxy = run(installation_proxy::InstallationProxyClient::connect(provider()));
  ASSERT_TRUE(proxy.ok());
  // Asked twice on one connection: the second answer shows that the first reply left the
  // connection in step.
  for (int i = 0; i < 2; ++i) {
    auto found = run(proxy->lookup(std::nullopt, std::vector<std::string>{"one.velto.nul"}));
    ASSERT_TRUE(found.ok()) << debug_text(found.error());
    ASSERT_TRUE(found->contains("one.velto.nul"));
    EXPECT_EQ(found->at("one.velto.nul"), vz::Plist(attributes));
  }
}

// The added zero byte is part of the string and counts in its size, so it is sent to the phone
// with the path.
std::string with_nul(std::string_view path) { return std::string(path) + '\0'; }

// "key\0value\0" pairs of a Data reply.
std::map<std::string, std::string> pairs(const std::string& payload) {
  // For st_size, a zero byte, 11 and a zero byte, at is 0, k is 7 and v is 10. The key is 7 bytes
  // from 0, the value 10 - 7 - 1 = 2 bytes from 8, and the next pair starts at 11. The payload
  // must end every key and value with a zero byte, since the search for the next pair starts from
  // the last one found.
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < payload.size()) {
    size_t k = payload.find('\0', at);
    size_t v = payload.find('\0', k + 1);
    out[payload.substr(at, k - at)] = payload.substr(k + 1, v - k - 1);
    at = v + 1;
  }
  return out;
}

TEST_F(SimulatedPhoneTest, AfcFileOperations) {
  write(services_->afc_root() / "Downloads/a.txt", "hello world");
  auto afc = run(afc::AfcClient::connect(provider()));
  ASSERT_TRUE(afc.ok());
  using afc::AfcOpcode;
  // Gives 0 for success, the phone's AFC code for an AFC error, and 999 for any other failure, so
  // a broken connection cannot pass for an expected code.
  auto status = [&](const vz::Result<afc::AfcPacket>& r) -> uint64_t {
    if (r.ok()) return 0;
    auto code = afc::afc_error_of(r.error());
    return code ? static_cast<uint64_t>(*code) : 999;
  };

  // This path is sent without a closing zero byte and the folder's path below with one, as the
  // phone takes both forms.
  auto info = run(afc->request(AfcOpcode::GetFileInfo, "Downloads/a.txt"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(pairs(info->payload)["st_size"], "11");
  EXPECT_EQ(pairs(info->payload)["st_ifmt"], "S_IFREG");
  EXPECT_EQ(pairs(run(afc->request(AfcOpcode::GetFileInfo, with_nul("/Downloads")))->payload)["st_ifmt"], "S_IFDIR");
  auto dev = run(afc->request(AfcOpcode::GetDevInfo, ""));
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(pairs(dev->payload)["Model"], h_.phone->info().product_type);
  EXPECT_FALSE(pairs(dev->payload)["FSFreeBytes"].empty());

  // Missing paths are "object not found" everywhere.
  EXPECT_EQ(status(run(afc->request(AfcOpcode::GetFileInfo, "nope"))), 8u);
  EXPECT_EQ(status(run(afc->request(AfcOpcode::ReadDir, "nope"))), 8u);
  EXPECT_EQ(status(run(afc->request(AfcOpcode::RemovePath, "nope"))), 8u);
  // The length is given because the literal holds zero bytes: nope, 0, b, 0 make 7. The later
  // rename counts the same way, twice 15 characters and a zero byte, 32 in all.
  EXPECT_EQ(status(run(afc->request(AfcOpcode::RenamePath, std::string("nope\0b\0", 7)))), 8u);
  // FileOpen carries the mode as 8 little-endian bytes in front of the path. With mode 1 a file
  // that does not exist is reported and not created.
  EXPECT_EQ(status(run(afc->request(AfcOpcode::FileOpen, afc::le64(1) + "nope"))), 8u);

  // Open modes: r+ (2), a (5) and a+ (6) keep what is there.
  auto open = [&](uint64_t mode) { return run(afc->open("Downloads/a.txt", mode)); };
  {
    auto fd = open(2);
    ASSERT_TRUE(fd.ok());
    auto fh = afc::le64(fd->fd());
    ASSERT_TRUE(run(afc->request(AfcOpcode::Write, fh, "HE")).ok());
    // The write left the position at 2, so a read from there would give only the rest of the text.
    // Seeking to 0 from the start makes the read show the new HE and the old bytes after it.
    ASSERT_TRUE(run(afc->request(AfcOpcode::FileSeek, fh + afc::le64(0) + afc::le64(0))).ok());
    // Asks for 100 bytes of a file of 11 and gets the 11 that are there, not an error.
    auto data = run(afc->request(AfcOpcode::Read, fh + afc::le64(100)));
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->payload, "HEllo world");
    EXPECT_TRUE(run(fd->close()).ok());
  }
  // Each mode opens the file anew and writes one mark without seeking. Both marks must land at the
  // end, after what the r+ part left.
  for (uint64_t mode : {5, 6}) {
    auto fd = open(mode);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(run(afc->request(AfcOpcode::Write, afc::le64(fd->fd()), "!")).ok());
    EXPECT_TRUE(run(fd->close()).ok());
  }
  EXPECT_EQ(read(services_->afc_root() / "Downloads/a.txt"), "HEllo world!!");

  // Rename, with the phone's NUL-ended form.
  ASSERT_TRUE(run(afc->request(AfcOpcode::RenamePath, std::string("Downloads/a.txt\0Downloads/b.txt\0", 32))).ok());
  EXPECT_EQ(read(services_->afc_root() / "Downloads/b.txt"), "HEllo world!!");
  EXPECT_FALSE(fs::exists(services_->afc_root() / "Downloads/a.txt"));
}

// Every path stays inside the phone's own folder, with or without the NUL
// that ends a C string: ".." at the top is the top.
TEST_F(SimulatedPhoneTest, AfcPathsStayInsideThePhone) {
  write(services_->afc_root() / "kept.txt", "kept");
  // This file lies in the phone's folder, above the AFC root, which is where a path that climbed
  // out by one step would arrive.
  write(services_->folder() / "secret.txt", "outside AFC");
  auto afc = run(afc::AfcClient::connect(provider()));
  ASSERT_TRUE(afc.ok());
  // Four spellings of the top: absolute, absolute with a zero byte, relative with one, and a path
  // that climbs more levels than it goes down. The folder a in the last one does not exist.
  for (const std::string& up : {std::string("/.."), with_nul("/.."), with_nul(".."), std::string("a/../../..")}) {
    auto listed = run(afc->list_dir(up));
    ASSERT_TRUE(listed.ok()) << up;
    EXPECT_NE(std::find(listed->begin(), listed->end(), "kept.txt"), listed->end()) << up;
    EXPECT_EQ(std::find(listed->begin(), listed->end(), "secret.txt"), listed->end()) << up;
    // These paths resolve to the AFC root itself, and removing it must be refused; otherwise
    // kept.txt would be gone by the last check.
    EXPECT_FALSE(run(afc->remove_path_and_contents(up)).ok()) << up;
    // The cut at the zero byte comes first, because a name appended after it would lie behind the
    // end of the path. Where there is none, find gives npos and the whole string is kept.
    EXPECT_FALSE(run(afc->request(afc::AfcOpcode::GetFileInfo, up.substr(0, up.find('\0')) + "/secret.txt")).ok()) << up;
  }
  EXPECT_TRUE(fs::exists(services_->folder() / "secret.txt"));
  EXPECT_TRUE(fs::exists(services_->afc_root() / "kept.txt"));
}

// The daemon's Listen: Result 0, then Attached for each phone, then events.
TEST_F(SimulatedPhoneTest, MultiplexerListenStreamsEvents) {
  using Local = asio::local::stream_protocol;
  Local::socket s(h_.io);
  s.connect(Local::endpoint(h_.socket_path));
  auto send = [&](const vz::PlistDict& d) {
    std::string body = vz::plist_to_xml(vz::Plist(d)).value();
    uint32_t words[4] = {static_cast<uint32_t>(16 + body.size()), 1, 8, 3};
    std::string packet(reinterpret_cast<const char*>(words), 16);
    asio::write(s, asio::buffer(packet + body));
  };
  // Reads one packet, header and then body, without sending anything. Listen is sent once, and the
  // later events arrive on the same socket unasked.
  auto next = [&]() -> vz::Task<vz::PlistDict> {
    char head[16];
    co_await asio::async_read(s, asio::buffer(head), asio::use_awaitable);
    uint32_t len = 0;
    std::memcpy(&len, head, 4);
    std::string body(len - 16, '\0');
    co_await asio::async_read(s, asio::buffer(body), asio::use_awaitable);
    co_return *vz::parse_plist(body)->as_dict();
  };
  vz::PlistDict listen;
  listen.set("MessageType", "Listen");
  listen.set("ClientVersionString", "test");
  listen.set("ProgName", "test");
  send(listen);
  auto result = run(next());
  EXPECT_EQ(*text(result, "MessageType"), "Result");
  // The answer to Listen itself must come before the first Attached, so the order of these two
  // reads is part of the check.
  EXPECT_EQ(result.find("Number")->as_int(), 0);
  auto first = run(next());
  EXPECT_EQ(*text(first, "MessageType"), "Attached");
  EXPECT_EQ(*text(*first.find("Properties")->as_dict(), "SerialNumber"), h_.phone->info().udid);

  fp::PhoneInfo info;
  info.udid = "00008110-000000000000BEEF";
  auto other = fp::FakePhone::create(info);
  // The new phone gets device id 9, different from the fixture's, so the Attached and Detached
  // events below can be told apart by their DeviceID.
  h_.mux->attach({other, 9, "USB", std::nullopt});
  auto attached = run(next());
  EXPECT_EQ(*text(attached, "MessageType"), "Attached");
  EXPECT_EQ(attached.find("DeviceID")->as_int(), 9);
  h_.mux->detach(kDeviceId);
  auto detached = run(next());
  EXPECT_EQ(*text(detached, "MessageType"), "Detached");
  EXPECT_EQ(detached.find("DeviceID")->as_int(), kDeviceId);
}

// A phone reads what arrives, not what a length announces, and keeps only
// the latest requests in its log.
TEST_F(SimulatedPhoneTest, BoundedLikeAPhone) {
  auto conn = run(lockdown(provider()));
  ASSERT_TRUE(conn.ok());
  // Announces the 16 MiB cap plus one: the phone hangs up.
  ASSERT_TRUE(run(conn->write_raw(std::string("\x01\x00\x00\x01", 4))).ok());
  EXPECT_FALSE(run(conn->read_plist_raw()).ok());

  // The first connection was ended by the phone, so the log check needs a new one. That it opens
  // also shows that one bad length does not stop the phone.
  auto again = run(lockdown(provider()));
  ASSERT_TRUE(again.ok());
  // Each request waits for its reply before the next is sent. The loop goes ten past the limit, so
  // a log that did not drop old entries would end up longer than allowed.
  auto many = [](DeviceConnection& c) -> vz::Task<bool> {
    for (size_t i = 0; i < fp::FakePhone::kRequestLogLimit + 10; ++i) {
      if (!co_await c.send_plist(vz::Plist(request("QueryType")))) co_return false;
      if (!co_await c.read_plist_raw()) co_return false;
    }
    co_return true;
  };
  // Thousands of round trips: the bound is for a hang only.
  ASSERT_TRUE(run(many(*again), std::chrono::seconds(240)));
  EXPECT_LE(h_.phone->requests().size(), fp::FakePhone::kRequestLogLimit);
}

TEST_F(SimulatedPhoneTest, InstallChecksWhatAPhoneChecks) {
  // An app with a resource, an extension and a framework, sealed for this
  // phone, then changed the way each case says.
  const std::string udid = h_.phone->info().udid;
  // Writes the app's files first and seals last, because the seal covers what is there at that
  // time. The executables Case, Ext and Kit are not written here: sealing adds them, and the cases
  // below read and change them.
  auto make = [&](const std::string& name, const fakes::phone::AppSeal& seal) {
    fs::path app = services_->afc_root() / "PublicStaging" / (name + ".app");
    write(app / "Info.plist", info_plist("one.velto.case", "Case"));
    write(app / "res/data.txt", "data");
    write(app / "PlugIns/Ext.appex/Info.plist", info_plist("one.velto.case.ext", "Ext"));
    write(app / "Frameworks/Kit.framework/Info.plist", info_plist("one.velto.kit", "Kit"));
    fakes::phone::seal_app_for_phone(app, seal);
    return app;
  };
  const auto now = std::chrono::system_clock::now();
  constexpr const char* kNoSignature = "0xe800801c (No code signature found.)";
  constexpr const char* kSealBroken = "0xe8008017 (A signed resource has been added, modified, or deleted.)";
  constexpr const char* kNoProfile = "0xe8008015 (A valid provisioning profile for this executable was not found.)";
  constexpr const char* kBadSignature = "0xe8008014 (The executable contains an invalid signature.)";
  constexpr const char* kBadEntitlements = "0xe8008016 (The executable was signed with invalid entitlements.)";
  using CdHashes = fakes::phone::AppSeal::CdHashes;
  // Builds the dictionary with a single entitlement that most of the entitlement cases need.
  auto one = [](const char* key, vz::Plist value) {
    vz::PlistDict d;
    d.set(key, std::move(value));
    return d;
  };
  // One bit of the file's code changed, past its load commands.
  auto flip_code = [](const std::string& rel) {
    // Captures the path by value, since the parameter is gone when the case runs the change later.
    return [rel](const fs::path& app) {
      std::string bytes = read(app / rel);
      // Flipping one bit keeps the file's length, so load commands and the signature stay where
      // they were. The at() call throws if the file should be shorter than 3001 bytes.
      bytes.at(3000) ^= 1;
      write(app / rel, bytes);
    };
  };
  // One row is one app: built under its name, sealed with seal, altered by change, then installed.
  // The name also becomes the app's folder, which is why the expected texts repeat it in their
  // paths.
  struct Case {
    std::string name;
    fakes::phone::AppSeal seal;
    std::function<void(const fs::path& app)> change;
    std::string refused;  // empty: installed; else the end of the phone's description
  };
  auto nothing = [](const fs::path&) {};
  // A dictionary whose keys are not in sorted order (DER entitlements hold
  // them sorted) and an array of numbers, each granted as it is.
  vz::PlistDict unsorted, changed;
  unsorted.set("zone", "north");
  unsorted.set("alpha", vz::PlistArray{vz::Plist(3), vz::Plist("x")});
  // Copied before its one value is changed, so the two dictionaries have the same keys in the same
  // order and differ in the value of zone only.
  changed = unsorted;
  changed.set("zone", "south");
  const vz::PlistArray numbers{vz::Plist(1), vz::Plist(2)};
  // A row with an empty last field must install. The others must be refused with the given text,
  // and each alters one thing about a working app, so that the refusal can be traced to that one
  // check.
  const Case cases[] = {
      {"Sealed", {.udid = udid}, nothing, ""},
      {"AllDevices", {.udid = "another", .all_devices = true}, nothing, ""},
      {"Wildcard", {.udid = udid, .app_id = "one.velto.*"}, nothing, ""},
      {"Unsigned", {.udid = udid}, [](const fs::path& app) { write(app / "Case", "plain bytes"); },
       std::string("Unsigned.app/Case : ") + kNoSignature},
      {"UnsignedFramework", {.udid = udid},
       [](const fs::path& app) { write(app / "Frameworks/Kit.framework/Kit", std::string(5000, 'k')); },
       std::string("Framework.app/Frameworks/Kit.framework/Kit : ") + kNoSignature},
      {"Added", {.udid = udid}, [](const fs::path& app) { write(app / "res/alias.txt", "data"); },
       std::string("Added.app/Case : ") + kSealBroken},
      {"Changed", {.udid = udid}, [](const fs::path& app) { write(app / "res/data.txt", "other"); }, kSealBroken},
      {"Removed", {.udid = udid}, [](const fs::path& app) { fs::remove(app / "res/data.txt"); }, kSealBroken},
      {"ExtensionChanged", {.udid = udid},
       [](const fs::path& app) { write(app / "PlugIns/Ext.appex/new.txt", "n"); },
       std::string("ExtensionChanged.app/PlugIns/Ext.appex/Ext : ") + kSealBroken},
      {"SealChanged", {.udid = udid},
       [](const fs::path& app) { write(app / "_CodeSignature/CodeResources", read(app / "_CodeSignature/CodeResources") + " "); },
       kSealBroken},
      {"InfoChanged", {.udid = udid},
       [](const fs::path& app) { write(app / "Info.plist", info_plist("one.velto.case", "Case") + " "); }, kSealBroken},
      {"NoProfile", {.udid = udid, .profile = false}, nothing, kNoProfile},
      {"OtherPhone", {.udid = "00008110-0000000000000000"}, nothing, kNoProfile},
      {"Expired", {.udid = udid, .expires = now - std::chrono::hours(1)}, nothing, kNoProfile},
      {"OtherTeamApp", {.udid = udid, .app_id = "one.velto.other"}, nothing, kNoProfile},
      // The main app's exact identifier fits the main app only.
      {"ExtensionProfile", {.udid = udid, .app_id = "one.velto.case"}, nothing,
       std::string("ExtensionProfile.app/PlugIns/Ext.appex/Ext : ") + kNoProfile},
      // Code that no longer matches its code directory's page digests.
      {"CodeChanged", {.udid = udid}, flip_code("Case"), std::string("CodeChanged.app/Case : ") + kBadSignature},
      {"FrameworkCodeChanged", {.udid = udid}, flip_code("Frameworks/Kit.framework/Kit"),
       std::string("FrameworkCodeChanged.app/Frameworks/Kit.framework/Kit : ") + kBadSignature},
      {"ExtensionCodeChanged", {.udid = udid}, flip_code("PlugIns/Ext.appex/Ext"),
       std::string("ExtensionCodeChanged.app/PlugIns/Ext.appex/Ext : ") + kBadSignature},
      // Code directories rewritten to fit a changed Info.plist: their pages
      // still match, the CMS signature no longer does.
      {"DirectoryForged", {.udid = udid},
       [](const fs::path& app) {
         const std::string before = read(app / "Info.plist"), after = before + " ";
         std::string exe = read(app / "Case");
         // The executable holds the Info.plist digest in two code directories, one with SHA-1 and
         // one with SHA-256, so both have to be replaced. Old and new digests have the same
         // length, 20 or 32 bytes, so nothing else in the file moves.
         for (auto digest : {sha1_of, sha256_of}) {
           const size_t at = exe.find(digest(before));
           ASSERT_NE(at, std::string::npos);
           exe.replace(at, digest(before).size(), digest(after));
         }
         write(app / "Case", exe);
         write(app / "Info.plist", after);
       },
       std::string("DirectoryForged.app/Case : ") + kBadSignature},
      // An Info.plist slot left zero does not leave the Info.plist unsealed.
      {"InfoSlotZero", {.udid = udid, .info_slot = false},
       [](const fs::path& app) { write(app / "Info.plist", info_plist("one.velto.case", "Case") + " "); },
       std::string("InfoSlotZero.app/Case : ") + kSealBroken},
      // The CMS signature covers the primary code directory; the SHA-256 one
      // is covered only where the signature names its hash.
      {"CdHashesMissing", {.udid = udid, .cdhashes = CdHashes::Missing}, nothing,
       std::string("CdHashesMissing.app/Case : ") + kBadSignature},
      {"CdHashListWrong", {.udid = udid, .cdhashes = CdHashes::WrongList}, nothing,
       std::string("CdHashListWrong.app/Case : ") + kBadSignature},
      {"CdHashDigestsWrong", {.udid = udid, .cdhashes = CdHashes::WrongDigests}, nothing,
       std::string("CdHashDigestsWrong.app/Case : ") + kBadSignature},
      // Entitlements changed after signing, to what the profile would grant.
      {"EntitlementsEdited", {.udid = udid, .code_entitlements = one("get-task-allow", false)},
       [](const fs::path& app) {
         std::string exe = read(app / "Case");
         const size_t at = exe.find("<false/>");
         ASSERT_NE(at, std::string::npos);
         // Both texts are 8 bytes, the new one with a space at its end, so the entitlements keep
         // their length and the offsets around them still fit.
         exe.replace(at, 8, "<true/> ");
         write(app / "Case", exe);
       },
       std::string("EntitlementsEdited.app/Case : ") + kBadSignature},
      // The code's team and entitlements against its profile's.
      {"OtherTeamCode", {.udid = udid, .code_team = "OTHERTEAM1"}, nothing,
       std::string("OtherTeamCode.app/Case : ") + kNoProfile},
      {"TeamClaimed", {.udid = udid, .code_entitlements = one("com.apple.developer.team-identifier", "OTHERTEAM1")},
       nothing, std::string("TeamClaimed.app/Case : ") + kBadEntitlements},
      {"AppIdClaimed", {.udid = udid, .code_entitlements = one("application-identifier", "TEAM123456.one.velto.other")},
       nothing, std::string("AppIdClaimed.app/Case : ") + kBadEntitlements},
      {"WildcardAppIdClaimed",
       {.udid = udid, .app_id = "one.velto.*",
        .code_entitlements = one("application-identifier", "TEAM123456.one.other")},
       nothing, std::string("WildcardAppIdClaimed.app/Case : ") + kBadEntitlements},
      {"KeychainInTeam",
       {.udid = udid,
        .code_entitlements = one("keychain-access-groups", vz::PlistArray{"TEAM123456.one.velto.shared"})},
       nothing, ""},
      {"KeychainClaimed",
       {.udid = udid,
        .code_entitlements = one("keychain-access-groups", vz::PlistArray{"TEAM123456.shared", "OTHERTEAM1.shared"})},
       nothing, std::string("KeychainClaimed.app/Case : ") + kBadEntitlements},
      {"GroupListed",
       {.udid = udid,
        .profile_entitlements = one("com.apple.security.application-groups", vz::PlistArray{"group.one.velto.case"})},
       nothing, ""},
      {"GroupClaimed",
       {.udid = udid,
        .profile_entitlements = one("com.apple.security.application-groups", vz::PlistArray{"group.one.velto.case"}),
        .code_entitlements = one("com.apple.security.application-groups", vz::PlistArray{"group.one.velto.other"})},
       nothing, std::string("GroupClaimed.app/Case : ") + kBadEntitlements},
      {"GroupNotGranted",
       {.udid = udid,
        .code_entitlements = one("com.apple.security.application-groups", vz::PlistArray{"group.one.velto.case"})},
       nothing, std::string("GroupNotGranted.app/Case : ") + kBadEntitlements},
      {"DebugOffBoth", {.udid = udid, .profile_entitlements = one("get-task-allow", false)}, nothing, ""},
      {"DebugClaimed",
       {.udid = udid,
        .profile_entitlements = one("get-task-allow", false),
        .code_entitlements = one("get-task-allow", true)},
       nothing, std::string("DebugClaimed.app/Case : ") + kBadEntitlements},
      {"UngrantedClaimed", {.udid = udid, .code_entitlements = one("aps-environment", "development")}, nothing,
       std::string("UngrantedClaimed.app/Case : ") + kBadEntitlements},
      // The DER entitlements are held to the profile as the XML ones are.
      {"DerAsXml", {.udid = udid, .der_entitlements = vz::PlistDict{}}, nothing, ""},
      {"DerGranted",
       {.udid = udid,
        .profile_entitlements = one("com.apple.security.application-groups", vz::PlistArray{"group.one.velto.case"}),
        .der_entitlements = one("com.apple.security.application-groups", vz::PlistArray{"group.one.velto.case"})},
       nothing, ""},
      {"DerClaimed", {.udid = udid, .der_entitlements = one("aps-environment", "development")}, nothing,
       std::string("DerClaimed.app/Case : ") + kBadEntitlements},
      {"DerDebugClaimed",
       {.udid = udid,
        .profile_entitlements = one("get-task-allow", false),
        .der_entitlements = one("get-task-allow", true)},
       nothing, std::string("DerDebugClaimed.app/Case : ") + kBadEntitlements},
      {"DerGroupClaimed",
       {.udid = udid,
        .profile_entitlements = one("com.apple.security.application-groups", vz::PlistArray{"group.one.velto.case"}),
        .der_entitlements = one("com.apple.security.application-groups", vz::PlistArray{"group.one.velto.other"})},
       nothing, std::string("DerGroupClaimed.app/Case : ") + kBadEntitlements},
      // Values the profile grants are compared as values: a dictionary
      // whatever order its keys come in, an array of numbers item by item.
      {"UnsortedDictionary",
       {.udid = udid, .profile_entitlements = one("com.example.settings", unsorted),
        .der_entitlements = vz::PlistDict{}},
       nothing, ""},
      {"Numbers", {.udid = udid, .profile_entitlements = one("com.example.numbers", numbers),
                   .der_entitlements = vz::PlistDict{}},
       nothing, ""},
      {"DerDictionaryChanged",
       {.udid = udid, .profile_entitlements = one("com.example.settings", unsorted),
        .der_entitlements = one("com.example.settings", changed)},
       nothing, std::string("DerDictionaryChanged.app/Case : ") + kBadEntitlements},
      {"NumbersReordered",
       {.udid = udid, .profile_entitlements = one("com.example.numbers", numbers),
        .code_entitlements = one("com.example.numbers", vz::PlistArray{vz::Plist(2), vz::Plist(1)})},
       nothing, std::string("NumbersReordered.app/Case : ") + kBadEntitlements},
      {"NumbersClaimedNotGranted",
       {.udid = udid, .der_entitlements = one("com.example.numbers", numbers)},
       nothing, std::string("NumbersClaimedNotGranted.app/Case : ") + kBadEntitlements},
      // An expired profile edited to expire later, and the app sealed again
      // with it: the profile's signature no longer holds.
      {"ProfileEdited", {.udid = udid, .expires = now - std::chrono::hours(1)},
       [&udid](const fs::path& app) {
         std::string der = read(app / "embedded.mobileprovision");
         const size_t at = der.find("<date>");
         ASSERT_NE(at, std::string::npos);
         // The tag is 6 characters long and a four-digit year follows it, so 2030 would become
         // 2031. The length stays the same and the DER structure around the plist still parses.
         der.replace(at + 6, 4, std::to_string(std::stoi(der.substr(at + 6, 4)) + 1));
         write(app / "embedded.mobileprovision", der);
         // With profile set to false the sealing puts in no new profile, so the edited one stays
         // and is covered by the new seal. The refusal then comes from the profile and not from a
         // broken seal.
         fakes::phone::seal_app_for_phone(app, {.udid = udid, .profile = false});
       },
       std::string("ProfileEdited.app/Case : ") + kNoProfile},
      {"ProfileUntrusted", {.udid = udid, .trusted_profile = false}, nothing,
       std::string("ProfileUntrusted.app/Case : ") + kNoProfile},
      {"OtherCertificate", {.udid = udid, .listed_certificate = false}, nothing,
       std::string("OtherCertificate.app/Case : ") + kNoProfile},
  };
  auto proxy = run(installation_proxy::InstallationProxyClient::connect(provider()));
  ASSERT_TRUE(proxy.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This row expects a path that starts with Framework.app, so its folder is named differently
    // from the row. For the others the two names are the same.
    const std::string name = c.name == "UnsignedFramework" ? "Framework" : c.name;
    fs::path app = make(name, c.seal);
    c.change(app);
    // Every case uses the same bundle id. An app left by an earlier row that installed would
    // otherwise spoil the count of 0 expected after a refusal.
    services_->uninstall("one.velto.case");
    // The rows share one proxy connection, so a refusal must also leave it ready for the next
    // install.
    auto r = run(proxy->install("PublicStaging/" + name + ".app", nullptr));
    if (c.refused.empty()) {
      EXPECT_TRUE(r.ok()) << debug_text(r.error());
      EXPECT_EQ(services_->installed_apps().count("one.velto.case"), 1u);
      continue;
    }
    EXPECT_FALSE(r.ok()) << "installed";
    // The checks below read the error, which a successful result does not have. Going on to the
    // next row lets the other cases still report.
    if (r.ok()) continue;
    EXPECT_EQ(kind_of(r.error()), OstrelError::ApplicationVerificationFailed) << debug_text(r.error());
    const std::string text = debug_text(r.error());
    EXPECT_NE(text.find("Failed to verify code signature of"), std::string::npos) << text;
    // Searched for as a part of the text, so rows that give just the code and its description
    // leave open which file the phone names.
    EXPECT_NE(text.find(c.refused), std::string::npos) << text;
    EXPECT_EQ(services_->installed_apps().count("one.velto.case"), 0u);
  }
}

TEST_F(SimulatedPhoneTest, RequestLogsKeepBoundedMemory) {
  // Hundreds of large requests on one connection: each logged request keeps
  // only its first bytes, and the log as a whole keeps a bounded amount.
  auto conn = run(lockdown(provider()));
  ASSERT_TRUE(conn.ok());
  vz::PlistDict big = request("QueryType");
  // 300 requests of 128 KiB make 37.5 MiB, far more than a log of shortened requests should hold.
  big.set("Padding", vz::Plist::data(std::string(128 * 1024, 'p')));
  for (int i = 0; i < 300; ++i) {
    auto r = run(ask(*conn, big));
    ASSERT_TRUE(r.ok());
  }
  // Sent last, so that it is the newest entry when the log is compared at the end.
  auto small = run(ask(*conn, request("QueryType")));
  ASSERT_TRUE(small.ok());
  size_t held = 0;
  // Adds up the entries by the log's own measure. Each must keep to the limit for one request, and
  // the sum to the limit for the whole log.
  for (const vz::PlistDict& r : h_.phone->requests()) {
    const size_t bytes = fakes::phone::request_bytes(r);
    EXPECT_LE(bytes, fakes::phone::kLoggedRequestBytes);
    held += bytes;
  }
  EXPECT_LE(held, fakes::phone::kRequestLogBytes);
  // Guards against a log that stays small by throwing nearly everything away: over 100 of the 301
  // requests must still be there.
  EXPECT_GT(h_.phone->requests().size(), 100u) << "the newest requests stay";
  // A small request is kept whole, its fields in their order.
  EXPECT_EQ(h_.phone->requests().back(), request("QueryType"));
}

// Requests of many small values weigh what they hold: a log of lockdown
// requests and multiplexer messages that each carry 150,000 booleans keeps a
// bounded amount, by the log's own accounting of values and bytes.
TEST_F(SimulatedPhoneTest, RequestLogsBoundHugeArrays) {
  vz::PlistDict big = request("QueryType");
  big.set("Flags", vz::PlistArray(150'000, vz::Plist(true)));
  // Tests the measure before relying on it: if it counted only text and data bytes, 150,000
  // booleans would weigh almost nothing and the bounds below would mean little.
  EXPECT_GE(fp::request_bytes(big), 150'000 * fp::kLoggedNodeBytes) << "every value counts";

  // Sums a log and checks each entry on the way. The second argument picks the dictionary out of
  // an entry, since the phone logs plain dictionaries and the multiplexer logs structs with a
  // body.
  auto held_in = [](const auto& log, auto body_of) {
    size_t held = 0;
    for (const auto& entry : log) {
      const size_t bytes = fp::request_bytes(body_of(entry));
      EXPECT_LE(bytes, fp::kLoggedRequestBytes);
      held += bytes;
    }
    return held;
  };
  auto conn = run(lockdown(provider()));
  ASSERT_TRUE(conn.ok());
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(run(ask(*conn, big)).ok());
  const auto& phone_log = h_.phone->requests();
  // Stops the test here if the log is empty, because back() on it would be undefined.
  ASSERT_FALSE(phone_log.empty());
  const vz::Plist* flags = phone_log.back().find("Flags");
  ASSERT_TRUE(flags && flags->as_array());
  EXPECT_GT(flags->as_array()->size(), 0u) << "the first items stay";
  // The array must be cut, not kept whole and not dropped: some items remain, but fewer than were
  // sent. The Request name next to it survives the cut.
  EXPECT_LT(flags->as_array()->size(), 150'000u);
  EXPECT_EQ(*text(phone_log.back(), "Request"), "QueryType");
  // The return type is spelled out because a lambda would otherwise return a copy of each logged
  // dictionary.
  EXPECT_LE(held_in(phone_log, [](const vz::PlistDict& r) -> const vz::PlistDict& { return r; }),
            kRequests * fp::kLoggedRequestBytes);

  using Local = asio::local::stream_protocol;
  Local::socket s(h_.io);
  s.connect(Local::endpoint(h_.socket_path));
  vz::PlistDict list = big;
  // The daemon's message keeps the 150,000 flags next to its MessageType, so it is a valid request
  // that is also very large.
  list.set("MessageType", "ListDevices");
  const std::string body = vz::plist_to_xml(vz::Plist(list)).value();
  // Sends the packet and reads one full reply, so the connection is in step for the next tag.
  // Errors come back as codes, which turn into false and fail the calling ASSERT.
  auto exchange = [&](uint32_t tag) -> vz::Task<bool> {
    uint32_t words[4] = {static_cast<uint32_t>(16 + body.size()), 1, 8, tag};
    const std::string packet = std::string(reinterpret_cast<const char*>(words), 16) + body;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(packet), kTuple);
    if (wec) co_return false;
    char head[16];
    auto [hec, hn] = co_await asio::async_read(s, asio::buffer(head), kTuple);
    if (hec) co_return false;
    uint32_t len = 0;
    std::memcpy(&len, head, 4);
    std::string reply(len - 16, '\0');
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(reply), kTuple);
    co_return !rec;
  };
  for (uint32_t tag = 1; tag <= 4; ++tag) ASSERT_TRUE(run(exchange(tag)));
  const auto& mux_log = h_.mux->requests();
  // At least, not exactly, four: the lockdown connection above went through the same multiplexer
  // and may have left entries of its own.
  ASSERT_GE(mux_log.size(), 4u);
  EXPECT_LE(held_in(mux_log, [](const fp::MuxRequest& r) -> const vz::PlistDict& { return r.body; }),
            mux_log.size() * fp::kLoggedRequestBytes);
  // The multiplexer keeps the raw text beside the parsed body, so the raw copy needs its own check
  // against the limit.
  for (const fp::MuxRequest& r : mux_log) EXPECT_LE(r.raw_body.size(), fp::kLoggedRequestBytes);
}

// The stand-alone server as its own process, its output on a pipe.
class ServerProcess {
 public:
  // Ends the child even when a failed ASSERT leaves a test early, so no server is left running.
  ~ServerProcess() { stop(); }
  // Starts the server with both of its output streams on one pipe and leaves the reading end in
  // out_fd_. It is meant for one start per object. The arguments are taken by value because the
  // argv array needs writable pointers into them.
  bool start(std::vector<std::string> args) {
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the child; the copies made by dup2 on 1
    // and 2 do not carry the flag. A stray writing end in some child would keep the output from
    // ever ending for the reader.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // The program path goes in first. Inserting after the pointers were taken could move the
    // strings and leave argv pointing at old memory.
    args.insert(args.begin(), VZ_FAKE_PHONE_SERVER);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's writing end has just been closed, so the pipe reports its end once the child's
    // own copies are gone. That end is what exit_status waits for.
    out_fd_ = fds[0];
    // After a failed spawn the pid is not defined. Setting it back to -1 keeps stop and signal
    // from reaching a process that is not ours.
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  // Reads its output until it holds `text`; false when it ends first. The
  // bound is for a hang.
  bool wait_for(const std::string& text) {
    // The search covers everything read so far, so text that arrived together with an earlier line
    // is found without waiting. Each call gets the full time limit anew.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (output_.find(text) == std::string::npos)
      if (!read_some(until)) return false;
    return true;
  }
  // Its exit status, once it has ended by itself (-1: it did not).
  int exit_status() {
    const auto until = std::chrono::steady_clock::now() + kBound;
    // Reads until the output ends, which also keeps the child from blocking on a full pipe while
    // it is about to exit.
    while (read_some(until)) {
    }
    int status = -1;
    // waitpid is reached only after the output has ended, so a server that keeps running gives -1
    // after the time limit and does not block here. The value is the raw wait status, to be taken
    // apart with WIFEXITED and WEXITSTATUS.
    if (!ended_ || pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    // The child has been collected and its pid may be given to another process, so stop must not
    // signal it any more.
    pid_ = -1;
    return status;
  }
  // Its exit status once it has ended on SIGTERM, its output read to the end.
  int terminate() {
    // The signal is sent before reading, so what the server prints on its way out is still
    // collected.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return exit_status();
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // May be called more than once: the pid and the descriptor are both set to -1 after use, and the
  // destructor then finds nothing to do. Waiting for the child before returning lets a caller
  // delete its folder next.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }
  const std::string& output() const { return output_; }

 private:
  static constexpr std::chrono::seconds kBound{60};
  // False when the output has ended or nothing came before `until`.
  bool read_some(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{out_fd_, POLLIN, 0};
    // A result of 0 is the timeout and a negative one an error, and both count as nothing read.
    // poll also reports a hang-up that was not asked for, so the end of the output wakes it too.
    if (out_fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // A read of 0 bytes is the end of the output. An error of -1 leaves ended_ false, so
    // exit_status can tell an ended child from one that merely fell silent.
    ended_ = n == 0;
    if (n <= 0) return false;
    output_.append(buf, size_t(n));
    return true;
  }

  // -1 stands for no child to signal or wait for: before start, after a failed start and once the
  // child has been collected.
  pid_t pid_ = -1;
  bool ended_ = false;
  int out_fd_ = -1;
  std::string output_;
};

// The stand-alone server takes the root to trust for profiles as its option,
// as a phone trusts Apple's published root: it installs an app whose profile
// is signed under that root, and none under another.
TEST(StandAlonePhoneServerTest, TrustsTheDeveloperRootItIsGiven) {
  const fs::path dir = fs::temp_directory_path() / ("vz-phone-server-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "phone");
  fp::Authority root;
  root.key = fp::generate_rsa_key();
  // Key and signer are the same, so this is a self-signed root, which the server is told to trust
  // by its PEM file.
  root.cert = fp::make_certificate(root.key.get(), root.key.get(), "Test Published Root");
  write(dir / "root.pem", fp::cert_pem(root.cert.get()));
  write(dir / "bad.pem", "no certificate here\n");
  const std::string udid = "00008110-0000000000000A01";
  write(dir / "phones.json", R"({"phones": [{"udid": ")" + udid + R"(", "paired": true, "folder": ")" +
                                 (dir / "phone").string() + R"("}]})");
  const std::string socket = (dir / "mux.sock").string();
  {
    // In a block of its own so that this server is gone before the next one starts on the same
    // socket path.
    ServerProcess refused;
    ASSERT_TRUE(refused.start({"--socket", socket, "--phones", (dir / "phones.json").string(), "--developer-root",
                               (dir / "bad.pem").string()}));
    const int status = refused.exit_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << refused.output();
    EXPECT_NE(refused.output().find("holds no PEM certificate"), std::string::npos) << refused.output();
  }

  ServerProcess server;
  ASSERT_TRUE(server.start({"--socket", socket, "--phones", (dir / "phones.json").string(), "--developer-root",
                            (dir / "root.pem").string()}));
  // The process is running as soon as start returns, but its socket may not exist yet. Waiting for
  // this line keeps the connections below from coming too early.
  ASSERT_TRUE(server.wait_for("multiplexer on " + socket)) << server.output();
  const fs::path staging = dir / "phone/afc/PublicStaging";
  // The apps are put straight into the phone's staging folder while the server runs, so no upload
  // is needed before the install.
  write(staging / "Rooted.app/Info.plist", info_plist("one.velto.rooted", "Rooted"));
  // The profile is signed under the root given to the server. The other app is sealed for the same
  // phone without that setting, so the root is the one thing that should decide.
  fp::seal_app_for_phone(staging / "Rooted.app", {.udid = udid, .profile_root = &root});
  write(staging / "Other.app/Info.plist", info_plist("one.velto.other", "Other"));
  fp::seal_app_for_phone(staging / "Other.app", {.udid = udid});

  asio::io_context io;
  // The server numbers its phones from 1, so the single phone here has device id 1.
  const UsbmuxdProvider provider(MuxAddress::unix_socket(socket), 1, udid, 1, "velto-companion");
  auto install = [&](const std::string& path) -> vz::Status {
    auto proxy = run_on(io, installation_proxy::InstallationProxyClient::connect(provider));
    if (!proxy.ok()) return std::move(proxy).error();
    return run_on(io, proxy->install(path, nullptr));
  };
  auto rooted = install("PublicStaging/Rooted.app");
  EXPECT_TRUE(rooted.ok()) << debug_text(rooted.error());
  EXPECT_TRUE(fs::is_regular_file(dir / "phone/installed/one.velto.rooted/Rooted.app/Info.plist"));
  auto other = install("PublicStaging/Other.app");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(kind_of(other.error()), OstrelError::ApplicationVerificationFailed);
  // The text must name the second app's executable and the profile error, so a failure for some
  // other reason does not pass.
  EXPECT_NE(debug_text(other.error()).find("Other.app/Other : 0xe8008015"), std::string::npos)
      << debug_text(other.error());
  EXPECT_FALSE(fs::exists(dir / "phone/installed/one.velto.other"));

  server.stop();
  fs::remove_all(dir, ec);
}

// A new folder for the stand-alone server, with the phones.json of one
// paired phone.
fs::path server_folder(const std::string& name, const std::string& udid) {
  // The process id keeps test runs at the same time apart, and the name keeps the tests of one run
  // apart. A folder left by an earlier process with the same id is cleared first; the callers
  // delete it when they are done.
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "phone");
  write(dir / "phones.json", R"({"phones": [{"udid": ")" + udid + R"(", "paired": true, "folder": ")" +
                                 (dir / "phone").string() + R"("}]})");
  return dir;
}

// The longest churn the server takes is counted whole: no phone moves
// while it runs.
TEST(StandAlonePhoneServerTest, TakesTheLongestChurnItCanCount) {
  const fs::path dir = server_folder("vz-phone-server-churn", "00008110-0000000000000A03");
  const std::string socket = (dir / "mux.sock").string();
  {
    ServerProcess server;
    // The value is in milliseconds: the largest signed 64-bit count of nanoseconds,
    // 9223372036854775807, divided by 1,000,000 and rounded down. One more would no longer fit,
    // and the next test expects that value to be refused.
    ASSERT_TRUE(server.start({"--socket", socket, "--phones", (dir / "phones.json").string(), "--churn",
                              "9223372036854", "--seed", "7"}));
    ASSERT_TRUE(server.wait_for("multiplexer on " + socket)) << server.output();
    const int status = server.terminate();
    // The server has to handle SIGTERM and exit with 0; a process killed by the signal would not
    // count as exited.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << server.output();
    // The line break in front of the 0 matters: without it, 10 phone moves would match as well.
    EXPECT_NE(server.output().find("\n0 phone move(s)\n"), std::string::npos) << server.output();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// An option given last without its value, or with an empty one or one that
// is not the number it should be, is a mistake the server names, with its
// usage and status 2, rather than one it runs without or replaces.
TEST(StandAlonePhoneServerTest, RefusesAnOptionWithoutItsValue) {
  const fs::path dir = server_folder("vz-phone-server-args", "00008110-0000000000000A02");
  const std::string socket = (dir / "mux.sock").string(), phones = (dir / "phones.json").string();
  // Several rows sit just past a limit: 65536 is one more than the largest port and 4294967296 one
  // more than the largest 32-bit seed. Others, such as 7x and a 0 after a space, would pass a
  // lenient number parser that skips leading space or stops at the first odd character.
  const std::vector<std::string> cases[] = {
      {"--socket", socket, "--phones", phones, "--developer-root"},
      {"--socket", socket, "--phones", phones, "--churn", "10", "--seed"},
      {"--socket", socket, "--phones", phones, "--churn"},
      {"--phones", phones, "--socket"},
      {"--socket", socket, "--phones", phones, "--developer-root", ""},
      {"--socket", "", "--phones", phones, "--port", "0"},
      {"--socket", socket, "--phones", phones, "--churn", "abc"},
      {"--socket", socket, "--phones", phones, "--churn", "-5"},
      // Past what the timer's nanoseconds can count.
      {"--socket", socket, "--phones", phones, "--churn", "9223372036855"},
      {"--socket", socket, "--phones", phones, "--churn", "9223372036854775807"},
      {"--socket", socket, "--phones", phones, "--churn", "10", "--seed", "abc"},
      {"--socket", socket, "--phones", phones, "--churn", "10", "--seed", "7x"},
      {"--socket", socket, "--phones", phones, "--churn", "10", "--seed", "4294967296"},
      {"--port", "abc", "--phones", phones},
      {"--port", "65536", "--phones", phones},
      {"--port", " 0", "--phones", phones},
      {"--socket", socket, "--port", "-1", "--phones", phones},
  };
  for (const auto& args : cases) {
    std::string given;
    // The quotes make an empty argument or a leading space visible in the trace.
    for (const std::string& a : args) given += " '" + a + "'";
    SCOPED_TRACE(given);
    ServerProcess server;
    ASSERT_TRUE(server.start(args));
    // A server that wrongly starts to serve does not end by itself. It gives -1 after the time
    // limit, which fails the check below, and the destructor then ends it.
    const int status = server.exit_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << ": " << server.output();
    EXPECT_NE(server.output().find("usage: vz_fake_phone_server"), std::string::npos) << server.output();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The udids the multiplexer at `socket` lists, in order.
vz::Task<vz::Result<std::vector<std::string>>> listed_udids(std::string socket) {
  VZ_CO_TRY(auto conn, co_await MuxAddress::unix_socket(socket).connect(1));
  VZ_CO_TRY(auto devices, co_await conn.list_devices());
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.udid);
  // Sorted so that the comparison does not depend on the order in which the daemon lists its
  // phones.
  std::sort(out.begin(), out.end());
  co_return out;
}

// A lockdown connection straight to `at` (nothing when none is taken there).
vz::Task<std::optional<DeviceConnection>> lockdown_at(asio::ip::address at) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  // Goes to lockdown's port at the address itself, past the multiplexer. The error comes back as a
  // code, so a refused connection becomes an empty result that a test can expect.
  auto [ec] = co_await s.async_connect(asio::ip::tcp::endpoint(at, 62078), kTuple);
  if (ec) co_return std::nullopt;
  co_return DeviceConnection(PlainSocket(std::move(s)), "velto-companion");
}

// Takes the provider by value, so the coroutine has its own copy while it runs. It opens its own
// proxy connection for the single lookup.
vz::Task<vz::Result<installation_proxy::LookupResult>> lookup_on(UsbmuxdProvider provider) {
  VZ_CO_TRY(auto proxy, co_await installation_proxy::InstallationProxyClient::connect(provider));
  co_return co_await proxy.lookup(std::string("User"), std::nullopt);
}

// The stand-alone server's stages, moved on by SIGUSR1: a phone that comes
// at stage 1 is listed, answers GetValue(DeviceName) and Lookup with its
// files' lists as they are and everything else as a phone does, and a host
// that comes with it answers every lockdown request with its file's list;
// at stage 2 both go: the phone is no longer listed, its open connection
// ends, and nothing listens at the host's address.
TEST(StandAlonePhoneServerTest, StagesBringPeersThatAnswerWithFilesAndTakeThemAway) {
  // The two udids differ in their last digit, 4 before 5, so a sorted listing has the staying
  // phone first.
  const std::string stays = "00008110-0000000000000A04", comes = "00008110-0000000000000A05";
  const fs::path dir = server_folder("vz-phone-server-stages", stays);
  // Lists a phone would not send: a name that is a number, an app it does
  // not have; and a host's answer to anything.
  auto list = [](std::vector<std::pair<const char*, vz::Plist>> entries) {
    vz::PlistDict d;
    for (auto& [k, v] : entries) d.set(k, std::move(v));
    return d;
  };
  const vz::PlistDict name = list({{"Request", vz::Plist("GetValue")}, {"Value", vz::Plist(int64_t{7})}});
  const vz::PlistDict app = list({{"CFBundleIdentifier", vz::Plist("com.example.raw")}});
  const vz::PlistDict lookup = list(
      {{"LookupResult", vz::Plist(list({{"com.example.raw", vz::Plist(app)}}))}, {"Status", vz::Plist("Complete")}});
  const vz::PlistDict host = list({{"Request", vz::Plist("Anything")}, {"Value", vz::Plist("from the host")}});
  // One answer file is a binary plist and the other two are XML, so the server has to read both
  // forms.
  write(dir / "name.plist", vz::plist_to_binary(vz::Plist(name)));
  write(dir / "lookup.plist", vz::plist_to_xml(vz::Plist(lookup)).value());
  write(dir / "host.plist", vz::plist_to_xml(vz::Plist(host)).value());
  std::random_device rd;
  // Picks a random loopback address with its two middle parts from 1 to 250. Lockdown's port is
  // fixed, so two test runs at the same time would otherwise collide on the same address.
  const asio::ip::address host_at = asio::ip::address_v4(
      {127, static_cast<unsigned char>(1 + rd() % 250), static_cast<unsigned char>(1 + rd() % 250), 9});
  fs::create_directories(dir / "comes");
  // In the format string a doubled brace prints a single one. The from and until values bring the
  // second phone and the host in at stage 1 and take them away at stage 2; the first phone has
  // neither and stays throughout.
  write(dir / "phones.json",
        fmt::format(R"({{"phones": [{{"udid": "{}", "paired": true, "folder": "{}"}},
                        {{"udid": "{}", "paired": true, "folder": "{}", "from": 1, "until": 2,
                          "rawReplies": [{{"request": "GetValue", "key": "DeviceName", "file": "{}"}}],
                          "lookupReply": "{}"}}],
                      "hosts": [{{"address": "{}", "reply": "{}", "from": 1, "until": 2}}]}})",
                    stays, (dir / "phone").string(), comes, (dir / "comes").string(), (dir / "name.plist").string(),
                    (dir / "lookup.plist").string(), host_at.to_string(), (dir / "host.plist").string()));
  const std::string socket = (dir / "mux.sock").string();
  ServerProcess server;
  ASSERT_TRUE(server.start({"--socket", socket, "--phones", (dir / "phones.json").string()}));
  ASSERT_TRUE(server.wait_for("multiplexer on " + socket)) << server.output();

  asio::io_context io;
  using Udids = std::vector<std::string>;
  // A failed listing turns into a list with one odd name, so the comparison fails with readable
  // text instead of reading a value that is not there.
  auto listed = [&] { return run_on(io, listed_udids(socket)).value_or(Udids{"(no list)"}); };
  EXPECT_EQ(listed(), Udids{stays});
  // Before the first signal nothing may listen at the host's address. The same check at the end
  // would prove little without a connection that works in between.
  EXPECT_FALSE(run_on(io, lockdown_at(host_at)));

  server.signal(SIGUSR1);
  // The signal returns before the server has acted on it, so its printed line is awaited. The line
  // break at the end keeps stage 1 from matching a longer number.
  ASSERT_TRUE(server.wait_for("stage 1\n")) << server.output();
  EXPECT_EQ(listed(), (Udids{stays, comes}));
  // The phone that comes is the second one in the file and has device id 2.
  const UsbmuxdProvider phone(MuxAddress::unix_socket(socket), 2, comes, 2, "velto-companion");
  // Kept open until stage 2, where a request on it must fail because the phone has gone.
  auto held = run_on(io, lockdown(phone));
  ASSERT_TRUE(held.ok()) << debug_text(held.error());
  vz::PlistDict ask_name = request("GetValue");
  ask_name.set("Key", "DeviceName");
  auto got = run_on(io, ask(*held, ask_name));
  ASSERT_TRUE(got.ok()) << debug_text(got.error());
  // The whole reply must equal the file, not just its value: a number where a name belongs shows
  // that the server passes it on without correcting it.
  EXPECT_EQ(vz::Plist(*got), vz::Plist(name));
  vz::PlistDict ask_version = request("GetValue");
  ask_version.set("Key", "ProductVersion");
  got = run_on(io, ask(*held, ask_version));
  ASSERT_TRUE(got.ok()) << debug_text(got.error());
  ASSERT_TRUE(got->find("Value"));
  // A key without a raw reply gets the phone's usual answer, on the same connection that has just
  // given the file's.
  EXPECT_EQ(*got->find("Value"), vz::Plist("17.4"));
  auto apps = run_on(io, lookup_on(phone));
  ASSERT_TRUE(apps.ok()) << debug_text(apps.error());
  // The app in the file is the only one listed, though no app was installed on this phone.
  EXPECT_EQ(apps->size(), 1u);
  EXPECT_TRUE(apps->contains("com.example.raw"));
  // Two different requests get the same dictionary, whose Request field names neither of them, so
  // the host plainly does not look at what it is asked.
  for (const char* asked : {"QueryType", "StartSession"}) {
    SCOPED_TRACE(asked);
    auto at_host = run_on(io, lockdown_at(host_at));
    ASSERT_TRUE(at_host);
    auto answer = run_on(io, ask(*at_host, request(asked)));
    ASSERT_TRUE(answer.ok()) << debug_text(answer.error());
    EXPECT_EQ(vz::Plist(*answer), vz::Plist(host));
  }

  server.signal(SIGUSR1);
  ASSERT_TRUE(server.wait_for("stage 2\n")) << server.output();
  EXPECT_EQ(listed(), Udids{stays});
  // The same request worked at stage 1, so a failure now means that the connection was ended
  // together with the phone.
  EXPECT_FALSE(run_on(io, ask(*held, ask_version)).ok());
  EXPECT_FALSE(run_on(io, lockdown_at(host_at)));
  server.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ostrel_test
