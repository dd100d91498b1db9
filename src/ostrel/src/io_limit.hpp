// Time limits around single socket operations (internal).
#pragma once

#include <chrono>
#include <tuple>

#include <boost/system/error_code.hpp>

#include "ostrel/error.hpp"
#include "vz/async.hpp"

namespace ostrel::detail {

// The error code of an operation that completes with (error_code, ...).
template <class Awaitable>
vz::Task<boost::system::error_code> error_of(Awaitable op) {
  auto result = co_await std::move(op);
  co_return std::get<0>(result);
}

// `op` within `limit`: Timeout when the limit passes first (the operation is
// cancelled), Socket when it fails.
inline vz::Task<vz::Status> within(vz::Task<boost::system::error_code> op,
                                   std::chrono::steady_clock::duration limit) {
  auto ec = co_await vz::with_timeout(std::move(op), limit);
  if (!ec) co_return timeout_error();
  if (*ec) co_return socket_error(*ec);
  co_return vz::ok();
}

}  // namespace ostrel::detail
