// The shared HTTP client: libcurl requests run on a small bounded pool of
// worker threads and complete on the awaiting coroutine's executor. TLS peer
// and host verification are always on; extra trust anchors are only ever
// handed in by code (the Apple root of the account client, a test CA).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vz/async.hpp"
#include "vz/result.hpp"

namespace vz::http {

enum class HttpError {
  Timeout,        // connect or whole-request time limit passed
  Connect,        // name resolution or TCP/proxy connection failed
  Tls,            // TLS handshake or certificate check failed
  Send,           // the request could not be sent or the answer not received
  InvalidUrl,
  InvalidHeader,  // a header name or value that HTTP does not allow
  Status,         // a reply with a 4xx or 5xx status (see status_error)
  Body,           // a reply body that could not be read
  Build,          // the client could not be made (bad trust anchor, ...)
};

// Ordered header list; names keep the case they are written with.
struct Headers {
  std::vector<std::pair<std::string, std::string>> items;

  // Replaces every value of `name` (compared without case) by this one, in
  // the place of the first; appends a new name at the end.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) { items.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name`, compared without case.
  std::optional<std::string> get(std::string_view name) const;
  size_t count(std::string_view name) const;
  // Applies `other` over this map: each name in it replaces all values here.
  void merge(const Headers& other);
  size_t size() const { return items.size(); }
};

// A header value HTTP accepts: visible ASCII, blank and horizontal tab.
bool valid_header_value(std::string_view value);
// A header name HTTP accepts (an RFC 9110 token).
bool valid_header_name(std::string_view name);
// Checks a header; the error is InvalidHeader naming the header.
Status check_header(std::string_view name, std::string_view value);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // This request's whole-request limit in place of the client's.
  std::optional<std::chrono::milliseconds> timeout;
  // The answer body is read up to this many bytes: a longer one (declared
  // or received) fails with Body and is not read further.
  std::optional<size_t> max_body;
  // When false the answer body is received and dropped (only the status and
  // headers are wanted).
  bool keep_body = true;
};

struct Response {
  long status = 0;
  std::string url;  // the final URL after redirects
  Headers headers;
  std::string body;

  bool is_error_status() const { return status >= 400 && status <= 599; }
  bool is_success() const { return status >= 200 && status <= 299; }
  // The body as text: the charset of Content-Type (UTF-8 unless named
  // otherwise; ISO-8859-1 and US-ASCII are converted), a leading byte-order
  // mark dropped and invalid UTF-8 sequences replaced with U+FFFD.
  std::string text() const;
};

struct ClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{60'000};
  // Certificates (PEM, or DER) trusted beside the system's roots.
  std::vector<std::string> extra_anchors;
  // Redirects followed at most (0: none are followed).
  int max_redirects = 10;
  // Only https redirects are followed when set.
  bool https_redirects_only = true;
  // Largest reply body accepted (0: no limit); a larger one fails with Body.
  size_t max_body_bytes = 0;
  // Header names go out in title case ("X-Apple-I-Md-M") when set; such a
  // client speaks HTTP/1.1 only.
  bool title_case_headers = false;
};

// "x-apple-i-md-m" -> "X-Apple-I-Md-M".
std::string title_case(std::string_view name);

// "HTTP status client error (404 Not Found) for url (https://...)", kind
// Status, the status number as its detail (long).
Error status_error(long status, std::string_view url);
// The HTTP status of the first Status error in the chain.
std::optional<long> find_status(const Error& e);
// The error's own text, then "Caused by: <cause>" for each cause, every line
// ended by a line feed.
std::string format_error_chain(const Error& e);

class Client {
 public:
  // Fails with Build when an extra anchor cannot be read as a certificate.
  static Result<std::shared_ptr<Client>> create(ClientOptions options);

  // Sends the request; the reply whatever its status, or the error of the
  // transport (Timeout, Connect, Tls, Send, InvalidUrl, InvalidHeader).
  Task<Result<Response>> send(Request request) const;

  const ClientOptions& options() const { return opts_; }

  struct Private;
  explicit Client(ClientOptions o, std::shared_ptr<Private> p) : opts_(std::move(o)), p_(std::move(p)) {}

 private:
  ClientOptions opts_;
  std::shared_ptr<Private> p_;
};

}  // namespace vz::http
