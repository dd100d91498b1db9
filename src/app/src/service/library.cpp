// The install_app command and its background task.
#include "app/service/library.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include "app/errors.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr std::string_view kLibraryTarget = "velto_zozevadir_lib::library";

// The phone to use: the first trusted phone on the cable, else the first
// trusted one.
std::optional<std::string> choose_phone(const std::vector<Phone>& phones) {
  // One pass is enough: a trusted phone on the cable returns at once, and the first other trusted
  // phone is remembered. With an untrusted cable phone, a trusted Wi-Fi phone and a trusted cable
  // phone, in that order, the third is chosen.
  const Phone* chosen = nullptr;
  for (const auto& p : phones) {
    if (!p.trusted) continue;
    if (p.connection == kUsb) return p.udid;
    if (!chosen) chosen = &p;
  }
  if (chosen) return chosen->udid;
  return std::nullopt;
}

void record_outcome(AppState& state, const vz::Status& outcome) {
  state.library_state.with([&](LibraryState& l) {
    // Success clears the entry. A failure keeps it with its message, which also marks it as
    // replaceable for install_app.
    if (outcome) l.making.reset();
    else if (l.making) l.making->failed = outcome.error().message();
  });
  state.updater_wake.wake();
}

}  // namespace

// An ok result means that an install was started or is already under way, not that it finished;
// the outcome arrives later through library_state.
vz::Task<vz::Status> install_app(std::shared_ptr<AppState> state, std::string app_id, std::string app_name,
                                 std::string bundle_id, std::optional<std::string> udid, UpdaterEnv env) {
  auto stored = read_link_token(state->data_dir);
  auto email = apple_id_email(*state);
  if (!stored) co_return user_error(keychain_failure_text(stored.error(), kKeychainWouldNotGive));
  auto& token = *stored;
  if (!token) co_return user_error(std::string(kConnectVeltoFirst));
  if (!email) co_return user_error(apple_id_kept_away(*state).value_or(std::string(kSignInFirst)));

  std::vector<Phone> phones = co_await env.phones(*state);
  std::optional<std::string> chosen;
  // A udid from the caller is taken as it is, without looking for it among the phones.
  if (udid && !udid->empty()) chosen = *udid;
  else chosen = choose_phone(phones);
  if (!chosen) co_return user_error(std::string(kPlugInIphone));

  // The test and the claim happen in one with call, so two requests at once cannot both start an
  // install. A failed entry does not block and is overwritten.
  bool started = state->library_state.with([&](LibraryState& l) {
    if (l.making && !l.making->failed) return false;
    l.making = LibraryInstall{app_id, app_name, bundle_id, *chosen, env.clock.utc_now(), std::nullopt};
    return true;
  });
  if (!started) co_return vz::ok();

  // Copied out first, because state is moved in the call below and the order in which arguments
  // are evaluated is not fixed.
  auto ex = state->executor;
  // Nobody awaits the detached task, so it takes its values by move and has to record its own
  // outcome.
  boost::asio::co_spawn(boost::asio::make_strand(ex),
                        run_library_install(std::move(state), std::move(*token), std::move(app_id),
                                            std::move(app_name), std::move(bundle_id), std::move(*chosen),
                                            std::move(env.clock)),
                        boost::asio::detached);
  co_return vz::ok();
}

// Each path must end in record_outcome; otherwise the entry stays in progress and install_app
// answers ok to later requests without starting anything.
vz::Task<void> run_library_install(std::shared_ptr<AppState> state, std::string token, std::string app_id,
                                   std::string app_name, std::string bundle_id, std::string udid,
                                   UpdaterClock clock) {
  auto client = http_client();
  if (!client) {
    // Without a client nothing can start; `making` must not stay in progress.
    vz::log::error(kLibraryTarget, "no HTTP client for the install of {}", bundle_id);
    record_outcome(*state, user_error(std::string(kNoServiceClient)));
    co_return;
  }
  // state is copied here, unlike the other arguments, because it is needed again once the install
  // ends.
  auto outcome = co_await install_account_app(std::move(token), std::move(app_id), std::move(app_name),
                                              std::move(udid), std::move(bundle_id), state, *client,
                                              std::move(clock));
  record_outcome(*state, outcome);
}

}  // namespace velto_zozevadir_lib
