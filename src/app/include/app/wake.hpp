// A wake-up signal with a memory of one: waking it while a task waits releases
// that task; waking it while nobody waits leaves one pending wake-up, and
// several such wake-ups collapse into one.
#pragma once

#include <boost/asio/experimental/channel.hpp>

#include "vz/async.hpp"

namespace velto_zozevadir_lib {

class WakeSignal {
 public:
  explicit WakeSignal(vz::Executor ex) : ch_(ex, 1) {}
  void wake() { ch_.try_send(boost::system::error_code{}); }
  // Returns when woken (at once when a wake-up is pending).
  vz::Task<void> wait() {
    boost::system::error_code ec;
    co_await ch_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  boost::asio::experimental::channel<void(boost::system::error_code)> ch_;
};

}  // namespace velto_zozevadir_lib
