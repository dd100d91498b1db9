/*
 * Builds simulated phones and bare hosts from a JSON text and moves them through numbered stages.
 * build_setup turns each item into a Staged record that holds the phone, its address, its mux
 * entry and its span of stages, then makes those of stage 0 present. next_stage counts the stage
 * up and switches the records whose span begins or ends there. Both go through set_present, which
 * alone listens, announces and attaches. Stages only go forward, so build_setup comes first and
 * next_stage once per step.
 */
#include "fakes/phone/setup.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "fakes/phone/phone_services.hpp"
#include "fakes/phone/trust_dialog.hpp"
#include "vz/fs.hpp"
#include "vz/json.hpp"
#include "vz/uuid.hpp"

namespace fakes::phone {

namespace {

// Reads each file once, however many phones answer with it.
class Bodies {
 public:
  vz::Result<std::shared_ptr<const std::string>> get(const std::string& path) {
    // The path as written is the key, so two spellings of one file are read twice. Callers share
    // one immutable text through the pointer.
    if (auto it = read_.find(path); it != read_.end()) return it->second;
    auto bytes = vz::read_file(path);
    if (!bytes) return vz::Error(SetupError::BadPhone, "cannot read " + path, bytes.error());
    auto body = std::make_shared<const std::string>(std::move(*bytes));
    read_.emplace(path, body);
    return body;
  }

 private:
  std::map<std::string, std::shared_ptr<const std::string>> read_;
};

// A missing key gives the fallback, but a key of the wrong kind, such as -1 or "2", is an error
// and not the fallback.
vz::Result<unsigned> stage_of(const vz::Json& item, const char* key, unsigned fallback) {
  if (!item.contains(key)) return fallback;
  if (!item[key].is_number_unsigned())
    return vz::Error(SetupError::BadPhone, std::string("\"") + key + "\" must be a stage number");
  return item[key].get<unsigned>();
}

vz::Status read_stages(const vz::Json& item, Staged& s) {
  VZ_TRY(s.from, stage_of(item, "from", 0));
  // The end is exclusive, so "until" equal to "from" would leave no stage at all and is refused.
  // Without "until" the item stays for good.
  if (item.contains("until")) {
    VZ_TRY(unsigned until, stage_of(item, "until", 0));
    if (until <= s.from) return vz::Error(SetupError::BadPhone, "\"until\" must come after \"from\"");
    s.until = until;
  }
  return vz::ok();
}

// The error_code overload keeps a malformed address from throwing; `what` names the item in the
// message.
vz::Result<asio::ip::address> address_of(const vz::Json& item, const char* what) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(
      item.contains("address") && item["address"].is_string() ? item["address"].get<std::string>() : "", ec);
  if (ec) return vz::Error(SetupError::BadPhone, std::string(what) + " needs an \"address\"");
  return addr;
}

// Plugs in, listens and announces, or the reverse.
vz::Status set_present(Staged& s, FakeMux& mux, asio::any_io_executor ex, bool present) {
  // Makes repeated calls harmless: next_stage calls this for every record at every stage, and one
  // that is already as wanted must not listen or attach twice.
  if (s.present == present) return vz::ok();
  s.present = present;
  if (!present) {
    if (s.entry) mux.detach(s.entry->device_id);
    if (s.announcer) s.announcer->stop();
    s.announcer.reset();
    s.phone->stop();
    s.phone->drop_connections();
    return vz::ok();
  }
  // A phone without an address, such as a USB one, skips listening and announcing and is only
  // attached to the mux.
  if (s.address && !s.phone->listen_tcp(ex, *s.address))
    return vz::Error(SetupError::Listen, "cannot listen on " + s.address->to_string() + ":62078");
  // The announcer takes an IPv4 address, and to_v4() throws for an IPv6 one, hence the is_v4()
  // test first.
  if (s.announce && s.address && s.address->is_v4()) {
    s.announcer = FakeAnnouncer::create(ex, s.phone->info(), s.address->to_v4());
    if (!s.announcer->start())
      return vz::Error(SetupError::Listen, "cannot announce on the link of " + s.address->to_string());
  }
  // Attaching comes last, so the listener is already up when the mux gets the entry. The record
  // keeps its entry because detaching needs the device_id.
  if (s.entry) mux.attach(*s.entry);
  return vz::ok();
}

// With "from" 1 and "until" 3 the item is there in stages 1 and 2 and gone in 3.
bool there_at(const Staged& s, unsigned stage) { return stage >= s.from && (!s.until || stage < *s.until); }

}  // namespace

