// A wake-up signal with a memory of one: waking it while a task waits releases
// that task; waking it while nobody waits leaves one pending wake-up, and
// several such wake-ups collapse into one. A wait can be cancelled (through
// the awaiting operation's cancellation slot) without losing a later wake-up.
// When the signal's run time shuts down, the waits still open are abandoned
// as the run time's own operations are (their tasks are destroyed unresumed).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include "vz/async.hpp"

namespace velto_zozevadir_lib {

class WakeSignal {
 public:
  explicit WakeSignal(vz::Executor ex);
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Releases the longest-waiting task, or leaves one pending wake-up. Never
  // blocks and never runs the waiter on the caller's thread.
  void wake();

  // Returns when woken (at once when a wake-up is pending).
  vz::Task<void> wait();

  // Waits until `sleep` ends or the signal is woken, whichever comes first,
  // and cancels the other. True when woken; a failure of `sleep` is thrown
  // unless the wake-up came first.
  vz::Task<bool> wait_or(vz::Task<void> sleep);

  // The completion form: the handler gets no error when woken and
  // operation_aborted when its wait was cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, ex_);
          start(Handler(std::move(handler)), std::move(ex));
        },
        token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    uint64_t id;
    Handler handler;
    vz::Executor ex;
  };

  class Service;
  friend class Service;

  void start(Handler handler, vz::Executor ex);
  void cancel(uint64_t id);
  static void complete(Waiter w, boost::system::error_code ec);
  vz::Task<bool> woken();

  vz::Executor ex_;
  // The run time's registry of signals; null once the run time shut down.
  Service* service_ = nullptr;
  std::mutex mu_;
  bool pending_ = false;
  uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace velto_zozevadir_lib
