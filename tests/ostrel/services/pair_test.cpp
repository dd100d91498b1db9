// Pairing through the simulated phone's Trust dialog, and the record it
// yields opening a TLS session.
#include "ostrel/services/misagent.hpp"
#include "ostrel/services/pair.hpp"
#include "ostrel/services/service_connect.hpp"
#include "services_fixture.hpp"

namespace ostrel_test {
namespace {

using namespace ostrel;
using fakes::phone::TrustAnswer;

constexpr const char* kNewHostId = "0C3D2B1A-9E8F-4A7B-8C6D-5E4F3A2B1C0D";
constexpr auto kRetry = std::chrono::milliseconds(20);

class PairTest : public ServicesTest {
 protected:
  vz::Result<PairingFile> pair() {
    return run([&]() -> vz::Task<vz::Result<PairingFile>> {
      VZ_CO_TRY(LockdownClient client, co_await LockdownClient::connect(provider()));
      co_return co_await services::lockdown::pair(client, kNewHostId, h_.mux->buid(), "Velto Zozevadir", kRetry);
    }());
  }
  std::vector<vz::PlistDict> pair_requests() const {
    std::vector<vz::PlistDict> out;
    for (const auto& r : h_.phone->requests()) {
      if (r.find("Request") && *r.find("Request")->as_string() == "Pair") out.push_back(r);
    }
    return out;
  }
};

TEST_F(PairTest, PendingThenAcceptedGivesARecordThatOpensASession) {
  dialog_->set(TrustAnswer::Accepted, 3);
  auto record = pair();
  ASSERT_TRUE(record.ok()) << debug_text(record.error());
  EXPECT_EQ(dialog_->last_refusal(), "");

  // The identical request went out four times, without private keys.
  auto requests = pair_requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_EQ(r, requests.front());
  const vz::Plist* sent = requests.front().find("PairRecord");
  EXPECT_EQ(sent->get("HostPrivateKey"), nullptr);
  EXPECT_EQ(sent->get("RootPrivateKey"), nullptr);
  EXPECT_EQ(*requests.front().find("HostName")->as_string(), "Velto Zozevadir");
  EXPECT_EQ(*requests.front().find("ProtocolVersion")->as_string(), "2");

  EXPECT_EQ(record->host_id, kNewHostId);
  EXPECT_EQ(record->system_buid, h_.mux->buid());
  EXPECT_EQ(record->wifi_mac_address, h_.phone->info().wifi_mac);
  EXPECT_EQ(record->host_private_key, record->root_private_key);
  EXPECT_EQ(record->host_certificate, record->root_certificate);
  ASSERT_TRUE(record->escrow_bag.has_value());
  EXPECT_EQ(record->escrow_bag->size(), 32u);
  EXPECT_EQ(record->udid, std::nullopt);

  // Kept by the multiplexer, the record opens a TLS session and a service.
  record->udid = h_.phone->info().udid;
  h_.mux->pair_records()[h_.phone->info().udid] = *record->serialize();
  services_->set_profiles({"p"});
  auto profiles = run([&]() -> vz::Task<vz::Result<std::vector<std::string>>> {
    VZ_CO_TRY(MisagentClient client, co_await MisagentClient::connect(provider()));
    co_return co_await client.copy_all();
  }());
  ASSERT_TRUE(profiles.ok()) << debug_text(profiles.error());
  EXPECT_EQ(profiles->size(), 1u);
}

TEST_F(PairTest, RefusalsEndAtOnce) {
  struct Case {
    TrustAnswer answer;
    bool locked;
    OstrelError kind;
  };
  const Case cases[] = {
      {TrustAnswer::Denied, false, OstrelError::UserDeniedPairing},
      {TrustAnswer::Accepted, true, OstrelError::PasswordProtected},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    dialog_->set(c.answer);
    h_.phone->switches().locked = c.locked;
    auto record = pair();
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(kind_of(record.error()), c.kind) << debug_text(record.error());
    EXPECT_EQ(pair_requests().size(), ++sent);
  }
}

TEST_F(PairTest, ReplyWithoutEscrowBagGivesARecordWithoutOne) {
  // No EscrowBag at all, and one that is not data.
  for (std::optional<vz::Plist> bag : {std::optional<vz::Plist>(), std::optional<vz::Plist>("not data")}) {
    vz::PlistDict reply;
    reply.set("Request", "Pair");
    if (bag) reply.set("EscrowBag", *bag);
    h_.phone->switches().reply_overrides["Pair"] = reply;
    auto record = pair();
    ASSERT_TRUE(record.ok()) << debug_text(record.error());
    EXPECT_EQ(record->escrow_bag, std::nullopt);
  }
}

TEST_F(PairTest, NoRequestWhenThePhoneKeyCannotBeRead) {
  h_.phone->domain("").set("DevicePublicKey", vz::Plist::data("not a key"));
  auto record = pair();
  ASSERT_FALSE(record.ok());
  EXPECT_TRUE(is(record.error(), OstrelError::PemParseFailed)) << debug_text(record.error());
  EXPECT_TRUE(pair_requests().empty());

  h_.phone->domain("").set("DevicePublicKey", "text, not data");
  record = pair();
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(detail_of(record.error())->text, "missing DevicePublicKey data in pair response");
}

TEST(PairRequest, KeysInOrderAndNoHostNameWhenAbsent) {
  services::lockdown::PairRequestInput in;
  in.label = "velto-companion";
  auto req = services::lockdown::pair_request(in);
  std::vector<std::string> keys;
  for (const auto& [k, v] : req) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Label", "Request", "PairRecord", "ProtocolVersion", "PairingOptions"}));
  std::vector<std::string> record_keys;
  for (const auto& [k, v] : *req.find("PairRecord")->as_dict()) record_keys.push_back(k);
  EXPECT_EQ(record_keys, (std::vector<std::string>{"DevicePublicKey", "DeviceCertificate", "HostCertificate", "HostID",
                                                   "RootCertificate", "WiFiMACAddress", "SystemBUID"}));
  EXPECT_EQ(*req.find("PairingOptions")->get("ExtendedPairingErrors")->as_bool(), true);
}

}  // namespace
}  // namespace ostrel_test
