// The package download: one GET streamed through libcurl to a ".part" twin
// of the target, moved over it when the whole body has arrived.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/thread_pool.hpp>
#include <curl/curl.h>

#include "app/install/install.hpp"
#include "app/service/velto.hpp"
#include "app/state.hpp"
#include "vz/fs.hpp"
#include "vz/pool_task.hpp"

namespace velto_zozevadir_lib {

namespace asio = boost::asio;

namespace {

constexpr const char* kExpired =
    "Velto did not hand over the app (the link may have expired), so press Install on iPhone in Velto again.";
constexpr const char* kTooLarge = "This app is too large for Zozevadir to install.";

// The flag in front is what get_ipa reads as `retryable`: true earns the download one more
// attempt, false ends it at once.
DownloadFailure retry(Sentence s) { return {true, sentence(s)}; }
DownloadFailure final_failure(std::string s) { return {false, std::move(s)}; }

// Built on first use and shared by every download. The transfers block for their whole length, so
// they run here and not on the executor of the coroutine that waits for them.
asio::thread_pool& download_pool() {
  static vz::ProcessPool pool(2);
  return pool.get();
}

// One download as a pool task. The transfer polls `cancelled` through its address, so the job must
// outlive run(); download_ipa reads `out` only after the pool has finished.
struct DownloadJob {
  DownloadOptions options;
  std::string url;
  std::filesystem::path target;
  std::function<void(float)> progress;
  std::atomic<bool> cancelled{false};
  std::optional<DownloadFailure> out;

  void run();
};

std::optional<DownloadFailure> download_blocking(const DownloadOptions& opts, std::string url,
                                                 const std::filesystem::path& target,
                                                 std::function<void(float)> progress, std::atomic<bool>* cancelled);

void DownloadJob::run() { out = download_blocking(options, url, target, progress, &cancelled); }

// What the request loop and the three curl callbacks share. curl calls them inside
// curl_easy_perform on the same thread, so the plain fields need no lock. `opts` and `cancelled`
// are borrowed from the caller.
struct Transfer {
  const DownloadOptions* opts = nullptr;
  std::filesystem::path part;
  std::function<void(float)> progress;
  std::atomic<bool>* cancelled = nullptr;

