// Apple's developer services: the session that a sign-in produces, the URL of
// an action, the headers that prove the account and the machine, the request
// envelope, the checks of the reply and the ways callers take a reply apart.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tandril/anisette/anisette.hpp"
#include "tandril/auth/apple_account.hpp"
#include "tandril/auth/grandslam.hpp"
#include "tandril/util/async_rw_lock.hpp"
#include "tandril/util/plist.hpp"
#include "vz/async.hpp"
#include "vz/http_client.hpp"
#include "vz/plist.hpp"
#include "vz/result.hpp"

namespace tandril::dev::developer_session {

// Where the developer services are reached: "https://" and Apple's host. A
// setting, so that tests can point it at loopback.
inline constexpr std::string_view kDefaultServicesBase = "https://developerservices2.apple.com";
// The client identifiers every action carries: settings of the build.
#ifndef VZ_DEVELOPER_CLIENT_ID
#define VZ_DEVELOPER_CLIENT_ID "XABBG36SBA"
#endif
#ifndef VZ_DEVELOPER_PROTOCOL_VERSION
#define VZ_DEVELOPER_PROTOCOL_VERSION "QH65B2"
#endif
inline constexpr std::string_view kClientId = VZ_DEVELOPER_CLIENT_ID;
inline constexpr std::string_view kProtocolVersion = VZ_DEVELOPER_PROTOCOL_VERSION;

enum class DeveloperDeviceType { Any, Ios, Tvos, Watchos };

// "", "ios/", "tvos/", "watchos/"; no type given counts as Ios.
std::string_view platform_segment(std::optional<DeveloperDeviceType> type);

// The account's anisette source as a session shares it: the provider and the
// cached data, refreshed by one request at a time.
struct SharedAnisette {
  explicit SharedAnisette(anisette::AnisettePart p) : part(std::move(p)) {}
  util::AsyncRwLock refresh;
  anisette::AnisettePart part;
};

// The list replies of one piece of work, such as one attempt of an install:
// each list action ("listAppIds", "listDevices", ...) with the same fields is
// asked for once and its reply kept until a request that may change that
// list goes out. Only replies without Apple's refusal are kept, and only
// when nothing that may change the list went out while the reply was on its
// way: Apple may have answered before the change reached it.
class ListCache {
 public:
  std::optional<vz::PlistDict> find(const std::string& key) const;
  // Taken when a list `action` goes out, handed to keep with its reply.
  uint64_t version(std::string_view action) const;
  // Keeps the reply unless the list's version moved past `asked_at`.
  void keep(std::string action, std::string key, vz::PlistDict reply, uint64_t asked_at);
  // Forgets the lists that `action` may change; an action not known here
  // may change any of them.
  void changed_by(std::string_view action);
  // Forgets the replies of one list action, so that it goes out again.
  void forget(std::string_view list_action);
  size_t size() const;

 private:
  struct Kept {
    std::string action;
    vz::PlistDict reply;
  };
  uint64_t version_locked(std::string_view action) const;
  void forget_locked(std::string_view list_action);

  mutable std::mutex mu_;
  std::map<std::string, Kept> kept_;
  // How often each list was forgotten, and how often all of them were.
  std::map<std::string, uint64_t, std::less<>> forgotten_;
  uint64_t all_forgotten_ = 0;
};

struct DeveloperSession {
  auth::apple_account::AppToken token;  // the Xcode token; only its text is sent
  std::string adsid;
  std::shared_ptr<const auth::grandslam::GrandSlam> grandslam;
  std::shared_ptr<SharedAnisette> anisette;
  std::string services_base = std::string(kDefaultServicesBase);
  // When set, send_request answers a list it was asked before from here.
  std::shared_ptr<ListCache> lists;

  // Asks the signed-in account for its Xcode token and makes the session,
  // which shares the account's GrandSlam client and anisette source.
  static vz::Task<vz::Result<DeveloperSession>> from_account(
      auth::apple_account::AppleAccount& account, std::string services_base = std::string(kDefaultServicesBase));

  // The current anisette data (cached while fresh, provisioning first when needed).
  vz::Task<vz::Result<anisette::AnisetteDataPtr>> anisette_data() const;

  // The anisette header map with X-Apple-GS-Token and X-Apple-I-Identity-Id.
  vz::Task<vz::Result<vz::http::Headers>> request_headers() const;

  // The reply dictionary with Apple's own refusal beside it (a non-zero
  // resultCode), or the error when no usable reply arrived.
  struct Reply {
    vz::PlistDict dict;
    std::optional<vz::Error> server_error;
  };
  vz::Task<vz::Result<Reply>> send_request(std::string url, std::optional<vz::PlistDict> body) const;

  // Tells the kept lists that a change like `action` went out by another way
  // than send_request (Apple's JSON API).
  void note_change(std::string_view action) const {
    if (lists) lists->changed_by(action);
  }

  // The next `list_action` goes out to Apple even when a reply of it is
  // kept: for a list that another computer may have changed meanwhile.
  void read_again(std::string_view list_action) const {
    if (lists) lists->forget(list_action);
  }
};

// base + "/services/QH65B2/" + segment + action + ".action?clientId=XABBG36SBA";
// listTeams never carries a platform segment.
std::string developer_services_url(std::string_view services_base, std::string_view action,
                                   std::optional<DeveloperDeviceType> type);
inline std::string developer_services_url(const DeveloperSession& session, std::string_view action,
                                          std::optional<DeveloperDeviceType> type) {
  return developer_services_url(session.services_base, action, type);
}

// The envelope every action sends (clientId, protocolVersion, a new upper-case
// requestId, userLocale), followed by the action's own fields in their order.
vz::PlistDict request_envelope(const std::optional<vz::PlistDict>& body);

// The whole reply; Apple's refusal becomes the error.
vz::Task<vz::Result<vz::PlistDict>> send_developer_request(const DeveloperSession& session, std::string url,
                                                           std::optional<vz::PlistDict> body);

// The record under `key`. Data Apple sent is used even beside a refusal;
// Apple's refusal wins over a missing key.
template <class T>
using RecordRead = std::function<vz::Result<T>(const vz::Plist&)>;

vz::Error extraction_failed(const vz::Error& cause);

// `whole`, when given, receives the reply dictionary of a read that succeeded.
template <class T>
vz::Task<vz::Result<T>> send_request_for_key(const DeveloperSession& session, std::string url,
                                             std::optional<vz::PlistDict> body, std::string key, RecordRead<T> read,
                                             vz::PlistDict* whole = nullptr) {
  auto reply = co_await session.send_request(std::move(url), std::move(body));
  if (!reply) co_return std::move(reply).error();
  auto value = util::plist::plist_get_struct<T>(reply->dict, key, read);
  if (value) {
    if (whole) *whole = std::move(reply->dict);
    co_return std::move(value).value();
  }
  if (reply->server_error) co_return std::move(*reply->server_error);
  co_return extraction_failed(value.error());
}

}  // namespace tandril::dev::developer_session

namespace tandril::dev {
using developer_session::DeveloperDeviceType;
using developer_session::DeveloperSession;
}  // namespace tandril::dev
