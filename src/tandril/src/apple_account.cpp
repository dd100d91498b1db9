/*
 * Turns builder settings into a ready AppleAccount, and holds the parsers and debug text for
 * two-factor login data. build() takes the given anisette provider or a default one, wraps it with
 * a lock, reads the client info and passes that to make_grandslam. That function creates the HTTP
 * client and fetches the URL bag, from which later requests look up their endpoints. No login
 * takes place here; the account leaves with its connection prepared. Failures come back as
 * results, mostly wrapped with the step that failed.
 */
#include "tandril/auth/apple_account.hpp"

#include <fmt/format.h>

#include "tandril/anisette/remote_v3.hpp"
#include "tandril/apple_certificates.hpp"
#include "tandril/error.hpp"
#include "tandril/util/plist.hpp"
#include "vz/log.hpp"

namespace tandril::auth::apple_account {
namespace {
// One code covers every parse failure below; only the message says which field was wrong.
enum class RecordError { Invalid };

// Escapes just the double quote and the backslash, so a"b is printed as "a\"b". Other characters,
// line breaks included, pass through unchanged.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

// All four fields are required, and extra keys are ignored. The strings are checked before the id,
// so with several bad fields the first one in that order is reported.
vz::Result<TrustedNumber> parse_trusted_number(const vz::Json& v) {
  if (!v.is_object()) return vz::Error(RecordError::Invalid, "invalid type: expected struct TrustedNumber");
  TrustedNumber n;
  // Pairs each JSON key with the member it fills, so one loop applies the same checks to all
  // three. A new string field needs only another pair here.
  const std::pair<const char*, std::string*> strings[] = {
      {"numberWithDialCode", &n.number_with_dial_code}, {"lastTwoDigits", &n.last_two_digits}, {"pushMode", &n.push_mode}};
  for (const auto& [key, slot] : strings) {
    auto it = v.find(key);
    if (it == v.end()) return vz::Error(RecordError::Invalid, fmt::format("missing field `{}`", key));
    if (!it->is_string()) return vz::Error(RecordError::Invalid, fmt::format("invalid type for `{}`, expected a string", key));
    *slot = it->get<std::string>();
  }
  auto id = v.find("id");
  if (id == v.end()) return vz::Error(RecordError::Invalid, "missing field `id`");
  // The id must fit in 32 bits. The JSON library stores parsed negative numbers as signed and
  // other integers as unsigned, so each form has its own test: -1 fails the first, 4294967296 the
  // second, and 7.0 is refused because it is not an integer.
  if (!id->is_number_integer() || (id->is_number_integer() && !id->is_number_unsigned() && id->get<int64_t>() < 0) ||
      (id->is_number_unsigned() && id->get<uint64_t>() > UINT32_MAX)) {
    return vz::Error(RecordError::Invalid, "invalid value for `id`, expected u32");
  }
  n.id = static_cast<uint32_t>(id->get<uint64_t>());
  return n;
}

// One bad entry fails the whole list instead of being skipped. An empty array is valid and gives
// an empty vector.
vz::Result<std::vector<TrustedNumber>> parse_trusted_numbers(const vz::Json& value) {
  if (!value.is_array()) return vz::Error(RecordError::Invalid, "invalid type: expected a sequence");
  std::vector<TrustedNumber> out;
  for (const auto& item : value) {
    VZ_TRY(auto n, parse_trusted_number(item));
    out.push_back(std::move(n));
  }
  return out;
}

std::string debug_form(const TrustedNumber& n) {
  return fmt::format("TrustedNumber {{ number_with_dial_code: {}, last_two_digits: {}, push_mode: {}, id: {} }}",
                     quote_text(n.number_with_dial_code), quote_text(n.last_two_digits), quote_text(n.push_mode), n.id);
}

std::string debug_form(const std::vector<TrustedNumber>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + debug_form(list[i]);
  return out + "]";
}

// The phone id appears only for the two SMS states and the step only for NeedsExtraStep, the cases
// that print them.
std::string LoginState::debug() const {
  switch (kind) {
    case Kind::LoggedIn: return "LoggedIn";
    case Kind::NeedsDevice2FA: return "NeedsDevice2FA";
    case Kind::NeedsDevice2FAVerification: return "NeedsDevice2FAVerification";
    case Kind::NeedsSMS2FA: return fmt::format("NeedsSMS2FA({})", phone_id);
    case Kind::NeedsSMS2FAVerification: return fmt::format("NeedsSMS2FAVerification({})", phone_id);
    case Kind::NeedsUnknown2FA: return "NeedsUnknown2FA";
    case Kind::NeedsExtraStep: return fmt::format("NeedsExtraStep({})", quote_text(step));
    case Kind::NeedsLogin: return "NeedsLogin";
  }
  // Reached only if kind holds a value outside the cases above. Without a default label, compilers
  // can warn when a new state is not handled.
  return "NeedsLogin";
}

std::string_view apple_root_ca_der() { return apple_certificates::root_ca_der(); }

// The client is returned only after its URL bag has been filled, so a caller never gets one
// without it. The fetch itself goes through the new client's own send, which is why the other
// members are set first.
vz::Task<vz::Result<std::shared_ptr<grandslam::GrandSlam>>> make_grandslam(anisette::AnisetteClientInfo info,
                                                                          std::optional<std::string> prefix,
                                                                          std::string grandslam_base,
                                                                          std::vector<std::string> anchors) {
  vz::http::ClientOptions options;
  options.title_case_headers = true;
  options.max_body_bytes = grandslam::kMaxReplyBytes;
  // The Apple root goes in first and the caller's anchors are added after it, so they extend the
  // list and do not replace the root.
  options.extra_anchors.emplace_back(apple_root_ca_der());
  for (auto& a : anchors) options.extra_anchors.push_back(std::move(a));
  auto http = vz::http::Client::create(std::move(options));
  if (!http) co_return wrap(http.error(), "Failed to build HTTP client");

  auto headers = grandslam::standard_headers(info.client_info, info.user_agent, false);
  if (!headers) co_return std::move(headers).error();
  vz::log::debug("tandril::auth::grandslam", "Fetching URL bag from GrandSlam");
  // Works on a copy so that the special client info applies to the bag request alone; the client
  // keeps the value taken from info.
  vz::http::Headers bag_headers = *headers;
  bag_headers.set("X-Mme-Client-Info", std::string(kUrlBagClientInfo));

  auto gs = std::make_shared<grandslam::GrandSlam>();
  gs->client_info = info.client_info;
  gs->user_agent = info.user_agent;
  gs->http = *http;
  gs->forwarding_prefix = std::move(prefix);

  vz::http::Request req;
  req.url = grandslam_base + std::string(kUrlBagPath);
  req.headers = std::move(bag_headers);
  auto reply = co_await gs->send(std::move(req));
  if (!reply) co_return wrap(reply.error(), "Failed to fetch URL Bag");
  auto parsed = grandslam::parse_plist_dict(*reply);
  if (!parsed) co_return wrap(parsed.error(), "Failed to parse URL Bag plist");
  // A missing "urls" key and one that is not a dictionary give the same error. The dictionary is
  // then copied, because the parsed reply ends with this function.
  const vz::Plist* urls = parsed->find("urls");
  if (!urls || !urls->as_dict()) co_return message("URL Bag plist missing 'urls' dictionary");
  gs->url_bag = *urls->as_dict();
  co_return gs;
}

// The provider is moved out of the builder, while the other settings are copied. A second build()
// on the same builder would therefore use the default provider.
vz::Task<vz::Result<AppleAccount>> AppleAccountBuilder::build() {
  std::unique_ptr<anisette::AnisetteProvider> provider = std::move(provider_);
  if (!provider) {
    auto made = anisette::remote_v3::RemoteV3AnisetteProvider::make_default();
    if (!made) co_return std::move(made).error();
    provider = std::move(made).value();
  }
  auto locked = std::make_shared<anisette::LockedProvider>(std::move(provider));
  // A placeholder, overwritten in the block below. It is declared outside so that the result
  // outlives the block, whose end releases the shared lock before make_grandslam starts its
  // network request.
  vz::Result<anisette::AnisetteClientInfo> info = vz::Error(Report::Message, "");
  {
    auto guard = co_await locked->lock.lock_shared();
    info = co_await locked->provider->get_client_info();
  }
  if (!info) co_return wrap(info.error(), "Failed to get anisette client info");
  auto gs = co_await make_grandslam(*info, prefix_, endpoints_.grandslam_base, anchors_);
  if (!gs) co_return std::move(gs).error();

  AppleAccount account;
  account.email = email_;
  account.retry_429 = retry_429_;
  account.anisette.provider = std::move(locked);
  account.grandslam = *gs;
  account.two_factor_base = endpoints_.two_factor_base;
  co_return account;
}

}  // namespace tandril::auth::apple_account