  // Per request.
  CURL* h = nullptr;
  std::string status_line;
  std::string location;
  long status = 0;
  // Set by any final head, a 404 included, whereas body_ok needs a 2xx head and an open file as
  // well.
  bool head_done = false;
  bool body_ok = false;  // a 2xx head was accepted and the file created
  // Stays empty when the server names no length; then no progress is reported and only on_body
  // enforces the size limit.
  std::optional<uint64_t> length;
  uint64_t written = 0;
  int fd = -1;
  // A callback that ends the transfer for its own reason leaves that reason here, since curl
  // itself reports just a generic abort.
  std::optional<DownloadFailure> failure;
  std::chrono::steady_clock::time_point last_activity;
};

std::string errno_text() { return vz::errno_text(errno); }

// curl hands over one header line per call, without a closing NUL. Returning anything but `len`
// stops the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  t->last_activity = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    t->status_line = std::string(line);
    while (!t->status_line.empty() && (t->status_line.back() == '\r' || t->status_line.back() == '\n'))
      t->status_line.pop_back();
    // An interim answer and the real one can arrive in the same transfer, so a new status line
    // drops the Location of the head before it.
    t->location.clear();
    return len;
  }
  // Header names ignore case. The size test keeps the nine-character comparison inside the line,
  // and the trimming turns "Location: /a/b" plus its line end into "/a/b".
  if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    t->location = std::string(v);
    return len;
  }
  if (line != "\r\n" && line != "\n") return len;
  long status = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return len;  // an interim answer; the real head follows
  t->status = status;
  t->head_done = true;
  // Returning 0 keeps redirect and error bodies out of the file. It also makes curl report a write
  // error, which is why download_blocking looks at the status before the result code.
  if (status < 200 || status > 299) return 0;  // the answer is judged after the transfer stops
  // curl leaves -1 here for an unknown length, so `length` stays empty.
  curl_off_t cl = -1;
  curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  if (cl >= 0) t->length = static_cast<uint64_t>(cl);
  if (t->length && *t->length > t->opts->max_size) {
    t->failure = final_failure(kTooLarge);
    return 0;
  }
  // Opened only after an accepted head, so a redirect or an error page creates no file. O_TRUNC
  // drops the remains of an earlier attempt, and O_NOFOLLOW makes the open fail if the name is a
  // symbolic link.
  t->fd = ::open(t->part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (t->fd < 0) {
    t->failure = final_failure(disk_write_failure("could not create the download file", errno_text()));
    return 0;
  }
  t->body_ok = true;
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->body_ok) return 0;
  t->last_activity = std::chrono::steady_clock::now();
  // Tested before the write, so the file cannot grow past max_size even when no length was
  // announced. A body of exactly max_size passes.
  if (t->written + len > t->opts->max_size) {
    t->failure = final_failure(kTooLarge);
    return 0;
  }
  // write() may take only part of the chunk: if 40000 of 65536 bytes go out, the next round offers
  // the remaining 25536. An interrupted call is repeated.
  size_t off = 0;
  while (off < len) {
    ssize_t w = ::write(t->fd, data + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->failure = final_failure(disk_write_failure("could not write the download", errno_text()));
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  t->written += len;
  // With 50 of 200 bytes written this reports 0.25; the lower bound of 1 avoids dividing by zero
  // when the announced length is 0.
  if (t->length && t->progress)
    t->progress(static_cast<float>(static_cast<double>(t->written) / static_cast<double>(std::max<uint64_t>(*t->length, 1))));
  return len;
}

// curl calls this regularly even while no data moves, which is how a cancel or a stall is noticed
// at all. A non-zero return aborts the transfer.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled->load()) return 1;
  // The clock starts with the request and restarts at each header line and body chunk, so a slow
  // connect counts towards the stall too.
  if (std::chrono::steady_clock::now() - t->last_activity >= phone_clock::scaled(t->opts->stall)) {
    if (!t->body_ok) {
      t->failure = retry(Sentence::DownloadStalled);
    } else {
      vz::log::warn(kInstallTarget, "ipa download stalled after {} bytes", t->written);
      t->failure = retry(Sentence::DownloadStalled);
    }
    return 1;
  }
  return 0;
}

// The next address of a redirect, resolved against the current one.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  // Setting the URL a second time on the same handle resolves a relative one against the first:
  // base path /x/y with location "z.ipa" gives /x/z.ipa.
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) out = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

std::string reason_of(const Transfer& t) {
  // "HTTP/1.1 404 Not Found" -> "404 Not Found"
  size_t sp = t.status_line.find(' ');
  if (sp == std::string::npos) return std::to_string(t.status);
  return t.status_line.substr(sp + 1);
}

