// The install job's steps: what a job carries and the step deadlines, finding
// the phone, the package download, the facts read from the package and the
// signed app, the free Apple ID limits, and the copy, install and check on
// the phone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/clock.hpp"
#include "app/errors.hpp"
#include "app/jobs.hpp"
#include "app/phone.hpp"
#include "app/phones/phone_facts.hpp"
#include "app/readings.hpp"
#include "app/snapshot_sources.hpp"
#include "tandril/dev/app_ids.hpp"
#include "vz/async.hpp"
#include "vz/log.hpp"
#include "vz/result.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

struct AppState;

inline constexpr std::string_view kInstallTarget = "velto_zozevadir_lib::install";

// ---- Job types and step deadlines ----

enum class InstallStep { FindPhone, Trust, Download, SignIn, Sign, Copy };
const char* install_step_name(InstallStep step);
// The sentence that becomes the job's message when the step's deadline passes.
std::string step_timeout_sentence(InstallStep step);
// The deadline of a step (the download's is per read).
std::chrono::seconds step_deadline(InstallStep step);

struct UnpackedApp {
  std::filesystem::path app_dir;
  std::string bundle_id;
  std::string display_name;
  std::optional<std::string> build;
  std::optional<std::string> signed_bundle_id;
  // The id the package itself carries, before any rewrite.
  std::string package_bundle_id;
};

struct AppPresence {
  enum Kind { OnPhone, Missing, Unchecked } kind = Unchecked;
  std::optional<std::string> build;  // what the phone reports, with OnPhone
};
const char* app_presence_name(AppPresence::Kind kind);

// Runs `work` under the step's deadline (as the phone clock scales it): its
// result, or the step's time-out sentence (a UserError) once the deadline has
// passed, after which the work is dropped.
template <class T>
vz::Task<vz::Result<T>> with_step_deadline(InstallStep step, std::chrono::seconds limit,
                                           vz::Task<vz::Result<T>> work) {
  auto out = co_await vz::with_timeout(std::move(work), phone_clock::scaled(limit));
  if (out) co_return std::move(*out);
  vz::log::warn(kInstallTarget, "install step {} ran out of time after {} s", install_step_name(step),
                limit.count());
  co_return user_error(step_timeout_sentence(step));
}

// ---- Finding the phone ----

// The phone to install on: the listed phone with the udid, or the saved
// Wi-Fi phone reached over the network, or the one phone there is.
vz::Task<vz::Result<Phone>> find_phone_step(AppState& state, std::optional<std::string> udid);

// ---- IPA download ----

inline constexpr uint64_t kMaxIpaSize = uint64_t{2147483648};

struct DownloadFailure {
  bool retryable = false;
  std::string sentence;
};

struct DownloadOptions {
  std::chrono::seconds connect_timeout{20};
  // How long the answer's head and each read of the body may take.
  std::chrono::seconds stall{60};
  uint64_t max_size = kMaxIpaSize;
  // Certificates (PEM) trusted beside the system's roots; tests only.
  std::vector<std::string> extra_anchors;
};

// Streams the package at `url` to `target` through a ".part" twin.
vz::Task<std::optional<DownloadFailure>> download_ipa(AppState& state, std::string job_id, std::string url,
                                                      std::filesystem::path target,
                                                      DownloadOptions options = {});
// Whether a redirect is followed: at most 4 addresses requested so far, and
// the next one is https.
bool ipa_redirect_policy(std::string_view next_url, size_t requested_so_far);
// The scheme, host and path of an address (never its query or user part), for logs.
std::string url_for_log(std::string_view url);
// Logs the context and the error and gives the disk-space sentence.
std::string disk_write_failure(std::string_view context, std::string_view error_text);
std::string plist_write_failure(std::string_view context, std::string_view error_text);

// ---- IPA and profile facts ----

std::optional<std::string> read_minimum_os_version(const std::filesystem::path& ipa);
std::vector<uint32_t> version_parts(std::string_view text);
bool version_is_below(std::string_view phone, std::string_view minimum);
std::optional<vz::UtcTime> profile_expires_at(const std::filesystem::path& app_dir);

// ---- Free Apple ID limits ----

AppIdQuota next_app_id_free_at(const tandril::dev::ListAppIdsResponse& response, vz::UtcTime now);
std::optional<std::string> bundle_id_from_app_identifier(const ProfileSummary& profile);
std::optional<int64_t> days_left(const ProfileSummary& profile);
// The team's kind from Apple's listing (Unknown counts as none), the App ID
// maximum and the life in days of a profile of the service's apps: the
// evidence wins over Apple only when both pieces agree; none when unsure.
std::optional<TeamKind> resolve_team_kind(std::optional<TeamKind> listed, std::optional<int64_t> max_quantity,
                                          std::optional<int64_t> profile_days);
bool free_app_limit_reached(const std::vector<ProfileSummary>& profiles, std::string_view bundle_id,
                            vz::UtcTime now);
// Distinct application identifiers of the free, unexpired profiles.
size_t count_free_apps(const std::vector<ProfileSummary>& profiles, vz::UtcTime now);
size_t count_missing_app_ids(const std::vector<std::string>& identifiers, const std::vector<std::string>& needed);
std::string app_id_limit_message(std::optional<vz::UtcTime> at);
std::string fail_app_id_limit(AppState& state, const std::string& job_id, std::string sentence);

// ---- Copy, install and check on the phone ----

// Sets the job's progress to the copied fraction scaled into 0 .. 0.70.
void copy_progress(AppState& state, const std::string& job_id, double fraction);

struct CopyInput {
  Phone phone;
  std::filesystem::path signed_app_dir;
  std::string lookup_id;                      // the signed bundle id, else the unpacked one
  std::optional<std::string> expected_build;  // the unpacked app's CFBundleVersion
};

struct CopyOutcome {
  Phone phone;  // the phone the successful try used
};

// The installing phase: copy (one more try after a time-out or a dropped
// connection), install, check, then the optional signer trust and Wi-Fi step.
// The error is one user sentence; the job's code may be set on the way.
vz::Task<vz::Result<CopyOutcome>> copy_install_check(AppState& state, std::string job_id, CopyInput input);

}  // namespace velto_zozevadir_lib
