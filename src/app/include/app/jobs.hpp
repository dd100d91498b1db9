// The install job table: every install, whoever asks for it, is one job that
// the install task moves along until it ends done or failed.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vz/time.hpp"

namespace velto_zozevadir_lib {

struct AppState;

enum class JobState { Connecting, Downloading, Signing, Installing, Done, Failed };
const char* job_state_text(JobState s);

struct InstallJob {
  std::string id;
  JobState state = JobState::Connecting;
  std::string message;
  float progress = 0;
  std::string appName;
  std::optional<std::string> bundleId;
  std::optional<std::string> deviceUdid;
  std::optional<std::string> appId;
  vz::UtcTime startedAt{};
  std::optional<vz::UtcTime> expiresAt;
  std::optional<vz::UtcTime> finishedAt;
  const char* reason = nullptr;  // never set
  const char* code = nullptr;    // failure code of a failed job
};

// Where the package of an install comes from.
struct IpaSource {
  struct Download {
    std::string url;
  };
  struct Saved {
    std::filesystem::path path;
  };
  std::variant<Download, Saved> from;
};

struct InstallRequest {
  std::string ipaUrl;
  IpaSource source;
  std::string appName;
  std::optional<std::string> bundleId;
  std::optional<std::string> udid;
  std::optional<std::string> appId;
};

using JobTable = std::map<std::string, InstallJob>;

// Creates the job, drops jobs that finished a day ago or earlier, starts the
// install task and answers the job id at once.
std::string start_install_job(const std::shared_ptr<AppState>& state, InstallRequest request);
std::optional<InstallJob> job_by_id(AppState& state, const std::string& id);
void set_job_state(AppState& state, const std::string& id, JobState s, std::string message);
void set_job_message(AppState& state, const std::string& id, std::string message);
void set_job_progress(AppState& state, const std::string& id, float progress);
void set_job_failure_kind(AppState& state, const std::string& id, const char* code);
std::string fail_job(AppState& state, const std::string& id, const char* code, std::string message);
void finish_job(AppState& state, const std::string& id, JobState final_state, std::string message);
std::vector<InstallJob> all_jobs(AppState& state);

// True for the service's own iPhone app ("one.velto.ios" and its extensions).
bool is_velto_app(const std::string& bundle_id);

}  // namespace velto_zozevadir_lib
