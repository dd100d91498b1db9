// Sign-in of one Apple ID through one anisette server: the provider with its
// own keychain items, the account, the sign-in loop with the code prompt, the
// developer session (retried on Apple's server errors) and the sideloader.
#include "app/apple/apple.hpp"
#include "app/errors.hpp"
#include "tandril/anisette/remote_v3.hpp"
#include "tandril/dev/developer_session.hpp"
#include "tandril/error.hpp"
#include "tandril/sideload/sideloader.hpp"
#include "tandril/util/storage.hpp"
#include "vz/http_client.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace aa = tandril::auth::apple_account;
namespace ds = tandril::dev::developer_session;

// A storage factory in the configuration takes the place of the system keyring, for the anisette
// items and the signing keys alike.
std::unique_ptr<tandril::util::storage::Storage> storage_for(const AppleConfig& config, const std::string& service) {
  if (config.storage) return config.storage(service);
  return std::make_unique<tandril::util::keyring_storage::KeyringStorage>(service);
}

}  // namespace

// Each step needs the one before it: provider, account, login, developer session, sideloader. The
// first error ends the sign-in and is returned, so a caller that gets an AppleSession can rely on
// its sideloader being set.
vz::Task<vz::Result<AppleSession>> sign_in_developer_session(AppHandle app, std::string email,
                                                             std::string password, std::string server_url,
                                                             std::shared_ptr<std::atomic<bool>> stop) {
  const AppleConfig& config = app.state->apple;
  // Holds its own copies of the handle, the email and the stop flag, and stays in this frame until
  // the login is over, because ask_for_code may wait for minutes.
  aa::CodePromptFn prompt = [app, email, stop](CodePrompt p) -> vz::Task<vz::Result<CodePromptAnswer>> {
    co_return co_await ask_for_code(app, email, stop, std::move(p));
  };

  vz::http::ClientOptions options;
  options.extra_anchors = config.extra_trust_anchors;
  auto http = vz::http::Client::create(std::move(options));
  if (!http) co_return std::move(http).error();
  vz::ws::ClientOptions socket;
  socket.extra_anchors = config.extra_trust_anchors;
  auto provider = std::make_unique<tandril::anisette::remote_v3::RemoteV3AnisetteProvider>(
      server_url, storage_for(config, anisette_keychain_service(server_url)), std::move(http).value(),
      std::move(socket));

  aa::AppleAccountBuilder builder(email);
  builder.anisette_provider(std::move(provider));
  builder.endpoints(aa::AccountEndpoints{config.grandslam_base, config.two_factor_base});
  for (const auto& anchor : config.extra_trust_anchors) builder.extra_trust_anchor(anchor);
  auto account = co_await builder.build();
  if (!account) co_return std::move(account).error();

  auto login = co_await aa::login_email_pass(*account, password, prompt);
  if (!login) co_return std::move(login).error();
  // Raised here as well for a login that needed no code; ask_for_code raises the same flag when a
  // prompt appears.
  stop->store(true);

  std::optional<ds::DeveloperSession> developer;
  // At most three attempts. A server error is followed by a wait of 3 seconds after the first and
  // 6 after the second; the third failure, or an error of another kind, is returned at once.
  for (int retries = 0;; ++retries) {
    auto made = co_await ds::DeveloperSession::from_account(*account, config.developer_services_base);
    if (made) {
      developer = std::move(made).value();
      break;
    }
    if (retries >= 2 || !has_server_error_status(made.error())) co_return std::move(made).error();
    log_operation_failed(made.error());
    co_await vz::sleep_for(phone_clock::scaled(std::chrono::seconds(3 * (retries + 1))));
  }

  std::shared_ptr<tandril::util::storage::Storage> key_storage = storage_for(config, std::string(kKeychainService));
  // Picks only certificates that carry this program's machine name and a serial number, and
  // answers with nothing when there are none.
  auto revoke = [](std::vector<tandril::dev::certificates::DevelopmentCertificate> certs)
      -> vz::Task<vz::Result<std::optional<std::vector<std::string>>>> {
    co_return zozevadir_certificates_to_revoke(certs);
  };
  AppleSession session;
  // The loop above is left only with a session in developer, so it can be dereferenced here. The
  // machine name must stay the constant that zozevadir_certificates_to_revoke compares with, or
  // the program would no longer recognise its own certificates.
  session.sideloader = std::make_shared<tandril::sideload::Sideloader>(
      tandril::sideload::SideloaderBuilder(std::move(*developer), email)
          .machine_name(std::string(kZozevadirMachineName))
          .key_storage(std::move(key_storage))
          .max_certs_behavior(tandril::sideload::MaxCertsBehavior::prompt(revoke))
          .build());
  session.email = std::move(email);
  // Taken from phone_clock, so the session's age has to be measured with the same clock.
  session.made_at = phone_clock::now();
  co_return session;
}

}  // namespace velto_zozevadir_lib