// The whole download, blocking; nothing on success.
std::optional<DownloadFailure> download_blocking(const DownloadOptions& opts, std::string url,
                                                 const std::filesystem::path& target,
                                                 std::function<void(float)> progress, std::atomic<bool>* cancelled) {
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return final_failure(disk_write_failure("could not create the download folder", ec.message()));
  }
  std::filesystem::path part = target;
  // "download-7.ipa" is written as "download-7.part" in the same folder, so the final rename stays
  // on one file system.
  part.replace_extension("part");

  static std::once_flag once;
  // The global setup must happen once before the first handle, and two pool threads may arrive
  // here together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return final_failure(sentence(Sentence::DownloadFailed));
  std::string anchors;
  for (const auto& a : opts.extra_anchors) anchors += a + "\n";
  char errbuf[CURL_ERROR_SIZE];

  Transfer t;
  t.opts = &opts;
  t.part = part;
  t.progress = std::move(progress);
  t.cancelled = cancelled;
  t.h = h;
  size_t requested = 0;
  std::optional<DownloadFailure> out;
  // One round per address. Only an accepted redirect continues; every other result leaves the
  // loop.
  while (true) {
    ++requested;
    // The length, byte count, file and body_ok are not reset: they change only after a 2xx head,
    // and no round follows one.
    t.status_line.clear();
    t.location.clear();
    t.status = 0;
    t.head_done = false;
    t.last_activity = std::chrono::steady_clock::now();
    errbuf[0] = 0;
    // The reset clears all options but keeps open connections, so every option has to be set again
    // for each address.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    // curl must not follow redirects by itself, or the next address would bypass
    // ipa_redirect_policy.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The shared user agent (a literal, so its view ends in a NUL).
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.data());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                         phone_clock::scaled(opts.connect_timeout))
                                                                         .count()));
    // Keeps curl from using signals for its timeouts, which would be wrong on a pool thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Without this curl never calls on_tick, and neither cancel nor stall would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_tick);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (!anchors.empty()) {
      // NOCOPY makes curl keep the pointer, so `anchors` lives outside the loop and must stay
      // unchanged until the transfers are over.
      curl_blob blob{anchors.data(), anchors.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    CURLcode rc = curl_easy_perform(h);
    // The callbacks' own reason comes first, then the HTTP status, then curl's code, because the
    // first two also show up as a curl error.
    if (t.failure) {
      out = t.failure;
      break;
    }
    if (t.head_done && (t.status < 200 || t.status > 299)) {
      if (t.status >= 300 && t.status <= 399 && !t.location.empty()) {
        auto next = resolve(url, t.location);
        if (next && ipa_redirect_policy(*next, requested)) {
          url = *next;
          continue;
        }
      }
      vz::log::warn(kInstallTarget, "ipa download answered {}", reason_of(t));
      // A 503 or 429 may pass, so it is worth another try; a 404 or a refused redirect is final.
      out = (t.status == 429 || (t.status >= 500 && t.status <= 599)) ? retry(Sentence::DownloadFailed)
                                                                       : final_failure(kExpired);
      break;
    }
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
      if (!t.body_ok) {
        vz::log::warn(kInstallTarget, "ipa download did not start: {}", text);
      } else {
        vz::log::warn(kInstallTarget, "ipa download dropped after {} bytes: {}", t.written, text);
      }
      out = retry(Sentence::DownloadFailed);
      break;
    }
    if (!t.body_ok) {  // no answer head at all
      out = retry(Sentence::DownloadFailed);
      break;
    }
    break;
  }
  curl_easy_cleanup(h);

  // The data is flushed before the rename gives it the final name. close() runs on the failure
  // path too, but its error never replaces an earlier one.
  if (t.fd >= 0) {
    if (!out && ::fsync(t.fd) != 0)
      out = final_failure(disk_write_failure("could not write the download", errno_text()));
    if (::close(t.fd) != 0 && !out)
      out = final_failure(disk_write_failure("could not write the download", errno_text()));
  }
  if (!out && t.body_ok) {
    std::filesystem::rename(part, target, ec);
    if (ec) out = final_failure(disk_write_failure("could not keep the download", ec.message()));
  }
  // Without body_ok this download opened no part file, so there is nothing of its own to remove. A
  // failed removal leaves the first failure as the answer.
  if (out && t.body_ok) std::filesystem::remove(part, ec);
  return out;
}

}  // namespace

bool ipa_redirect_policy(std::string_view next_url, size_t requested_so_far) {
  return requested_so_far <= 4 && next_url.size() > 8 && next_url.substr(0, 8) == "https://";
}

// Keeps only scheme, host and path; the query, fragment, user and port are left out. An address
// that does not parse is logged as the placeholder.
std::string url_for_log(std::string_view url) {
  CURLU* u = curl_url();
  std::string out = "(address)";
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *path = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PATH, &path, 0);
    out = fmt::format("{}://{}{}", scheme ? scheme : "", host ? host : "", path ? path : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(path);
  }
  curl_url_cleanup(u);
  return out;
}

vz::Task<std::optional<DownloadFailure>> download_ipa(AppState& state, std::string job_id, std::string url,
                                                      std::filesystem::path target, DownloadOptions options) {
  auto job = std::make_shared<DownloadJob>();
  job->options = std::move(options);
  job->url = std::move(url);
  job->target = std::move(target);
  AppState* s = &state;
  // Called from the pool thread during the transfer. It holds a bare pointer, so the state must
  // outlive the download, and its own copy of the job id.
  job->progress = [s, job_id](float f) { set_job_progress(*s, job_id, f); };
  co_await vz::run_on_pool(download_pool(), job);
  std::optional<DownloadFailure> out = std::move(job->out);
  co_return out;
}

}  // namespace velto_zozevadir_lib
