// The client of a remote anisette server (version-3 protocol): client info,
// headers for a provisioned machine identity and the two headers derived
// locally from that identity.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tandril/anisette/anisette.hpp"
#include "tandril/util/storage.hpp"
#include "vz/http_client.hpp"
#include "vz/websocket.hpp"

namespace tandril::anisette::remote_v3 {

namespace state {
// The machine identity the provider holds; both fields are secrets.
struct AnisetteState {
  std::string keychain_identifier;    // 16 bytes
  std::optional<std::string> adi_pb;  // present once provisioned
  bool is_provisioned() const { return adi_pb.has_value(); }
  // 16 new random identifier bytes, not provisioned.
  static AnisetteState make_new();
};
// The stored form: an XML property list with `keychain_identifier` and, once
// provisioned, `adi_pb`. Reading accepts XML and binary and needs both.
vz::Result<std::string> encode_state(const AnisetteState& s);
vz::Result<AnisetteState> decode_state(std::string_view bytes);
}  // namespace state
using state::AnisetteState;

// The storage key of the machine identity.
inline constexpr std::string_view kStateKey = "anisette_state";

// An anisette address may be used only when the identity's secrets cannot
// travel in clear and no credential sits in it: https (wss), or http (ws) to
// this computer, never with a user name or password.
vz::Status check_anisette_url(std::string_view url);
// server URL + "/v3/provisioning_session" with the ws schemes, behind the
// forwarding prefix when one is given.
std::string provisioning_socket_url(std::string_view server_url, const std::optional<std::string>& forwarding_prefix);
// An address as log lines show it: scheme, host, port and path only.
std::string address_for_log(std::string_view address);

// One message of the anisette server in the provisioning conversation.
struct ProvisioningMessage {
  enum class Kind {
    GiveIdentifier,
    GiveStartProvisioningData,
    GiveEndProvisioningData,
    ProvisioningSuccess,
    Timeout,
    InvalidIdentifier,
    StartProvisioningError,
    EndProvisioningError,
  };
  Kind kind = Kind::GiveIdentifier;
  std::string data;  // cpim, adi_pb or the server's message
  std::string_view name() const;
};
vz::Result<ProvisioningMessage> parse_provisioning_message(std::string_view text);

// Where the default provider points; a setting, not a fixed address.
inline constexpr std::string_view kDefaultServerUrl = "https://ani.velto.one";

// 8-4-4-4-12 lower-case hex of the 16 identifier bytes.
std::string device_id_text(std::string_view identifier);
// Lower-case hex SHA-256 of the identifier bytes.
std::string local_user_digest(std::string_view identifier);
// X-Apple-I-MD-LU and X-Mme-Device-Id, in this order.
vz::Result<vz::http::Headers> local_anisette_headers(const AnisetteState& state);

class RemoteV3AnisetteProvider : public AnisetteProvider {
 public:
  // The socket options carry the provisioning socket's trust anchors (a test
  // CA) and its time limits; only code hands them in.
  RemoteV3AnisetteProvider(std::string server_url, std::unique_ptr<util::storage::Storage> storage,
                           std::shared_ptr<vz::http::Client> http, vz::ws::ClientOptions socket_options = {});
  // The built-in server, the default keychain storage and a new HTTP client.
  static vz::Result<std::unique_ptr<RemoteV3AnisetteProvider>> make_default();

  vz::Task<vz::Result<HeadersOutcome>> get_anisette_headers() override;
  vz::Task<vz::Result<HeadersOutcome>> get_anisette_headers_for(std::string resync) override;
  vz::Task<vz::Result<AnisetteClientInfo>> get_client_info() override;
  // Loads or makes the machine identity, provisions it when needed and stores it.
  vz::Task<vz::Status> provision(GrandSlamPtr grandslam, bool reset) override;
  // One provisioning conversation over the server's WebSocket; on success the
  // blob is in `state`.
  vz::Task<vz::Status> provision_session(AnisetteState& state, GrandSlamPtr grandslam);

  vz::Task<vz::Result<HeadersOutcome>> fetch_headers(std::optional<std::string> resync);

  const std::string& server_url() const { return server_url_; }
  std::optional<std::string> forwarding_prefix;
  // The state slot: empty until loaded or provisioned.
  void set_state(std::optional<AnisetteState> s);
  std::optional<AnisetteState> state() const;
  util::storage::Storage& storage() { return *storage_; }

 private:
  std::string server_url_;
  std::unique_ptr<util::storage::Storage> storage_;
  std::shared_ptr<vz::http::Client> http_;
  vz::ws::ClientOptions socket_options_;
  mutable std::mutex state_mu_;
  std::optional<AnisetteState> state_;
};

}  // namespace tandril::anisette::remote_v3
