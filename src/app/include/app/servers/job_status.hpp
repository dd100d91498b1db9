// The one JSON form of an install job that both local servers answer when
// a client follows a job.
#pragma once

#include <string>

#include "app/jobs.hpp"
#include "app/servers/http_server.hpp"

namespace velto_zozevadir_lib {

// The compact JSON object, keys in the record's order: id, state, message,
// progress, appName, bundleId, deviceUdid, expiresAt, startedAt, finishedAt,
// then reason, appId and code when they have a value. A job still
// connecting is answered as downloading; a failed job's reason is the
// category of its message.
std::string job_status_json(const InstallJob& job);
// 200 with that body.
http_server::Response job_status_answer(const InstallJob& job);

// A 32-bit float as the shortest decimal that reads back as the same float,
// with ".0" on whole values; null when it is not finite.
std::string float_json(float value);

}  // namespace velto_zozevadir_lib
