/*
 * Sends HTTP requests with libcurl and returns replies or HttpError values. Client::create parses
 * extra trust anchors and prepares one certificate store; Client::send packs options, store and
 * request into a Job and awaits it on a small thread pool, because a transfer blocks its thread.
 * There perform() checks the headers, sets up a handle and runs it, while the callbacks fill a
 * Transfer with headers and body and may end it early. A reply with an error status still counts
 * as a success; status_error builds the error for it and find_status reads it back.
 */
#include "vz/http_client.hpp"

#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>

#include <boost/asio/thread_pool.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "trust_store.hpp"
#include "vz/pool_task.hpp"
#include "vz/utf8.hpp"

namespace vz::http {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// At most this many requests are in flight at once; more wait their turn.
constexpr int kWorkers = 8;

asio::thread_pool& worker_pool() {
  // Made on first use and shared by every Client, so the limit on parallel requests holds for the
  // whole process.
  static vz::ProcessPool pool(kWorkers);
  return pool.get();
}

void global_init() {
  // curl_global_init must come before any handle is made, and call_once keeps clients created in
  // parallel from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

// Puts the new value where the first match stood and drops later matches, ignoring case: A:1, B:2,
// a:3 with set("a", "9") becomes a:9, B:2.
void Headers::set(std::string_view name, std::string value) {
  bool placed = false;
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(items.size() + 1);
  for (auto& [n, v] : items) {
    if (iequal(n, name)) {
      if (!placed) {
        // Copied, not moved, because the string is used inside a loop.
        out.emplace_back(std::string(name), value);
        placed = true;
      }
      continue;
    }
    // Emptying the old entries is fine since items is replaced as a whole below.
    out.emplace_back(std::move(n), std::move(v));
  }
  if (!placed) out.emplace_back(std::string(name), std::move(value));
  items = std::move(out);
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : items) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

size_t Headers::count(std::string_view name) const {
  size_t c = 0;
  for (const auto& [n, v] : items) c += iequal(n, name) ? 1 : 0;
  return c;
}

// Values from other win, and of a name repeated there the last one stays. Passing the object
// itself isn't allowed, as set() rebuilds the list being walked.
void Headers::merge(const Headers& other) {
  for (const auto& [n, v] : other.items) set(n, v);
}

// Refusing control characters keeps CR and LF out, which would otherwise start a new header line.
// Bytes above 0x7e are refused too; an empty value is valid.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

Status check_header(std::string_view name, std::string_view value) {
  if (!valid_header_name(name)) return Error(HttpError::InvalidHeader, fmt::format("invalid HTTP header name '{}'", name));
  // The message names the header but leaves out its value.
  if (!valid_header_value(value)) return Error(HttpError::InvalidHeader, fmt::format("invalid HTTP header value for '{}'", name));
  return ok();
}

namespace {

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // A Latin-1 byte is its own code point, so two UTF-8 bytes always suffice: 0xE9 becomes C3
      // A9.
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

}  // namespace

// Decodes by the charset of Content-Type. Without one, or with a name not handled below, the body
// is read as UTF-8 and bad bytes are replaced.
std::string Response::text() const {
  std::string charset = "utf-8";
  if (auto ct = headers.get("Content-Type")) {
    std::string lower;
    for (char c : *ct) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    auto pos = lower.find("charset=");
    if (pos != std::string::npos) {
      charset = lower.substr(pos + 8);
      // Cuts off further parameters before the quotes go: charset="ISO-8859-1"; x=1 ends up as
      // iso-8859-1.
      auto end = charset.find_first_of("; ");
      if (end != std::string::npos) charset.resize(end);
      if (!charset.empty() && charset.front() == '"') charset.erase(0, 1);
      if (!charset.empty() && charset.back() == '"') charset.pop_back();
    }
  }
  std::string_view raw = body;
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252") {
    return latin1_to_utf8(raw);
  }
  // The UTF-8 byte order mark is not part of the text.
  if (raw.starts_with("\xef\xbb\xbf")) raw.remove_prefix(3);
  return lossy_utf8(raw);
}

// Lowers the rest of each word as well: "content-type" gives "Content-Type" and "ETAG" gives
// "Etag".
std::string title_case(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Meant for statuses from 400 up: whatever lies below 500 is labelled a client error.
Error status_error(long status, std::string_view url) {
  std::string reason = reason_phrase(status);
  std::string kind = status >= 500 ? "server error" : "client error";
  std::string text = reason.empty() ? fmt::format("HTTP status {} ({}) for url ({})", kind, status, url)
                                    : fmt::format("HTTP status {} ({} {}) for url ({})", kind, status, reason, url);
  // Stored as a long, the exact type find_status asks any_cast for; another integer type would not
  // be found.
  return Error(HttpError::Status, std::move(text)).with_detail(status);
}

// Walks on past a Status error that carries no long, so a deeper cause can still supply the
// number.
std::optional<long> find_status(const Error& e) {
  for (const Error* c = &e; c; c = c->cause()) {
    if (c->is(HttpError::Status)) {
      if (auto* s = std::any_cast<long>(&c->detail())) return *s;
    }
  }
  return std::nullopt;
}

// One line per error, and unlike Error::chain_text an empty message keeps its line.
std::string format_error_chain(const Error& e) {
  std::string out = e.message() + "\n";
  for (const Error* c = e.cause(); c; c = c->cause()) out += "Caused by: " + c->message() + "\n";
  return out;
}

// Owns its anchors and one reference to the store, and releases both at the end. Jobs share it, so
// it lives until the last transfer using it is done.
struct Client::Private {
  std::vector<X509*> anchors;
  // What this client's transfers trust: the shared system roots, or a store
  // of its own when it has extra anchors.
  X509_STORE* trust = nullptr;
  ~Private() {
    for (X509* x : anchors) X509_free(x);
    if (trust) X509_STORE_free(trust);
  }
};

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  global_init();
  auto p = std::make_shared<Private>();
  for (const std::string& cert : options.extra_anchors) {
    X509* x = nullptr;
    // The PEM marker decides the format; anything without it is parsed as DER. Only the first
    // certificate of a PEM text is read.
    if (cert.find("-----BEGIN") != std::string::npos) {
      BIO* bio = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
      x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    } else {
      // d2i_X509 moves the pointer it is given, hence a local one.
      const unsigned char* d = reinterpret_cast<const unsigned char*>(cert.data());
      x = d2i_X509(nullptr, &d, static_cast<long>(cert.size()));
    }
    // Anchors parsed so far are freed by ~Private on this return.
    if (!x) return Error(HttpError::Build, "a trust anchor of the HTTP client is not a certificate");
    p->anchors.push_back(x);
  }
  p->trust = tls::trust_store(p->anchors);
  return std::make_shared<Client>(std::move(options), std::move(p));
}

namespace {

// State of one transfer, shared between perform() and the libcurl callbacks through their user
// pointer.
struct Transfer {
  std::string body;
  Headers headers;
  std::atomic<bool>* cancelled = nullptr;
  size_t max_body = 0;  // 0: no limit
  bool keep_body = true;
  // Set by a callback that ends the transfer, so perform() can tell this case from a network
  // failure.
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Claims the bytes as handled, so the transfer runs to its end without storing them.
  if (!t->keep_body) return size * n;
  // Checked before appending, so the body never exceeds the limit: with 8 of 10 bytes held, a
  // chunk of 3 is refused.
  if (t->max_body && t->body.size() + size * n > t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, size * n);
  return size * n;
}

// A declared Content-Length above the limit ends the transfer before the body.
bool declares_too_long(std::string_view name, std::string_view value, size_t max) {
  if (!max || !iequal(name, "content-length")) return false;
  unsigned long long declared = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
  // A number too big for the type, or no number at all, counts as not too long here; on_body still
  // counts the real bytes.
  return ec == std::errc() && declared > max;
}

// Called for each header line, the status line and the closing blank line included; the blank one
// has no colon and falls through.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.items.clear();  // a new reply (after a redirect or 100 Continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (t->keep_body && declares_too_long(line.substr(0, colon), value, t->max_body)) {
      t->too_large = true;
      return 0;
    }
    t->headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, reported as "request
  // cancelled".
  return t->cancelled->load() ? 1 : 0;
}

