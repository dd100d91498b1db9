// Reading the service's update and app lists: all or nothing, with the
// defaults of absent keys, unknown keys skipped and repeated keys refused.
#include <fmt/format.h>

#include "app/service/updater.hpp"
#include "vz/json.hpp"

namespace velto_zozevadir_lib {

namespace {

// A parse starts in read_document, which turns the body into one JSON object or an error; an
// ObjectReader over that object then fills a record key by key. Its list method hands each array
// element to a read function that builds an ObjectReader of its own, so nested records follow the
// same rules. The first failure returns at once through the VZ_TRY macros and the half-filled
// record is dropped with it, so a caller gets a complete result or one RecordError::Unreadable
// naming the problem.
vz::Error unreadable(std::string message) { return vz::Error(RecordError::Unreadable, std::move(message)); }

// Reads the keys of one object; every reader fills its field or fails.
class ObjectReader {
 public:
  // Keeps a reference and a view, not copies: the object and the record name must outlive the
  // reader.
  ObjectReader(const vz::Json& object, std::string_view record) : o_(object), record_(record) {}

  vz::Status required_text(const char* key, std::string& out) const {
    auto it = o_.find(key);
    if (it == o_.end()) return unreadable(fmt::format("missing field `{}` in {}", key, record_));
    return text(it, key, out);
  }
  // Absent: the default stays; null is refused.
  vz::Status text_or_default(const char* key, std::string& out) const {
    auto it = o_.find(key);
    if (it == o_.end()) return vz::ok();
    return text(it, key, out);
  }
  // Absent or null: none.
  vz::Status optional_text(const char* key, std::optional<std::string>& out) const {
    auto it = o_.find(key);
    if (it == o_.end() || it->is_null()) return vz::ok();
    std::string value;
    // text fills a plain string, so the value passes through a local, and a wrong type leaves out
    // as it was.
    VZ_TRY_STATUS(text(it, key, value));
    out = std::move(value);
    return vz::ok();
  }
  // Absent keeps the value the caller put in out; null is not a boolean, so it is refused.
  vz::Status flag_or_default(const char* key, bool& out) const {
    auto it = o_.find(key);
    if (it == o_.end()) return vz::ok();
    if (!it->is_boolean()) return wrong_type(key, "a boolean");
    out = it->get<bool>();
    return vz::ok();
  }
  // Builds on optional_text, so absent and null both give none. A string that does not parse as a
  // time is reported as a wrong type, just like a number would be.
  vz::Status optional_time(const char* key, std::optional<vz::UtcTime>& out) const {
    std::optional<std::string> value;
    VZ_TRY_STATUS(optional_text(key, value));
    if (!value) return vz::ok();
    auto t = vz::parse_rfc3339(*value);
    if (!t) return wrong_type(key, "an RFC 3339 date-time with an offset");
    out = *t;
    return vz::ok();
  }
  vz::Status optional_seconds(const char* key, std::optional<uint64_t>& out) const {
    auto it = o_.find(key);
    if (it == o_.end() || it->is_null()) return vz::ok();
    // A negative number, a fraction such as 5.0 and the string "5" all fail here; 0 passes, and no
    // range is applied.
    if (!it->is_number_unsigned()) return wrong_type(key, "a whole number of seconds");
    out = it->get<uint64_t>();
    return vz::ok();
  }
  // Absent: empty; null or another type: refused.
  template <class T, class Read>
  vz::Status list(const char* key, std::vector<T>& out, Read read) const {
    auto it = o_.find(key);
    if (it == o_.end()) return vz::ok();
    if (!it->is_array()) return wrong_type(key, "an array");
    for (const auto& element : *it) {
      // One bad element ends the whole list with its error. Elements already pushed stay in out,
      // which is harmless because the callers drop the record on failure.
      VZ_TRY(T value, read(element));
      out.push_back(std::move(value));
    }
    return vz::ok();
  }

 private:
  vz::Status text(vz::Json::const_iterator it, const char* key, std::string& out) const {
    // The type is checked before get, which would throw on anything but a string.
    if (!it->is_string()) return wrong_type(key, "a string");
    out = it->get<std::string>();
    return vz::ok();
  }
  vz::Error wrong_type(const char* key, const char* wanted) const {
    return unreadable(fmt::format("invalid type for `{}` in {}: expected {}", key, record_, wanted));
  }

