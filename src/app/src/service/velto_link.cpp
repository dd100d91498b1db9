// The account link: the connect code and its claim poll, storing and
// forgetting the device token with the account's label.
#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "app/apple/keychain_items.hpp"
#include "app/errors.hpp"
#include "app/service/updater.hpp"
#include "app/service/velto.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "app/text.hpp"
#include "app/wireless.hpp"
#include "tandril/util/crypto.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kStateTarget = "velto_zozevadir_lib::state";

// Held for the whole of a link or a forget: the token in the keychain and the
// label in the settings always change together.
std::mutex g_link_mu;

vz::Error link_failure(std::string_view sentence) { return vz::Error(LinkError::Failed, std::string(sentence)); }

// A locked keyring asks the user to unlock it, one that is not running to
// start it; any other refusal of the keychain to keep the link asks to try
// again.
vz::Error keychain_refusal(const vz::Error& e) { return link_failure(keychain_failure_text(e, kKeychainWouldNotKeep)); }

bool is_code_char(char c) { return (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O') || (c >= '2' && c <= '9'); }

std::string trimmed_label(std::string_view text) { return utf8_encode(trim_white_space(utf8_decode(text))); }

std::optional<ConnectStart> read_connect_start(const vz::Json& o) {
  auto code = o.find("code");
  auto secret = o.find("secret");
  if (code == o.end() || !code->is_string() || !is_connect_code(code->get<std::string>())) return std::nullopt;
  if (secret == o.end() || !secret->is_string() || !is_device_token(secret->get<std::string>())) return std::nullopt;
  ConnectStart start{code->get<std::string>(), secret->get<std::string>(), std::nullopt};
  auto poll = o.find("pollMs");
  if (poll != o.end() && !poll->is_null()) {
    if (!poll->is_number_unsigned()) return std::nullopt;
    start.pollMs = poll->get<uint64_t>();
  }
  return start;
}

struct Got {
  std::string token;
  std::string account;
};

std::optional<Got> read_got(const vz::Json& o) {
  auto token = o.find("token");
  auto account = o.find("account");
  if (token == o.end() || !token->is_string() || !is_device_token(token->get<std::string>())) return std::nullopt;
  if (account == o.end() || !account->is_string() || !is_account_label(account->get<std::string>()))
    return std::nullopt;
  return Got{token->get<std::string>(), account->get<std::string>()};
}

// Forgets the link with this id here (defined below).
void drop_link(const std::filesystem::path& data_dir, const std::string& id);

// Puts the token a new link wrote over back in the keychain, or takes the
// new one out where there was none.
vz::Status put_back_token(const DeviceTokenStore& store, const std::optional<std::string>& earlier) {
  return earlier ? store.write(*earlier) : store.remove();
}

// Puts back the link that the new link `id` (labelled `label`) replaced, as
// `before` and the keychain's `earlier` token (or none) held it: the token
// first, then the label, the ids and a forget's mark. Only while the
// settings still hold the new link alone: one made or forgotten since is
// left as it is. False (logged) when it is not put back whole.
bool put_back_link(const std::filesystem::path& data_dir, const std::string& id, const std::string& label,
                   const std::optional<std::string>& earlier, const Settings& before) {
  std::lock_guard lock(g_link_mu);
  auto now = Settings::read(data_dir);
  if (!now || now->veltoAccount != label || now->veltoLinks != std::map<std::string, std::string>{{id, label}})
    return false;
  if (auto back = put_back_token(device_token_store(), earlier); !back) {
    vz::log::warn(kStateTarget, "could not put the device token in the keychain back as it was: {}",
                  back.error().chain_text());
    return false;
  }
  auto restored = Settings::change(data_dir, [&](Settings& s) {
    s.veltoAccount = before.veltoAccount;
    s.veltoLinks = before.veltoLinks;
    s.veltoForgetting = before.veltoForgetting;
  });
  if (!restored) {
    vz::log::warn(kStateTarget, "could not save the account link in the settings: {}", restored.error().chain_text());
    return false;
  }
  vz::log::info(kStateTarget, "put the earlier account link back");
  return true;
}

std::optional<std::string> pending_code(AppState& state) {
  return state.pending_link.with([](const PendingLink& p) { return p.code; });
}

PendingLink failed_link(std::string_view sentence) {
  PendingLink p;
  p.state = "failed";
  p.message = std::string(sentence);
  return p;
}

}  // namespace

bool is_connect_code(std::string_view text) {
  if (text.size() != 9) return false;
  for (size_t i = 0; i < 9; ++i) {
    if (i == 4 ? text[i] != '-' : !is_code_char(text[i])) return false;
  }
  return true;
}

bool is_account_label(std::string_view text) {
  std::string label = trimmed_label(text);
  if (label.empty() || label.size() > 254 || label.find('@') == std::string::npos) return false;
  for (char32_t c : utf8_decode(label))
    if (is_control(c)) return false;
  return true;
}

std::chrono::milliseconds claim_interval(std::optional<uint64_t> poll_ms) {
  if (!poll_ms) return std::chrono::seconds(2);
  return std::chrono::milliseconds(std::clamp<uint64_t>(*poll_ms, 1000, 10000));
}

PollClock PollClock::real() {
  return PollClock{[] { return std::chrono::steady_clock::now(); },
                   [](std::chrono::steady_clock::duration d) { return vz::sleep_for(d); }};
}

std::string link_id(std::string_view token) {
  namespace crypto = tandril::util::crypto;
  return crypto::to_hex(crypto::sha256(token)).substr(0, 16);
}

vz::Status link_velto_account(AppState& state, const std::string& token, const std::string& account) {
  // What a new installation's reset left the keychain to forget goes first:
  // the token stored below is then this installation's, even one the last
  // installation had too.
  (void)finish_reset_forget(state.data_dir);
  const std::string label = trimmed_label(account);
  const std::string id = link_id(token);
  std::optional<std::string> earlier;
  // The settings as the new link found them.
  Settings before;
  {
    std::lock_guard lock(g_link_mu);
    DeviceTokenStore store = device_token_store();
    // A token that is there but cannot be read is never linked over: it may
    // be the one the label belongs to, and could not be put back.
    auto held = read_device_token();
    if (!held) {
      vz::log::warn(kStateTarget, "could not read the device token in the keychain: {}", held.error().chain_text());
      return keychain_refusal(held.error());
    }
    earlier = std::move(*held);
    // The new label goes in first, beside the one of the token in place, each
    // under its token's link id: whichever token a crash leaves in the
    // keychain, its own label is there to be found at the next start.
    auto noted = Settings::change(state.data_dir, [&](Settings& s) {
      before = s;
      std::map<std::string, std::string> links;
      if (earlier && s.veltoAccount) links[link_id(*earlier)] = *s.veltoAccount;
      links[id] = label;
      s.veltoLinks = std::move(links);
    });
    if (!noted) {
      vz::log::warn(kStateTarget, "could not save the account link in the settings: {}", noted.error().chain_text());
      return link_failure(kCouldNotSaveLink);
    }
    if (auto st = store.write(token); !st) {
      vz::log::warn(kStateTarget, "could not keep the device token in the keychain: {}", st.error().chain_text());
      (void)Settings::change(state.data_dir, [&](Settings& s) { s.veltoLinks = before.veltoLinks; });
      return keychain_refusal(st.error());
    }
    auto saved = Settings::change(state.data_dir, [&](Settings& s) {
      s.veltoAccount = label;
      s.veltoLinks = {{id, label}};
      // The token of a forget still pending was written over just now.
      s.veltoForgetting.reset();
    });
    if (!saved) {
      vz::log::warn(kStateTarget, "could not save the account link in the settings: {}", saved.error().chain_text());
      // Never act linked while the window shows no link: the earlier token
      // (or none) goes back.
      (void)put_back_token(store, earlier);
      return link_failure(kCouldNotSaveLink);
    }
  }
  // A link is done only once its token is the one the senders get; else it
  // is forgotten here, so the window shows no link that nothing can use, and
  // the link it replaced is put back as it was. Where the keychain will not
  // take that one back either, the window is told the companion is no
  // longer linked.
  auto usable = read_link_token(state.data_dir);
  if (!usable || *usable != token) {
    vz::log::warn(kStateTarget, "the new account link cannot be used, so it is forgotten: {}",
                  usable ? std::string("the senders would get another token or none") : usable.error().chain_text());
    if (!put_back_link(state.data_dir, id, label, earlier, before)) {
      drop_link(state.data_dir, id);
      if (earlier && shown_link_label(before) && !shown_link_label(Settings::load(state.data_dir))) {
        vz::log::warn(kStateTarget, "the earlier account link could not be put back, so it is gone too");
        set_unlinked_problem(state);
      }
    }
    return usable ? link_failure(kKeychainWouldNotKeep) : keychain_refusal(usable.error());
  }
  vz::log::info(kStateTarget, "linked to a Velto account");
  state.updater_wake.wake();
  state.presence_wake.wake();
  return vz::ok();
}

namespace {

// Records the forget of the link with this id as begun, in one write: its
// label goes (the window shows no link from now on) and the mark names the
// id. A label the ids give to another link stays. Answers the label it
// cleared.
vz::Result<std::optional<std::string>> begin_forget(const std::filesystem::path& data_dir, const std::string& id) {
  std::optional<std::string> label;
  auto begun = Settings::change(data_dir, [&](Settings& s) {
    if (label_is_of_link(s, id)) {
      label = s.veltoAccount;
      s.veltoAccount.reset();
    }
    s.veltoForgetting = id;
  });
  if (!begun) return std::move(begun).error();
  return label;
}

// Deletes the device token when it is still the one of the link being
// forgotten (a link made since has put its own in its place).
vz::Status delete_forgotten_token(const std::string& id) {
  auto token = read_device_token();
  if (!token) return std::move(token).error();
  if (!*token || link_id(**token) != id) return vz::ok();
  return delete_device_token();
}

// The end of a forget whose token is gone: the mark and the link's id go,
// and with them a label of that link still beside the mark (the mark wins).
vz::Status end_forget(const std::filesystem::path& data_dir, const std::string& id) {
  return Settings::change_if(data_dir, [&](Settings& s) {
    if (s.veltoForgetting != id && !s.veltoLinks.contains(id)) return false;
    if (s.veltoForgetting == id) {
      if (label_is_of_link(s, id)) s.veltoAccount.reset();
      s.veltoForgetting.reset();
    }
    s.veltoLinks.erase(id);
    return true;
  });
}

// Deletes the token of the link being forgotten and ends the forget; false
// (logged) while the keychain or the settings refuse, and the mark stays for
// the next start to finish.
bool finish_forget(const std::filesystem::path& data_dir, const std::string& id) {
  if (auto removed = delete_forgotten_token(id); !removed) {
    vz::log::warn(kStateTarget, "could not finish forgetting the account link: {}", removed.error().chain_text());
    return false;
  }
  if (auto ended = end_forget(data_dir, id); !ended) {
    vz::log::warn(kStateTarget, "could not remove the account link from the settings: {}", ended.error().chain_text());
    return false;
  }
  return true;
}

// Forgets the link with this id here, telling the service nothing: its label
// goes at once, and its token unless another link's has taken its place.
void drop_link(const std::filesystem::path& data_dir, const std::string& id) {
  std::lock_guard lock(g_link_mu);
  if (auto begun = begin_forget(data_dir, id); !begun) {
    vz::log::warn(kStateTarget, "could not remove the account link from the settings: {}", begun.error().chain_text());
    return;
  }
  (void)finish_forget(data_dir, id);
}

// The last installation's device token goes unless the token the keychain
// holds is one this installation linked: its id noted in the settings now,
// and not among the ids the last installation had.
vz::Status forget_old_token(const std::filesystem::path& data_dir, const std::vector<std::string>& old_links) {
  std::lock_guard lock(g_link_mu);
  auto token = read_device_token();
  if (!token) return std::move(token).error();
  if (!*token) return vz::ok();
  const std::string id = link_id(**token);
  auto settings = Settings::read(data_dir);
  if (settings && settings->veltoLinks.contains(id) &&
      std::find(old_links.begin(), old_links.end(), id) == old_links.end())
    return vz::ok();
  return delete_device_token();
}

// A keychain error as the one sentence an unlink stops with: what to do
// about a locked keyring, a keyring that is not running, or any other
// refusal.
vz::Error unlink_refusal(const vz::Error& e) { return link_failure(keychain_failure_text(e, kKeychainWouldNotForget)); }

}  // namespace

void forget_velto_link(AppState& state) {
  std::lock_guard lock(g_link_mu);
  auto token = read_device_token();
  std::optional<std::string> id;
  if (token && *token) {
    id = link_id(**token);
  } else if (!token) {
    // The keychain will not say which token it holds: the one the label is
    // kept under is the link's.
    auto settings = Settings::load(state.data_dir);
    for (const auto& [linked, label] : settings.veltoLinks)
      if (settings.veltoAccount == label) id = linked;
    vz::log::warn(kStateTarget, "could not read the device token in the keychain: {}", token.error().chain_text());
  }
  if (!id) {
    // No token to delete (or none that could be named): only the label and
    // the ids go, and a file without them is not written again.
    const bool no_token = static_cast<bool>(token);
    auto saved = Settings::change_if(state.data_dir, [&](Settings& s) {
      Settings before = s;
      s.veltoAccount.reset();
      if (no_token) {
        s.veltoLinks.clear();
        s.veltoForgetting.reset();
      }
      return !(s == before);
    });
    if (!saved)
      vz::log::warn(kStateTarget, "could not remove the account link from the settings: {}", saved.error().chain_text());
    return;
  }
  if (auto begun = begin_forget(state.data_dir, *id); !begun) {
    vz::log::warn(kStateTarget, "could not remove the account link from the settings: {}", begun.error().chain_text());
    return;
  }
  // A token the keychain would not name or does not delete now stays
  // marked: the next start that can delete it finishes the forget. No label
  // shows it meanwhile, so nothing sends it. The token read above, under the
  // same lock, is the one to delete.
  if (!token || !delete_device_token()) return;
  if (auto ended = end_forget(state.data_dir, *id); !ended)
    vz::log::warn(kStateTarget, "could not remove the account link from the settings: {}", ended.error().chain_text());
}

void settle_velto_link(const std::filesystem::path& data_dir) {
  std::lock_guard lock(g_link_mu);
  auto settings = Settings::read(data_dir);
  if (!settings) return;
  // A forget begun is finished, never undone: the service may already have
  // dropped its token. The label went when it began.
  if (settings->veltoForgetting) {
    if (!finish_forget(data_dir, *settings->veltoForgetting)) return;
    vz::log::info(kStateTarget, "finished forgetting the account link");
    settings = Settings::read(data_dir);
    if (!settings) return;
  }
  // Without link ids (none linked, or a link stored by an older build) there
  // is nothing to tell apart.
  if (settings->veltoLinks.empty()) return;
  auto token = read_device_token();
  if (!token) return;  // the keychain will not say; left as it is
  std::optional<std::string> label;
  if (*token) {
    auto own = settings->veltoLinks.find(link_id(**token));
    if (own == settings->veltoLinks.end()) return;  // a token of no link noted here
    label = own->second;
  } else if (settings->veltoAccount) {
    // No token, yet no forget was begun: the token may be in a keyring this
    // session does not show. Both stay; only a forget clears a label.
    return;
  }
  bool mended = false;
  auto changed = Settings::change_if(data_dir, [&](Settings& s) {
    std::map<std::string, std::string> links;
    if (*token) links[link_id(**token)] = *label;
    if (s.veltoAccount == label && s.veltoLinks == links) return false;
    s.veltoAccount = label;
    s.veltoLinks = std::move(links);
    mended = true;
    return true;
  });
  if (!changed)
    vz::log::warn(kStateTarget, "could not save the account link in the settings: {}", changed.error().chain_text());
  else if (mended)
    vz::log::warn(kStateTarget, "the account link was left half saved; kept the one of the device token in the keychain");
}

KeychainForget finish_reset_forget(const std::filesystem::path& data_dir) {
  return finish_keychain_forget(
      data_dir, ForgetHooks{[&](const std::vector<std::string>& old) { return forget_old_token(data_dir, old); },
                            forget_saved_password});
}

vz::Task<vz::Status> unlink_velto(std::shared_ptr<AppState> state) {
  // The last installation's token is not this one's to tell the service of:
  // it is only forgotten, and while the keychain cannot, nothing is done.
  if (finish_reset_forget(state->data_dir).deviceToken) {
    auto token = read_device_token();
    co_return token ? link_failure(kKeychainWouldNotForget) : unlink_refusal(token.error());
  }
  std::string stored, id;
  {
    // The token is read under the lock that a link holds, so the forget
    // below is of the token read here and no other.
    std::unique_lock lock(g_link_mu);
    // A token the keychain will not give could be neither told to the
    // service nor deleted: the link stays whole until the keychain answers.
    auto token = read_device_token();
    if (!token) {
      vz::log::warn(kStateTarget, "could not read the device token in the keychain: {}", token.error().chain_text());
      co_return unlink_refusal(token.error());
    }
    if (!*token) {
      lock.unlock();
      forget_velto_link(*state);
      co_return vz::ok();
    }
    stored = **token;
    id = link_id(stored);
    // The forget is recorded before anything leaves this computer, and the
    // token is deleted before the service is told: a delete the keychain
    // refuses puts the label back, so the link stays as it was.
    auto begun = begin_forget(state->data_dir, id);
    if (!begun) {
      vz::log::warn(kStateTarget, "could not remove the account link from the settings: {}",
                    begun.error().chain_text());
      co_return link_failure(kCouldNotRemoveLink);
    }
    if (auto removed = delete_forgotten_token(id); !removed) {
      auto restored = Settings::change(state->data_dir, [&](Settings& s) {
        if (*begun && !s.veltoAccount) s.veltoAccount = **begun;
        if (s.veltoForgetting == id) s.veltoForgetting.reset();
      });
      if (!restored)
        vz::log::warn(kStateTarget, "could not save the account link in the settings: {}",
                      restored.error().chain_text());
      co_return unlink_refusal(removed.error());
    }
  }
  auto client = http_client();
  if (client) (void)co_await service_request(**client, "DELETE", "/api/zozevadir/token", std::nullopt, stored);
  {
    std::lock_guard lock(g_link_mu);
    if (auto ended = end_forget(state->data_dir, id); !ended)
      vz::log::warn(kStateTarget, "could not remove the account link from the settings: {}", ended.error().chain_text());
  }
  co_return vz::ok();
}

vz::Task<vz::Status> connect_velto(std::shared_ptr<AppState> state, BrowserOpener open, PollClock clock) {
  auto client = http_client();
  if (!client) co_return link_failure(kCouldNotReachVelto);
  vz::Json body = vz::Json::object();
  body["zozevadirId"] = zozevadir_id(*state);
  auto answer = co_await service_request(**client, "POST", "/api/zozevadir/connect", body.dump(), std::nullopt);
  vz::Status status = answer ? service_status(static_cast<uint16_t>(answer->status)) : vz::Status(answer.error());
  if (!status) {
    if (refused_status(status.error()) == 404) {
      if (!open(std::string(kSiteOrigin) + "/zozevadir")) co_return link_failure(kNoBrowser);
      co_return vz::ok();
    }
    co_return link_failure(kCouldNotReachVelto);
  }
  auto object = parse_service_json(*answer);
  std::optional<ConnectStart> start = object ? read_connect_start(*object) : std::nullopt;
  if (!start) co_return link_failure(kCouldNotReachVelto);

  PendingLink waiting;
  waiting.state = "waiting";
  waiting.code = start->code;
  state->pending_link.set(waiting);
  if (!open(std::string(kSiteOrigin) + "/zozevadir?connect=" + start->code)) {
    state->pending_link.set(PendingLink{});
    co_return link_failure(kNoBrowser);
  }
  boost::asio::co_spawn(boost::asio::make_strand(state->executor),
                        claim_link(start->code, start->secret, claim_interval(start->pollMs), *client, state,
                                   std::move(clock)),
                        boost::asio::detached);
  co_return vz::ok();
}

vz::Task<void> claim_link(std::string code, std::string secret, std::chrono::milliseconds interval,
                          std::shared_ptr<vz::http::Client> client, std::shared_ptr<AppState> state,
                          PollClock clock) {
  const auto started = clock.now();
  vz::Json body = vz::Json::object();
  body["secret"] = secret;
  const std::string claim = body.dump();
  for (;;) {
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count() > 599) break;
    co_await clock.sleep(interval);
    if (pending_code(*state) != code) co_return;
    auto answer = co_await service_request(*client, "POST", "/api/zozevadir/connect/claim", claim, std::nullopt);
    if (!answer) continue;
    long status = answer->status;
    if (status == 202 || status == 401 || status == 429 || (status >= 500 && status <= 599)) continue;
    if (status != 200) break;
    auto object = parse_service_json(*answer);
    std::optional<Got> got = object ? read_got(*object) : std::nullopt;
    if (!got) continue;
    auto linked = link_velto_account(*state, got->token, got->account);
    state->pending_link.set(linked ? PendingLink{} : failed_link(linked.error().message()));
    co_return;
  }
  state->pending_link.with([&](PendingLink& p) {
    if (p.code == code) p = failed_link(kTookTooLong);
  });
}

}  // namespace velto_zozevadir_lib
