// The client of Apple's account service (GrandSlam): the standard header set
// of Apple requests, property-list requests with the 429 rule, the status
// check and the URL bag.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vz/async.hpp"
#include "vz/http_client.hpp"
#include "vz/plist.hpp"
#include "vz/result.hpp"

namespace tandril::auth::grandslam {

inline constexpr std::string_view kXcodeVersion = "27.0 (27A5218g)";
inline constexpr std::string_view kAppInfo = "com.apple.gs.xcode.auth";
// Largest reply of Apple or of an anisette server that is read.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

struct GrandSlam {
  std::string client_info;
  std::string user_agent;
  vz::PlistDict url_bag;
  std::shared_ptr<vz::http::Client> http;
  // Rewrites every request URL when set (see middleware::forwarded_url).
  std::optional<std::string> forwarding_prefix;

  // Sends a request through the client (and its forwarding rewrite).
  vz::Task<vz::Result<vz::http::Response>> send(vz::http::Request request) const;

  // Content-Type, Accept, X-Mme-Client-Info, User-Agent, X-Xcode-Version,
  // X-Apple-App-Info, Connection.
  vz::Result<vz::http::Headers> standard_headers(bool json = false) const;
  vz::Result<vz::http::Request> get(std::string url) const;
  vz::Result<vz::http::Request> post(std::string url) const;
  vz::Result<vz::http::Request> patch(std::string url) const;

  // POSTs `body` as an XML property list and gives the reply's `Response`
  // dictionary. With a retry count a 429 reply is sent again after a pause,
  // at most that many times.
  vz::Task<vz::Result<vz::PlistDict>> plist_request(std::string url, const vz::PlistDict& body,
                                                     std::optional<vz::http::Headers> extra_headers,
                                                     std::optional<uint32_t> retries) const;

  vz::Result<std::string> url_bag_get(std::string_view key) const;
};

// The standard headers for a client info and user agent.
vz::Result<vz::http::Headers> standard_headers(std::string_view client_info, std::string_view user_agent, bool json);

// The given dictionary when GrandSlam reports success, else AuthWithMessage
// with `ec` and `em`.
vz::Result<vz::PlistDict> check_grandslam_status(vz::PlistDict response);

// The pause before resend number `attempt` (0 for the first) after a 429: the
// Retry-After seconds when given, else 1, 2, 4 ... seconds, capped at 30 s.
std::chrono::milliseconds retry_pause(const std::optional<std::string>& retry_after, unsigned attempt);

// The `{Header: {Version: "1.0.1"}, Request: ...}` envelope.
vz::PlistDict request_envelope(vz::PlistDict request);

// Reads a reply body as a property-list dictionary (XML, or binary).
vz::Result<vz::PlistDict> parse_plist_dict(const vz::http::Response& response);

}  // namespace tandril::auth::grandslam

namespace tandril::auth::middleware {
// `prefix` followed by the percent-encoded full URL (everything but
// A-Z a-z 0-9 - . _ ~ encoded, upper-case hex).
std::string forwarded_url(std::string_view prefix, std::string_view url);
}  // namespace tandril::auth::middleware