  const vz::Json& o_;
  std::string_view record_;
};

vz::Result<vz::Json> read_document(std::string_view body, std::string_view record) {
  auto parsed = vz::parse_json(body);
  if (!parsed) return unreadable(fmt::format("{} is not JSON: {}", record, parsed.error().message()));
  // Repeated keys do not make the parse itself fail; they are collected beside the value and have
  // to be refused here. Only the first one is named.
  if (!parsed->duplicate_keys.empty())
    return unreadable(fmt::format("duplicate field `{}`", *parsed->duplicate_keys.begin()));
  if (!parsed->value.is_object()) return unreadable(fmt::format("{} is not an object", record));
  return std::move(parsed->value);
}

vz::Result<RemoteInstall> read_install(const vz::Json& j) {
  // Without this check a number or string in the array would be reported as a missing `appId`,
  // since a lookup in a non-object finds nothing.
  if (!j.is_object()) return unreadable("RemoteInstall is not an object");
  ObjectReader r(j, "RemoteInstall");
  RemoteInstall out;
  VZ_TRY_STATUS(r.required_text("appId", out.appId));
  VZ_TRY_STATUS(r.text_or_default("appName", out.appName));
  VZ_TRY_STATUS(r.required_text("udid", out.udid));
  VZ_TRY_STATUS(r.required_text("bundleId", out.bundleId));
  VZ_TRY_STATUS(r.optional_text("buildId", out.buildId));
  VZ_TRY_STATUS(r.optional_text("latestBuildId", out.latestBuildId));
  VZ_TRY_STATUS(r.optional_time("expiresAt", out.expiresAt));
  VZ_TRY_STATUS(r.flag_or_default("updateAvailable", out.updateAvailable));
  return out;
}

vz::Result<RemoteRequest> read_request(const vz::Json& j) {
  if (!j.is_object()) return unreadable("RemoteRequest is not an object");
  ObjectReader r(j, "RemoteRequest");
  RemoteRequest out;
  VZ_TRY_STATUS(r.required_text("appId", out.appId));
  VZ_TRY_STATUS(r.text_or_default("appName", out.appName));
  VZ_TRY_STATUS(r.required_text("udid", out.udid));
  VZ_TRY_STATUS(r.required_text("bundleId", out.bundleId));
  // Kept as plain text and not parsed, so a malformed time here does not fail the list, unlike
  // expiresAt in an install.
  VZ_TRY_STATUS(r.text_or_default("requestedAt", out.requestedAt));
  return out;
}

vz::Result<AccountApp> read_app(const vz::Json& j) {
  if (!j.is_object()) return unreadable("AccountApp is not an object");
  ObjectReader r(j, "AccountApp");
  AccountApp out;
  // Set before the keys are read, because flag_or_default leaves it alone when `built` is absent:
  // no key gives true, an explicit false wins.
  out.built = true;
  VZ_TRY_STATUS(r.required_text("id", out.id));
  VZ_TRY_STATUS(r.required_text("name", out.name));
  VZ_TRY_STATUS(r.required_text("bundleId", out.bundleId));
  VZ_TRY_STATUS(r.flag_or_default("built", out.built));
  VZ_TRY_STATUS(r.optional_text("updatedAt", out.updatedAt));
  return out;
}

}  // namespace

vz::Result<Updates> parse_updates(std::string_view body) {
  VZ_TRY(vz::Json o, read_document(body, "Updates"));
  ObjectReader r(o, "Updates");
  Updates out;
  // No key at this level is required: `{}` parses to no poll interval and two empty lists.
  VZ_TRY_STATUS(r.optional_seconds("pollSeconds", out.pollSeconds));
  VZ_TRY_STATUS(r.list("installs", out.installs, read_install));
  VZ_TRY_STATUS(r.list("requests", out.requests, read_request));
  return out;
}

vz::Result<AccountApps> parse_account_apps(std::string_view body) {
  VZ_TRY(vz::Json o, read_document(body, "AccountApps"));
  ObjectReader r(o, "AccountApps");
  AccountApps out;
  // An answer without `apps` is an empty list, not an error.
  VZ_TRY_STATUS(r.list("apps", out.apps, read_app));
  return out;
}

}  // namespace velto_zozevadir_lib