// Hands the client's prepared trust store to the handshake.
CURLcode on_ssl_ctx(CURL*, void* ctx, void* user) {
  auto* p = static_cast<Client::Private*>(user);
  // set1 takes a reference of its own, so the SSL_CTX can be freed without touching the client's
  // store.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), p->trust);
  return CURLE_OK;
}

// `sent`: the request went out, so what failed is the server's side.
Error transport_error(CURLcode code, const char* detail, bool sent) {
  // The error buffer has the more specific text but may be empty; then the general one is used.
  std::string text = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
  // An answer that does not start as HTTP is reported by the transfer as an
  // unsupported protocol (HTTP/0.9) or as a weird reply.
  if (sent && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY))
    return Error(HttpError::Send, "the server's reply is not HTTP: " + text);
  // CURLE_UNSUPPORTED_PROTOCOL gets this far only when nothing was sent, so it concerns the URL's
  // scheme.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error(HttpError::Timeout, "operation timed out: " + text);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Error(HttpError::Connect, "error trying to connect: " + text);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return Error(HttpError::Tls, "TLS error: " + text);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error(HttpError::InvalidUrl, "invalid URL: " + text);
    case CURLE_ABORTED_BY_CALLBACK:
      return Error(HttpError::Send, "request cancelled");
    case CURLE_TOO_MANY_REDIRECTS:
      return Error(HttpError::Send, "too many redirects: " + text);
    default:
      return Error(HttpError::Send, "error sending request: " + text);
  }
}

