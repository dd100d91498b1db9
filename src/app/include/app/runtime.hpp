// The shared multi-threaded async run time and its blocking pool.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vz/async.hpp"

namespace velto_zozevadir_lib {

// How the program's threads share work and state:
// - Several threads run one io_context. Every coroutine chain started from
//   outside a coroutine (a background task, an async command, an install
//   job, a server's accept loop and each of its connections, a detached
//   follow-up such as a link claim) runs on a strand of its own, made from
//   `executor()` with make_strand. What a chain starts with its own
//   executor (the branches of `||`/`&&`, `vz::all_of`, time limits, its
//   sockets and timers) shares that strand, so the branches of one operator
//   and the cancellation slots between them never run on two threads at once.
// - State reached from several chains is guarded: each part of AppState and
//   each process-wide value behind a mutex of its own (short in-memory work,
//   never held across a wait), AsyncLock and WakeSignal safe to use from any
//   thread. An object made for one chain (a connection, a client, a timer)
//   stays with that chain.
// - Blocking and CPU-heavy work goes to a pool (`blocking()`, the HTTP
//   workers, the signing helpers) and resumes its caller on the caller's
//   strand.
// - The main thread runs the window shell; it starts async commands on new
//   strands and is reached from the run time only through the shell's post.
//   The mDNS responder and the Wi-Fi browse run on threads of their own and
//   touch only their daemon and the sightings table (behind its mutex).
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's own executor: start chains on make_strand(executor()).
  vz::Executor executor() { return ctx_.get_executor(); }
  // For archive reading, unpacking and file removal.
  vz::Executor blocking() { return blocking_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }
  void stop();

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace velto_zozevadir_lib
