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

namespace tandril::anisette::remote_v3 {

namespace state {
// The machine identity the provider holds; both fields are secrets.
struct AnisetteState {
  std::string keychain_identifier;    // 16 bytes
  std::optional<std::string> adi_pb;  // present once provisioned
  bool is_provisioned() const { return adi_pb.has_value(); }
};
}  // namespace state
using state::AnisetteState;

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
  RemoteV3AnisetteProvider(std::string server_url, std::unique_ptr<util::storage::Storage> storage,
                           std::shared_ptr<vz::http::Client> http);
  // The built-in server, the default keychain storage and a new HTTP client.
  static vz::Result<std::unique_ptr<RemoteV3AnisetteProvider>> make_default();

  vz::Task<vz::Result<HeadersOutcome>> get_anisette_headers() override;
  vz::Task<vz::Result<HeadersOutcome>> get_anisette_headers_for(std::string resync) override;
  vz::Task<vz::Result<AnisetteClientInfo>> get_client_info() override;
  vz::Task<vz::Status> provision(GrandSlamPtr grandslam, bool reset) override;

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
  mutable std::mutex state_mu_;
  std::optional<AnisetteState> state_;
};

}  // namespace tandril::anisette::remote_v3
