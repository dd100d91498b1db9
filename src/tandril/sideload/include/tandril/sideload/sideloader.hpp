// The sideload orchestrator of one signed-in Apple account: it chooses the
// developer team (and keeps the choice), and signs an app for that team end
// to end: identity, new bundle identifiers, App IDs, app group, profiles,
// special-app changes, Info.plist files and the bundle signature.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandril/dev/developer_session.hpp"
#include "tandril/dev/teams.hpp"
#include "tandril/sideload/bundle.hpp"
#include "tandril/sideload/cert_identity.hpp"
#include "tandril/sideload/special_apps.hpp"
#include "vz/async.hpp"
#include "vz/result.hpp"

typedef struct x509_st X509;

namespace tandril::sideload {

// Given the teams, the teamId to use, or nothing.
using TeamCallback = std::optional<std::string> (*)(const std::vector<dev::DeveloperTeam>&);

struct TeamSelection {
  enum class Kind { FirstTeam, PromptOnce, PromptAlways };
  Kind kind = Kind::FirstTeam;
  TeamCallback team_callback = nullptr;

  static TeamSelection first_team() { return {}; }
  static TeamSelection prompt_once(TeamCallback c) { return {Kind::PromptOnce, c}; }
  static TeamSelection prompt_always(TeamCallback c) { return {Kind::PromptAlways, c}; }
};
// "first team", "prompting for team (once)", "prompting for team (always)".
std::string_view display(const TeamSelection& selection);

using ProgressFn = std::function<void(float)>;

struct SignedApp {
  fs::path bundle_dir;  // the signed main bundle
  std::optional<SpecialApp> special_app;
  // The folder a package was unpacked into; it holds the signed bundle and
  // is the caller's to remove.
  std::optional<fs::path> unpack_dir;
};

struct SignOptions {
  std::optional<dev::DeveloperTeam> team;  // asked of select_team when absent
  ProgressFn progress;
  std::optional<std::string> pairing_file;  // AltStore only
  std::optional<std::string> device_udid;   // AltStore only
  bool increased_memory = false;
  vz::zip::ExtractLimits unpack_limits;
};

class Sideloader {
 public:
  Sideloader(dev::DeveloperSession session, IdentitySettings identity, TeamSelection selection = {})
      : session_(std::move(session)), identity_(std::move(identity)), selection_(selection) {}

  // The cached team, else the team list's choice (cached unless the mode
  // prompts every time). When it lists the teams and `teams_reply` is given,
  // the whole listTeams reply lands there, so the caller need not ask again.
  vz::Task<vz::Result<dev::DeveloperTeam>> select_team(std::optional<vz::PlistDict>* teams_reply = nullptr);

  vz::Task<vz::Result<SignedApp>> sign_application(fs::path app_path, SignOptions options);

  const dev::DeveloperSession& session() const { return session_; }
  // Keeps the developer-services lists in `lists` while it is set (one
  // piece of work at a time; nothing when empty).
  void keep_lists(std::shared_ptr<dev::developer_session::ListCache> lists) { session_.lists = std::move(lists); }
  const IdentitySettings& identity_settings() const { return identity_; }
  const TeamSelection& team_selection() const { return selection_; }
  const std::optional<dev::DeveloperTeam>& cached_team() const { return team_; }

 private:
  // The pipeline from the App IDs on, for an app whose bundles have their
  // new identifiers (the main one `new_main`).
  vz::Task<vz::Status> sign_opened(Application& app, const dev::DeveloperTeam& team,
                                   const CertificateIdentity& identity, const std::string& new_main,
                                   const SignOptions& options);
  vz::Status sign_bundle_unit(const Bundle& main, const dev::DeveloperTeam& team, const CertificateIdentity& identity,
                              const std::string& main_profile, std::optional<SpecialApp> kind,
                              std::vector<ProfileEntry> entries, const ProgressFn& progress);

  dev::DeveloperSession session_;
  IdentitySettings identity_;
  TeamSelection selection_;
  std::optional<dev::DeveloperTeam> team_;
};

// Builds a Sideloader; settings not given take their defaults: machine name
// "tandril", the key storage KeyringStorage with the service "tandril",
// certificate limit errors reported as errors, the first team.
class SideloaderBuilder {
 public:
  SideloaderBuilder(dev::DeveloperSession session, std::string apple_id)
      : session_(std::move(session)), apple_id_(std::move(apple_id)) {}
  SideloaderBuilder& machine_name(std::string name) {
    machine_name_ = std::move(name);
    return *this;
  }
  SideloaderBuilder& key_storage(std::shared_ptr<util::storage::Storage> storage) {
    storage_ = std::move(storage);
    return *this;
  }
  SideloaderBuilder& max_certs_behavior(MaxCertsBehavior behavior) {
    behavior_ = std::move(behavior);
    return *this;
  }
  SideloaderBuilder& team_selection(TeamSelection selection) {
    selection_ = selection;
    return *this;
  }
  Sideloader build();

 private:
  vz::Status sign_bundle_unit(const Bundle& main, const dev::DeveloperTeam& team, const CertificateIdentity& identity,
                              const std::string& main_profile, std::optional<SpecialApp> kind,
                              std::vector<ProfileEntry> entries, const ProgressFn& progress);

  dev::DeveloperSession session_;
  std::string apple_id_;
  std::string machine_name_ = "tandril";
  std::shared_ptr<util::storage::Storage> storage_;
  MaxCertsBehavior behavior_ = MaxCertsBehavior::error();
  TeamSelection selection_;
};

// The chain from the leaf's issuer up to the first self-issued certificate,
// taken from the profile's certificates and Apple's bundled ones (DER).
vz::Result<std::vector<std::string>> build_certificate_chain(X509* leaf,
                                                             const std::vector<std::string>& profile_certificates);

// The identifiers of the bundles that signing the app folder for a team
// registers App IDs for (the main bundle's, then every app extension's
// that lies under the main identifier), as they will be after signing. The
// same bundles that sign_application registers; for counting App IDs ahead.
// An app whose Info.plist would be written back larger than
// kMaxInfoPlistSize with its new identifiers is refused, as signing refuses
// it.
vz::Result<std::vector<std::string>> signing_bundle_identifiers(const fs::path& app_dir, const std::string& team_id);

}  // namespace tandril::sideload
