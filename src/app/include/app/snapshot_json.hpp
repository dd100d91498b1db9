// Small writers of the snapshot's values: optional values become null, times
// RFC 3339 text in UTC with "Z".
#pragma once

#include <optional>
#include <string>

#include "vz/json.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib::snapshot_json {

inline vz::Json text_or_null(const std::optional<std::string>& v) { return v ? vz::Json(*v) : vz::Json(nullptr); }
inline vz::Json bool_or_null(const std::optional<bool>& v) { return v ? vz::Json(*v) : vz::Json(nullptr); }
inline vz::Json time_or_null(const std::optional<vz::UtcTime>& v) {
  return v ? vz::Json(vz::format_rfc3339(*v)) : vz::Json(nullptr);
}
template <class T>
vz::Json number_or_null(const std::optional<T>& v) {
  return v ? vz::Json(*v) : vz::Json(nullptr);
}

}  // namespace velto_zozevadir_lib::snapshot_json
