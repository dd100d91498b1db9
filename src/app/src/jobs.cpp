/*
 * Keeps the table of install jobs: a job is entered when an install is requested, updated by id
 * while it runs, and stamped with its end time by finish_job. The work itself is done by the
 * run_install_job hook of the state, which gets the job's id. Each access goes through the table's
 * with, and readers receive copies. Finished jobs stay readable until a later start clears out the
 * old ones.
 */
#include "app/jobs.hpp"

#include <algorithm>

#include "app/state.hpp"
#include "vz/uuid.hpp"

namespace velto_zozevadir_lib {

const char* job_state_text(JobState s) {
  switch (s) {
    case JobState::Connecting: return "connecting";
    case JobState::Downloading: return "downloading";
    case JobState::Signing: return "signing";
    case JobState::Installing: return "installing";
    case JobState::Done: return "done";
    case JobState::Failed: return "failed";
  }
  return "failed";
}

// Accepts the id itself or the id followed by a dot and more: "one.velto.ios.AB12" matches,
// "one.velto.iosx" does not.
bool is_velto_app(const std::string& bundle_id) {
  static const std::string kApp = "one.velto.ios";
  return bundle_id == kApp || (bundle_id.size() > kApp.size() && bundle_id.starts_with(kApp) &&
                               bundle_id[kApp.size()] == '.');
}

namespace {

// An id that is not in the table is ignored without a word, so a late update for a cleared job
// does no harm. The callback runs while the table is held and should stay short.
template <class F>
void with_job(AppState& state, const std::string& id, F&& f) {
  state.job_table.with([&](JobTable& table) {
    auto it = table.find(id);
    if (it != table.end()) f(it->second);
  });
}

}  // namespace

std::string start_install_job(const std::shared_ptr<AppState>& state, InstallRequest request) {
  std::string id = vz::uuid_v4();
  state->opening_request.set(std::nullopt);
  InstallJob job;
  job.id = id;
  job.state = JobState::Connecting;
  job.message = "Starting";
  job.appName = request.appName;
  job.bundleId = request.bundleId;
  job.deviceUdid = request.udid;
  job.appId = request.appId;
  job.startedAt = vz::utc_now();
  state->job_table.with([&](JobTable& table) {
    // Jobs that ended 86400 seconds (one day) ago or earlier are dropped. A job without finishedAt
    // is kept however old it is.
    auto cutoff = vz::utc_now() - std::chrono::seconds(86400);
    std::erase_if(table, [&](const auto& entry) {
      return entry.second.finishedAt && *entry.second.finishedAt <= cutoff;
    });
    table[id] = std::move(job);
  });
  // Comes after the job is in the table, because updates for an unknown id are lost, and outside
  // the table's with, so the hook can update the job at once.
  if (state->run_install_job) state->run_install_job(state, id, std::move(request));
  return id;
}

std::optional<InstallJob> job_by_id(AppState& state, const std::string& id) {
  return state.job_table.with([&](JobTable& table) -> std::optional<InstallJob> {
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

// Progress counts within one state: entering a new state starts again at 0, while repeating the
// current one with another message keeps it.
void set_job_state(AppState& state, const std::string& id, JobState s, std::string message) {
  with_job(state, id, [&](InstallJob& j) {
    if (j.state != s) j.progress = 0;
    j.state = s;
    j.message = std::move(message);
  });
}

void set_job_message(AppState& state, const std::string& id, std::string message) {
  with_job(state, id, [&](InstallJob& j) { j.message = std::move(message); });
}

void set_job_progress(AppState& state, const std::string& id, float progress) {
  // NaN counts as no progress.
  float p = progress > 0 ? std::min(progress, 1.0f) : 0.0f;
  with_job(state, id, [&](InstallJob& j) { j.progress = p; });
}

void set_job_failure_kind(AppState& state, const std::string& id, const char* code) {
  with_job(state, id, [&](InstallJob& j) { j.code = code; });
}

// Stores only the failure code and hands the message back for the caller to pass on; the job's
// state and finishedAt do not change until finish_job.
std::string fail_job(AppState& state, const std::string& id, const char* code, std::string message) {
  set_job_failure_kind(state, id, code);
  return message;
}

void finish_job(AppState& state, const std::string& id, JobState final_state, std::string message) {
  with_job(state, id, [&](InstallJob& j) {
    if (j.state != final_state) j.progress = 0;
    j.state = final_state;
    j.message = std::move(message);
    j.finishedAt = vz::utc_now();
    if (final_state == JobState::Done) {
      // Has to follow the reset above, which would otherwise leave a completed job at 0.
      j.progress = 1;
      if (j.bundleId && j.deviceUdid && is_velto_app(*j.bundleId)) {
        // Records the app as present right away, with the same value 1 that a lookup on the phone
        // records.
        note_velto_app(state, *j.deviceUdid, 1);
        state.doctor_wake.wake();
      }
    }
  });
  state.presence_wake.wake();
}

std::vector<InstallJob> all_jobs(AppState& state) {
  return state.job_table.with([](JobTable& table) {
    std::vector<InstallJob> out;
    out.reserve(table.size());
    for (const auto& [id, job] : table) out.push_back(job);
    return out;
  });
}

}  // namespace velto_zozevadir_lib