// Blocks the calling thread for the whole transfer. Once the handle exists and the check below has
// passed, the single return at the end follows the clean-up, so new code must not return in
// between.
Result<Response> perform(const ClientOptions& o, Client::Private* p, const Request& r, std::atomic<bool>* cancelled) {
  for (const auto& [n, v] : r.headers.items) VZ_TRY_STATUS(check_header(n, v));
  CURL* c = curl_easy_init();
  if (!c) return Error(HttpError::Send, "error sending request: no transfer handle");
  Transfer t;
  t.cancelled = cancelled;
  t.max_body = r.max_body.value_or(o.max_body_bytes);
  t.keep_body = r.keep_body;
  // libcurl writes here during the transfer, so it must outlive the handle's use.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hs = nullptr;
  for (const auto& [n, v] : r.headers.items) {
    std::string name = o.title_case_headers ? title_case(n) : n;
    // libcurl reads "Name:" as an order to drop the header; "Name;" sends it with an empty value.
    std::string line = v.empty() ? name + ";" : name + ": " + v;
    hs = curl_slist_append(hs, line.c_str());
  }
  // Otherwise libcurl would label the body as form data on its own.
  if (r.body && !r.headers.get("Content-Type")) hs = curl_slist_append(hs, "Content-Type:");
  // Keeps libcurl from adding "Expect: 100-continue" and waiting for the server before it sends a
  // body.
  hs = curl_slist_append(hs, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  // Transfers run on several threads, where timeouts by signal would not be safe to use.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  // The request's own timeout wins over the client's. It covers the whole transfer, connecting
  // included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.value_or(o.total_timeout).count()));
  // Title-case names exist only in HTTP/1.1 (HTTP/2 sends them in lower case
  // and drops Connection), so such a client never negotiates HTTP/2.
  if (o.title_case_headers) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl loads no CA file of its own: the client's store replaces it.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  // Runs when libcurl sets up a TLS context, before the handshake, so p->trust is in place when
  // the peer's certificate is checked.
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, p);
  if (o.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
    // Redirects have a scheme list of their own, so a request may start on http and still be
    // refused a redirect to http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, o.https_redirects_only ? "https" : "http,https");
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Progress reports are off by default, and without this on_progress would not run and cancelling
  // would have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (r.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (r.method == "HEAD") {
    // Setting only the method word to HEAD would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.body) {
    // The size is given first so that a body holding zero bytes isn't cut at the first one. The
    // data isn't copied, so the request must stay alive until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
  } else if (r.method == "POST") {
    // A POST without data would make libcurl read its body from standard input.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  CURLcode rc = curl_easy_perform(c);
  Result<Response> out = Error(HttpError::Send, "");
  // Tested first, since a callback that refuses data appears as a plain write error in rc.
  if (rc != CURLE_OK && t.too_large) {
    out = Error(HttpError::Body, fmt::format("reply body larger than {} bytes", t.max_body));
  } else if (rc != CURLE_OK) {
    long sent = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
    out = transport_error(rc, errbuf, sent > 0);
  } else {
    Response resp;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    char* eff = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
    // The pointer belongs to the handle, so the text is copied before the clean-up below.
    resp.url = eff ? eff : r.url;
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    out = std::move(resp);
  }
  // The handle uses the list without copying it, so it is freed only after the transfer.
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return out;
}

}  // namespace

namespace {

// Owns all that perform() needs, so the pool thread doesn't rely on the Client or on the caller's
// variables.
struct Job {
  ClientOptions opts;
  std::shared_ptr<Client::Private> priv;
  Request request;
  std::atomic<bool> cancelled{false};
  // Empty until run() has finished.
  std::optional<Result<Response>> outcome;

  void run() { outcome.emplace(perform(opts, priv.get(), request, &cancelled)); }
};

}  // namespace

Task<Result<Response>> Client::send(Request request) const {
  auto job = std::make_shared<Job>();
  job->opts = opts_;
  job->priv = p_;
  job->request = std::move(request);
  co_await run_on_pool(worker_pool(), job);
  // Needs the finished run() that the await above waits for; dereferencing an empty outcome would
  // be undefined.
  Result<Response> out = std::move(*job->outcome);
  co_return out;
}

}  // namespace vz::http
