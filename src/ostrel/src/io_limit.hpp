// Time limits around single socket operations (internal).
#pragma once

#include <chrono>
#include <memory>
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

// The same for the many small operations of one stream, without a second
// coroutine racing a timer: a plain timer runs `expire` (which closes what
// `op` waits on, so that it ends at once) when the limit passes first.
template <class Expire>
vz::Task<vz::Status> within(vz::Task<boost::system::error_code> op, std::chrono::steady_clock::duration limit,
                            Expire expire) {
  // Shared with the timer's handler, which may run after this frame is gone.
  struct Watch {
    bool done = false;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(limit);
  timer.async_wait([watch, expire = std::move(expire)](const boost::system::error_code& ec) mutable {
    if (ec || watch->done) return;
    watch->fired = true;
    expire();
  });
  const boost::system::error_code ec = co_await std::move(op);
  watch->done = true;
  timer.cancel();
  if (watch->fired) co_return timeout_error();
  if (ec) co_return socket_error(ec);
  co_return vz::ok();
}

}  // namespace ostrel::detail
