// Team choice and the sign pipeline.
#include "tandril/sideload/sideloader.hpp"

#include <chrono>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "sealtide/cms.hpp"
#include "sealtide/profile.hpp"
#include "tandril/apple_certificates.hpp"
#include "tandril/dev/provisioning_profiles.hpp"
#include "tandril/error.hpp"
#include "tandril/sideload/application.hpp"
#include "tandril/sideload/bundle_sign.hpp"
#include "tandril/sideload/special_apps.hpp"
#include "vz/log.hpp"
#include "vz/openssl_ptr.hpp"

namespace tandril::sideload {

namespace {

// Takes an app from its path to a signed bundle on disk. sign_application settles the team and
// runs the checks that can refuse the app, then fetches the signing identity and hands over to
// sign_opened, which registers App IDs, downloads profiles and writes the Info.plists;
// sign_bundle_unit then builds the certificate chain and signs. The order matters: renaming
// happens in memory before the checks, and the plists must be on disk before signing, which reads
// them back. Sideloader remembers a chosen team between calls unless it is set to prompt each
// time.
constexpr std::string_view kLog = "tandril::sideload::sideloader";

// Apple's published intermediate and root certificates (DER) that complete a
// signing chain when the profile does not carry them.
struct BundledCertificate {
  // The name appears in the error text if decoding fails; the bytes are fetched through the
  // function only when a chain is built.
  std::string_view name;
  std::string_view (*der)();
};
constexpr BundledCertificate kBundled[] = {{"Apple WWDR G3", &apple_certificates::wwdr_g3_der},
                                           {"Apple Root CA", &apple_certificates::root_ca_der}};

std::string name_text(X509_NAME* name) {
  vz::OpensslPtr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  // Clearing the ESC_MSB flag keeps bytes above 127 as they are, so a name with accents stays
  // readable in the error message and is not turned into hex escapes.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// New identifiers: the main identifier gets ".<team>", every app extension
// the new main identifier followed by the rest of its own.
vz::Status rename_bundles(Bundle& main, const std::string& team_id, std::string& old_main, std::string& new_main) {
  // With main identifier com.example.app and team TEAM1, the main bundle becomes
  // com.example.app.TEAM1 and com.example.app.widget becomes com.example.app.TEAM1.widget. Only
  // the loaded bundles change. On an error some extensions may already carry their new identifier,
  // so the caller must drop the bundle.
  std::optional<std::string> id = main.bundle_identifier();
  if (!id) return message("Failed to get main bundle identifier");
  old_main = *id;
  new_main = fmt::format("{}.{}", old_main, team_id);
  for (Bundle* e : main.all_app_extensions()) {
    std::optional<std::string> ext = e->bundle_identifier();
    // An extension without an identifier is left as it is and does not stop the renaming.
    if (!ext) continue;
    // The size test also refuses an extension whose identifier equals the main one, since both
    // would end up with the same new identifier.
    if (ext->size() <= old_main.size() || !ext->starts_with(old_main))
      return message(fmt::format("Extension {} is not part of the main app bundle identifier: {}",
                                 e->bundle_name().value_or("Unknown"), *ext));
    e->set_bundle_identifier(new_main + ext->substr(old_main.size()));
  }
  main.set_bundle_identifier(new_main);
  return vz::ok();
}

// The bundles whose Info.plist the pipeline writes back: the main bundle,
// its app extensions at every depth, its frameworks.
std::vector<const Bundle*> written_bundles(const Bundle& main) {
  // The pointers lead into main, so they hold only while its extension and framework lists are not
  // changed.
  std::vector<const Bundle*> out{&main};
  for (const Bundle* e : main.all_app_extensions()) out.push_back(e);
  for (const Bundle& f : main.frameworks) out.push_back(&f);
  return out;
}

// Every Info.plist the pipeline writes back fits its bound as it stands.
vz::Status check_info_sizes(const Bundle& main) {
  // Only the error matters here and the bytes are dropped. Callers run this after rename_bundles,
  // because the longer identifiers count towards the size.
  for (const Bundle* b : written_bundles(main))
    if (auto bytes = b->info_bytes(); !bytes) return std::move(bytes).error();
  return vz::ok();
}

// Empties the dictionary of the bundle and of every bundle in it.
void drop_infos(Bundle& bundle) {
  // Run it only after the Info.plists are written, since it discards the changes held in memory.
  // Paths stay, and signing still needs main.path.
  bundle.info = {};
  for (Bundle& e : bundle.app_extensions) drop_infos(e);
  for (Bundle& f : bundle.frameworks) drop_infos(f);
}

void report(const ProgressFn& progress, float value) {
  // Progress is optional: an empty function is skipped here, so callers need no check of their
  // own.
  if (progress) progress(value);
}

}  // namespace

std::string_view display(const TeamSelection& selection) {
  // The texts are worded to fit into the log sentence in select_team. There is no default case;
  // the empty text after the switch covers a value outside the enumerators.
  switch (selection.kind) {
    case TeamSelection::Kind::FirstTeam: return "first team";
    case TeamSelection::Kind::PromptOnce: return "prompting for team (once)";
    case TeamSelection::Kind::PromptAlways: return "prompting for team (always)";
  }
  return "";
}

// Moves the session, names and storage out of the builder, so a builder is good for one build.
Sideloader SideloaderBuilder::build() {
  IdentitySettings identity;
  identity.machine_name = std::move(machine_name_);
  identity.apple_id = std::move(apple_id_);
  // Without a storage set by the caller, the signing key goes to the default keyring storage.
  identity.key_storage = storage_ ? std::move(storage_)
                                  : std::make_shared<util::keyring_storage::KeyringStorage>(
                                        util::keyring_storage::KeyringStorage::make_default());
  identity.max_certs_behavior = std::move(behavior_);
  return Sideloader(std::move(session_), std::move(identity), selection_);
}

vz::Task<vz::Result<dev::DeveloperTeam>> Sideloader::select_team(std::optional<vz::PlistDict>* teams_reply) {
  // A remembered team is returned without contacting the service, and teams_reply is then left
  // untouched.
  if (team_) co_return *team_;
  vz::PlistDict whole;
  auto teams = co_await dev::teams::list_teams(session_, &whole);
  if (!teams) co_return std::move(teams).error();
  // Handed out before the empty check, so the caller has the full reply even when it holds no
  // team.
  if (teams_reply) *teams_reply = std::move(whole);
  if (teams->empty()) co_return message("No developer teams available");
  dev::DeveloperTeam chosen;
  // A single team is taken without asking, even when prompting is configured.
  if (teams->size() == 1) {
    chosen = teams->front();
  } else {
    vz::log::info(kLog, "Multiple developer teams found, {} as per configuration", display(selection_));
    if (selection_.kind == TeamSelection::Kind::FirstTeam) {
      chosen = teams->front();
    } else {
      // A missing callback counts as no answer and gives the same error as a cancelled prompt.
      std::optional<std::string> answer = selection_.team_callback ? selection_.team_callback(*teams) : std::nullopt;
      if (!answer) co_return message("No team selected");
      auto it = std::find_if(teams->begin(), teams->end(),
                             [&](const dev::DeveloperTeam& t) { return t.team_id == *answer; });
      if (it == teams->end()) co_return message(fmt::format("No team found with ID {}", *answer));
      chosen = *it;
    }
  }
  // With PromptAlways nothing is stored, so each call lists the teams again. In the other modes
  // the first success stays for the life of this object.
  if (selection_.kind != TeamSelection::Kind::PromptAlways) team_ = chosen;
  co_return chosen;
}

// Returns the DER certificates from the leaf's issuer up to the root, without the leaf. If G3
// issued the leaf and the root issued G3, the result is G3, then root.
vz::Result<std::vector<std::string>> build_certificate_chain(X509* leaf,
                                                             const std::vector<std::string>& profile_certificates) {
  std::vector<Certificate> pool;
  auto add = [&](std::string_view der, const std::string& failure) -> vz::Status {
    auto cert = certificate_from_der(der);
    if (!cert) return wrap(cert.error(), failure);
    // A certificate that is in the profile as well as bundled enters the pool once.
    for (const auto& have : pool)
      if (X509_cmp(have.get(), cert->get()) == 0) return vz::ok();
    pool.push_back(std::move(*cert));
    return vz::ok();
  };
  // Profile certificates go in before the bundled ones, and the search takes the first name match,
  // so the profile's come first where subjects are equal. One that cannot be decoded fails the
  // whole chain.
  for (const std::string& der : profile_certificates) VZ_TRY_STATUS(add(der, "failed to decode chain certificate"));
  for (const BundledCertificate& b : kBundled)
    VZ_TRY_STATUS(add(b.der(), fmt::format("failed to decode bundled {} certificate", b.name)));

  std::vector<std::string> chain;
  // A leaf that names itself as issuer has nothing above it, so the chain is empty and no issuer
  // is looked up.
  if (X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(leaf)) == 0) return chain;
  std::vector<X509*> taken;
  // Points into the leaf, and later into a pool certificate; both outlive the loop, so the name
  // needs no copy.
  X509_NAME* sought = X509_get_issuer_name(leaf);
  while (true) {
    X509* found = nullptr;
    for (const auto& c : pool) {
      if (X509_NAME_cmp(X509_get_subject_name(c.get()), sought) == 0) {
        found = c.get();
        break;
      }
    }
    if (!found)
      return message(fmt::format("missing issuer certificate {} for the code-signing certificate chain", name_text(sought)));
    // Without this check two certificates naming each other as issuer would loop forever: the leaf
    // leads to A, A to B, and B back to A, which is already taken.
    if (std::find(taken.begin(), taken.end(), found) != taken.end()) return message("certificate chain contains a cycle");
    taken.push_back(found);
    VZ_TRY(std::string der, certificate_der(found));
    chain.push_back(std::move(der));
    // A certificate whose issuer is its own subject is the root. It has been added by now, so the
    // chain includes it.
    if (X509_NAME_cmp(X509_get_issuer_name(found), X509_get_subject_name(found)) == 0) break;
    sought = X509_get_issuer_name(found);
  }
  return chain;
}

vz::Result<std::vector<std::string>> signing_bundle_identifiers(const fs::path& app_dir, const std::string& team_id) {
  // Loads its own copy of the app and applies the same renaming and size check as
  // sign_application, so the result matches what signing would register. The new identifiers are
  // not written to disk.
  VZ_TRY(Bundle main, Bundle::load(app_dir));
  std::string old_main, new_main;
  VZ_TRY_STATUS(rename_bundles(main, team_id, old_main, new_main));
  VZ_TRY_STATUS(check_info_sizes(main));
  return app_id_bundle_identifiers(main);
}

vz::Task<vz::Result<SignedApp>> Sideloader::sign_application(fs::path app_path, SignOptions options) {
  // 1. Team.
  dev::DeveloperTeam team;
  // A team given in the options is used for this call alone; the remembered team is neither read
  // nor changed.
  if (options.team) {
    team = *options.team;
  } else {
    auto chosen = co_await select_team();
    if (!chosen) co_return std::move(chosen).error();
    team = std::move(*chosen);
  }

  // The app and its kind come before the signing identity: getting the
  // identity may revoke a certificate at Apple, which stops every app signed
  // with it, so everything that can refuse this app is checked first.
  auto opened = Application::load(app_path, options.unpack_limits);
  if (!opened) co_return std::move(opened).error();
  Application app = std::move(*opened);
  app.special_app = detect_special_app(app.bundle);

  // A package's unpack folder is the caller's once signing succeeded; a
  // failed signing keeps nothing of it.
  struct UnpackGuard {
    std::optional<fs::path> dir;
    ~UnpackGuard() {
      std::error_code ec;
      // The error_code form of remove_all reports a failed deletion through ec and not by an
      // exception, so the error being returned is the one the caller sees.
      if (dir) fs::remove_all(*dir, ec);
    }
  } guard{app.unpack_dir};

  // An app of a shape that signing refuses, or one that needs more App IDs
  // than the team has left, is refused before anything is registered with
  // the developer services, revoked or signed.
  if (vz::Status shape = check_bundle_shape(app.bundle.path); !shape)
    co_return invalid_bundle(shape.error().message());
  // 5. New bundle identifiers, given in memory only, so that the Info.plists
  // are checked as they will be written.
  std::string old_main, new_main;
  // Must come before the two checks below: the quota is compared with the identifiers that will be
  // registered, and the sizes with the text that will be written.
  VZ_CO_TRY_STATUS(rename_bundles(app.bundle, team.team_id, old_main, new_main));
  VZ_CO_TRY_STATUS(check_info_sizes(app.bundle));
  VZ_CO_TRY_STATUS(co_await check_app_id_quota(session_, team, app_id_bundle_identifiers(app.bundle)));

  // 2. Signing identity.
  auto identity = co_await CertificateIdentity::retrieve(session_, team, identity_);
  if (!identity) co_return wrap(identity.error(), "Failed to retrieve certificate identity");
  report(options.progress, 0.1f);

  auto result = co_await sign_opened(app, team, *identity, new_main, options);
  if (!result) co_return std::move(result).error();
  // From here the folder belongs to the caller, who gets its path in the result. Any return before
  // this line deletes it.
  guard.dir.reset();
  co_return SignedApp{app.bundle.path, app.special_app, app.unpack_dir};
}

vz::Task<vz::Status> Sideloader::sign_opened(Application& app, const dev::DeveloperTeam& team,
                                             const CertificateIdentity& identity, const std::string& new_main,
                                             const SignOptions& options) {
  Bundle& main = app.bundle;
  // Needed later for the app group, but read first so that an app without a name is refused before
  // anything is registered.
  std::optional<std::string> main_name = main.bundle_name();
  if (!main_name) co_return message("Failed to get main app name");

  // 6-7. App IDs.
  auto app_ids = co_await register_app_ids(session_, team, main);
  if (!app_ids) co_return std::move(app_ids).error();
  auto main_it = std::find_if(app_ids->begin(), app_ids->end(),
                              [&](const dev::AppId& a) { return a.identifier == new_main; });
  if (main_it == app_ids->end())
    co_return message(fmt::format("Main app ID {} not found in registered app IDs", new_main));

  // 8. App group and features.
  std::string group_id = app_group_identifier(app.special_app, new_main, team.team_id);
  auto group = co_await register_app_groups(session_, team, *main_name, group_id);
  if (!group) co_return std::move(group).error();
  vz::Status configured = co_await configure_app_ids(session_, team, *app_ids, *group, options.increased_memory);
  if (!configured) co_return configured;
  dev::AppId main_app_id = *std::find_if(app_ids->begin(), app_ids->end(),
                                         [&](const dev::AppId& a) { return a.identifier == new_main; });  // updated features
  report(options.progress, 0.15f);
  vz::log::info(kLog, "App IDs configured");

  // 9. Special-app changes.
  if (app.special_app) {
    // Comes before step 11, so that changes made to the dictionaries in memory are still written
    // to disk.
    vz::Status applied = apply_special_app(main, *app.special_app, group_id, identity, options.pairing_file,
                                           options.device_udid);
    if (!applied) co_return wrap(applied.error(), "Failed to modify app bundle");
  }

  // 10. Profiles.
  auto main_profile = co_await dev::app_ids::download_team_provisioning_profile(session_, team, main_app_id);
  if (!main_profile) co_return std::move(main_profile).error();
  std::vector<ProfileEntry> entries;
  for (const dev::AppId& a : *app_ids) {
    // The main profile was downloaded above and is passed on by itself; entries holds only the
    // other App IDs.
    if (a.identifier == main_app_id.identifier) continue;
    auto profile = co_await dev::app_ids::download_team_provisioning_profile(session_, team, a);
    if (!profile) co_return wrap(profile.error(), fmt::format("Failed to download provisioning profile for {}", a.identifier));
    // Parsed here for its entitlements, as each of these bundles is signed with those of its own
    // profile and not the main app's.
    auto parsed = sealtide::parse_provisioning_profile(profile->encoded_profile);
    if (!parsed) co_return std::move(parsed).error();
    entries.push_back(ProfileEntry{a.identifier, std::move(profile->encoded_profile), std::move(parsed->entitlements)});
  }
  report(options.progress, 0.2f);
  vz::log::info(kLog, "Acquired provisioning profile");

  // 11. Info.plist files. The signer reads them again from here on: the
  // dictionaries go, so that a large one is not held twice.
  for (const Bundle* b : written_bundles(main)) VZ_CO_TRY_STATUS(b->write_info());
  drop_infos(main);
  report(options.progress, 0.3f);

  // 12. Sign.
  vz::Status signed_ok = sign_bundle_unit(main, team, identity, main_profile->encoded_profile, app.special_app,
                                          std::move(entries), options.progress);
  if (!signed_ok) co_return wrap(signed_ok.error(), "Failed to sign app");
  co_return vz::ok();
}

vz::Status Sideloader::sign_bundle_unit(const Bundle& main, const dev::DeveloperTeam& team,
                                        const CertificateIdentity& identity, const std::string& main_profile,
                                        std::optional<SpecialApp> kind, std::vector<ProfileEntry> entries,
                                        const ProgressFn& progress) {
  // One parse serves two needs: the certificates that help to complete the chain and the
  // entitlements of the main app.
  VZ_TRY(sealtide::ParsedProfile parsed, sealtide::parse_provisioning_profile(main_profile));
  VZ_TRY(std::vector<std::string> chain, build_certificate_chain(identity.certificate.get(), parsed.certificates));
  VZ_TRY(std::string key_der, private_key_pkcs8_der(identity.private_key.get()));
  VZ_TRY(std::string cert_der, certificate_der(identity.certificate.get()));
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  sealtide::signature::SigningTime time{seconds.count(), static_cast<uint32_t>((now - seconds).count() % 1000000000)};
  auto signer = sealtide::signature::CmsSigner::create(key_der, cert_der, chain, time);
  // Wiped before the signer is checked, so the plain key bytes are cleared whether or not creating
  // it succeeded.
  OPENSSL_cleanse(key_der.data(), key_der.size());
  if (!signer) return std::move(signer).error();
  report(progress, 0.4f);

  vz::PlistDict main_entitlements = parsed.entitlements;
  // Runs while the entitlements and entries are still whole; below they are moved into the
  // context, and later changes to them would have no effect.
  add_live_container_groups(kind, team.team_id, main_entitlements, entries);

  SigningContext context;
  context.team_id = team.team_id;
  context.entitlements = std::move(main_entitlements);
  // Profiles and entitlements are filed under the bundle identifier, which is the App ID's
  // identifier from sign_opened. The entries are emptied by this loop.
  for (ProfileEntry& e : entries) {
    context.bundle_entitlements[e.bundle_identifier] = std::move(e.entitlements);
    context.bundle_profiles[e.bundle_identifier] = std::move(e.profile);
  }
  // The signer stays in this scope until the method returns, so it outlives the sign_bundle call
  // that uses the function.
  context.cms_signer = signer->as_fn();
  context.profile = main_profile;
  context.signature_reservation = 16384;
  report(progress, 0.5f);

  // Read from disk, not from main: the dictionaries in memory were emptied in step 11, and the
  // files already hold the new identifiers.
  VZ_TRY(BundleInfo info, load_info_plist(main.path));
  auto signed_bundle = sign_bundle(info, context, true);
  if (!signed_bundle) return std::move(signed_bundle).error();
  vz::log::info(kLog, "App signed!");
  return vz::ok();
}

}  // namespace tandril::sideload