// All items are read before set_present runs for the first one, so a bad item or unreadable file
// fails the build while no phone listens yet.
vz::Result<Setup> build_setup(asio::any_io_executor ex, std::string_view json_text, const std::string& trusted_root) {
  auto parsed = vz::parse_json(json_text);
  if (!parsed) return vz::Error(SetupError::BadJson, "phones file is not JSON", parsed.error());
  const vz::Json& root = parsed->value;
  if (!root.is_object() || !root.contains("phones") || !root["phones"].is_array())
    return vz::Error(SetupError::BadJson, "phones file needs a \"phones\" array");
  if (root.contains("hosts") && !root["hosts"].is_array())
    return vz::Error(SetupError::BadJson, "\"hosts\" must be an array");
  Setup setup;
  setup.mux = FakeMux::create(ex);
  // Must come before the loop over the phones, since the pair records of "paired" phones are made
  // with this value.
  if (root.contains("buid") && root["buid"].is_string()) setup.mux->buid() = root["buid"];
  Bodies bodies;
  uint32_t position = 0;
  for (const auto& p : root["phones"]) {
    // Counts from 1 and serves as the default device id: the third phone without a "deviceId" gets
    // 3, whatever ids the first two name.
    ++position;
    if (!p.is_object()) return vz::Error(SetupError::BadPhone, "a phone must be an object");
    // These two readers treat a value of the wrong type like a missing one: "locked": "yes" reads
    // as false, without an error.
    auto text = [&](const char* key, std::string fallback) {
      return p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : fallback;
    };
    auto flag = [&](const char* key, bool fallback = false) {
      return p.contains(key) && p[key].is_boolean() ? p[key].get<bool>() : fallback;
    };
    PhoneInfo info;
    info.udid = text("udid", "");
    if (info.udid.empty()) return vz::Error(SetupError::BadPhone, "a phone needs a \"udid\"");
    info.name = text("name", info.name);
    info.product_version = text("productVersion", info.product_version);
    info.product_type = text("productType", info.product_type);
    info.wifi_mac = text("wifiMac", info.wifi_mac);
    info.folder = text("folder", "");
    auto phone = FakePhone::create(info);
    phone->switches().locked = flag("locked");
    const int trust_after =
        p.contains("trustAfter") && p["trustAfter"].is_number_unsigned() ? p["trustAfter"].get<int>() : 0;
    auto services = add_standard_services(*phone, text("trust", "accepted"), trust_after, trusted_root);
    if (p.contains("rawReplies")) {
      if (!p["rawReplies"].is_array()) return vz::Error(SetupError::BadPhone, "\"rawReplies\" must be an array");
      for (const auto& r : p["rawReplies"]) {
        if (!r.is_object() || !r.contains("request") || !r["request"].is_string() || !r.contains("file") ||
            !r["file"].is_string() || (r.contains("key") && !r["key"].is_string()))
          return vz::Error(SetupError::BadPhone, "a raw reply needs a \"request\" and a \"file\"");
        VZ_TRY(auto body, bodies.get(r["file"].get<std::string>()));
        std::string key = r.contains("key") ? r["key"].get<std::string>() : "";
        // Keyed by request and key together, so one request can answer differently per key; a
        // later item with the same pair replaces the earlier one.
        phone->switches().raw_replies_to[{r["request"].get<std::string>(), key}] = std::move(body);
      }
    }
    if (p.contains("lookupReply")) {
      if (!p["lookupReply"].is_string() || !services)
        return vz::Error(SetupError::BadPhone, "a \"lookupReply\" is a file, for a phone with a folder");
      VZ_TRY(auto body, bodies.get(p["lookupReply"].get<std::string>()));
      services->set_lookup_reply(std::move(body));
    }

    Staged staged;
    staged.phone = phone;
    VZ_TRY_STATUS(read_stages(p, staged));
    MuxEntry entry;
    entry.phone = phone;
    entry.device_id = p.contains("deviceId") && p["deviceId"].is_number_unsigned()
                          ? p["deviceId"].get<uint32_t>()
                          : position;
    entry.connection_type = text("connection", "USB");
    // Only this connection type reads an "address"; with another one the phone never listens, even
    // if the item has an address.
    if (entry.connection_type == "Network") {
      VZ_TRY(staged.address, address_of(p, "a Network phone"));
      entry.network_address = sockaddr_bytes(*staged.address);
      staged.announce = flag("announce");
    }
    // An unlisted phone gets no entry, so the mux never learns of it, yet a Network one still
    // listens on its address.
    if (flag("listed", true)) staged.entry = std::move(entry);
    // Both sides must hold the same pairing: the phone gets the host id and BUID here, and the mux
    // stores the resulting record as XML under the phone's udid.
    if (flag("paired")) {
      std::string host_id = text("hostId", "");
      if (host_id.empty()) {
        host_id = vz::uuid_v4();
        // Only a generated id is put in upper case; a given "hostId" stays as written. The
        // unsigned char parameter matters, because toupper is undefined for negative values.
        std::transform(host_id.begin(), host_id.end(), host_id.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      }
      vz::PlistDict record = phone->pair_new_host(host_id, setup.mux->buid());
      setup.mux->pair_records()[info.udid] = vz::plist_to_xml(vz::Plist(std::move(record))).value();
    }
    setup.staged.push_back(std::move(staged));
    // Hosts are added to `staged` alone and after the phones, so phones[i] and staged[i] are the
    // same phone for every index of `phones`.
    setup.phones.push_back(std::move(phone));
  }
  size_t hosts = 0;
  for (const auto& h : root.value("hosts", vz::Json::array())) {
    if (!h.is_object() || !h.contains("reply") || !h["reply"].is_string())
      return vz::Error(SetupError::BadPhone, "a host needs a \"reply\" file");
    PhoneInfo info;
    // A host has no udid in the file, so it gets host-1, host-2 and so on by position. It has no
    // mux entry either and is known by its address alone.
    info.udid = "host-" + std::to_string(++hosts);
    Staged staged;
    staged.phone = FakePhone::create(info);
    VZ_TRY(staged.address, address_of(h, "a host"));
    VZ_TRY(auto body, bodies.get(h["reply"].get<std::string>()));
    staged.phone->switches().raw_replies = *body;
    VZ_TRY_STATUS(read_stages(h, staged));
    setup.staged.push_back(std::move(staged));
  }
  for (auto& s : setup.staged)
    if (there_at(s, 0)) VZ_TRY_STATUS(set_present(s, *setup.mux, ex, true));
  return setup;
}

vz::Status next_stage(Setup& setup, asio::any_io_executor ex) {
  // The stage moves on before anything is switched. The first failure ends the call, leaving the
  // records after it as they were.
  ++setup.stage;
  // What goes first, so that an address one leaves is free for one that comes.
  for (auto& s : setup.staged)
    if (!there_at(s, setup.stage)) VZ_TRY_STATUS(set_present(s, *setup.mux, ex, false));
  for (auto& s : setup.staged)
    if (there_at(s, setup.stage)) VZ_TRY_STATUS(set_present(s, *setup.mux, ex, true));
  return vz::ok();
}

}  // namespace fakes::phone
