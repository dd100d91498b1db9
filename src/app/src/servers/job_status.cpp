/*
 * Turns an install job into the JSON object that clients poll for, and wraps that object in an
 * HTTP 200 answer. The text is assembled by hand in a fixed key order, with strings escaped by the
 * JSON library and floats written by a formatter of their own.
 */
#include "app/servers/job_status.hpp"

#include <charconv>
#include <cmath>

#include "app/errors.hpp"
#include "vz/json.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

namespace {

std::string text_json(const std::string& s) {
  // The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw on it.
  return vz::Json(s).dump(-1, ' ', false, vz::Json::error_handler_t::replace);
}

template <class T, class F>
std::string or_null(const std::optional<T>& v, F write) {
  return v ? write(*v) : std::string("null");
}

std::string time_json(const vz::UtcTime& t) { return text_json(vz::format_rfc3339(t)); }

}  // namespace

// JSON has no NaN or infinity, so those become null. A whole number gains a fraction to stay a
// float: 1 is written as 1.0, while 0.25 stays as it is.
std::string float_json(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, end);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// Connecting is shown as Downloading. An unset bundleId, deviceUdid, expiresAt or finishedAt is
// written as null, whereas reason, appId and code are left out.
std::string job_status_json(const InstallJob& job) {
  JobState shown = job.state == JobState::Connecting ? JobState::Downloading : job.state;
  std::optional<std::string> reason;
  if (job.state == JobState::Failed) reason = explain_apple_error(job.message);
  else if (job.reason) reason = job.reason;

  std::string out = "{";
  auto key = [&](const char* name, const std::string& value) {
    // Only the opening brace is there before the first key, so a length above 1 means a comma is
    // due.
    if (out.size() > 1) out += ",";
    out += "\"";
    out += name;
    out += "\":";
    out += value;
  };
  key("id", text_json(job.id));
  key("state", text_json(job_state_text(shown)));
  key("message", text_json(job.message));
  key("progress", float_json(job.progress));
  key("appName", text_json(job.appName));
  key("bundleId", or_null(job.bundleId, text_json));
  key("deviceUdid", or_null(job.deviceUdid, text_json));
  key("expiresAt", or_null(job.expiresAt, time_json));
  key("startedAt", time_json(job.startedAt));
  key("finishedAt", or_null(job.finishedAt, time_json));
  if (reason) key("reason", text_json(*reason));
  if (job.appId) key("appId", text_json(*job.appId));
  if (job.code) key("code", text_json(job.code));
  return out + "}";
}

http_server::Response job_status_answer(const InstallJob& job) {
  http_server::Response res{http_server::http::status::ok, 11};
  res.set(http_server::http::field::content_type, "application/json");
  res.body() = job_status_json(job);
  return res;
}

}  // namespace velto_zozevadir_lib
