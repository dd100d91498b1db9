// The install job task and its pipeline: from the request to an app that is
// signed, installed, checked and recorded on the user's phone, one pipeline
// at a time.
#pragma once

#include <filesystem>
#include <string>

#include "app/app_handle.hpp"
#include "app/install/install.hpp"
#include "vz/async.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

// What the job task takes beyond the request; the program uses the defaults.
struct InstallOptions {
  DownloadOptions download;
};

// The job task: runs the pipeline, removes the job's work folder and ends
// the job once, done or failed with its code.
vz::Task<void> run_install_job(AppHandle app, std::string job_id, InstallRequest request, InstallOptions options = {});

// Every step in order. The success sentence, or the failure sentence (a
// UserError); the job's code may be set on the way.
vz::Task<vz::Result<std::string>> install_pipeline(AppHandle app, std::string job_id, InstallRequest request,
                                                   std::filesystem::path work, InstallOptions options = {});

// Whether a failed signing attempt may be followed by another one.
bool signing_may_retry(const vz::Error& failure);

// Makes start_install_job spawn the job task on the state's run time.
void use_install_jobs(AppHandle& app, InstallOptions options = {});

}  // namespace velto_zozevadir_lib
