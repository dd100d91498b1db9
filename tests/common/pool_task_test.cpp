// Work handed to a thread pool from a coroutine: the pool thread has let go
// of everything of the caller's context by the time the caller resumes, so a
// caller may destroy its context right away.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/run_task.hpp"
#include "vz/pool_task.hpp"

namespace {

namespace asio = boost::asio;
namespace execution = asio::execution;

struct Probe {
  std::thread::id caller_thread = std::this_thread::get_id();
  std::atomic<bool> handed{false};   // the context has started a completion from another thread
  std::atomic<bool> resumed{false};  // the caller runs again
  std::atomic<int> late{0};          // executor copies another thread let go of after that
};

// The caller's io_context executor, counting as work as a coroutine's does,
// and watched: every copy that another thread
// destroys once the caller has resumed is counted. A completion posted from
// another thread waits in `execute` until the context has started it, so a
// pool thread that still holds something of the caller's at that point is
// still holding it when the caller resumes.
class Watched {
 public:
  using Inner = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                      execution::outstanding_work.tracked));
  Watched(asio::io_context::executor_type inner, std::shared_ptr<Probe> probe)
      : inner_(asio::prefer(inner, execution::outstanding_work.tracked)), probe_(std::move(probe)) {}
  Watched(const Watched&) = default;
  Watched(Watched&&) = default;
  Watched& operator=(const Watched&) = default;
  Watched& operator=(Watched&&) = default;
  ~Watched() {
    if (probe_ && probe_->resumed.load() && std::this_thread::get_id() != probe_->caller_thread) ++probe_->late;
  }

  asio::execution_context& query(execution::context_t) const noexcept { return inner_.context(); }
  static constexpr execution::blocking_t query(execution::blocking_t) noexcept { return execution::blocking.never; }
  Watched require(execution::blocking_t::never_t) const { return *this; }

  template <class F>
  void execute(F f) const {
    auto never = asio::require(inner_, execution::blocking.never);
    if (std::this_thread::get_id() == probe_->caller_thread) {
      never.execute(std::move(f));
      return;
    }
    never.execute([f = std::move(f), probe = probe_]() mutable {
      probe->handed.store(true);
      probe->handed.notify_all();
      std::move(f)();
    });
    probe_->handed.wait(false);
  }

  bool operator==(const Watched& o) const noexcept { return inner_ == o.inner_ && probe_ == o.probe_; }
  bool operator!=(const Watched& o) const noexcept { return !(*this == o); }

 private:
  Inner inner_;
  std::shared_ptr<Probe> probe_;
};

struct NoWork {
  std::atomic<bool> cancelled{false};
  void run() {}
};

vz::Task<void> await_pool(asio::thread_pool& pool, std::shared_ptr<Probe> probe) {
  co_await vz::run_on_pool(pool, std::make_shared<NoWork>());
  probe->resumed.store(true);
}

}  // namespace

TEST(PoolWork, PoolThreadLetsGoOfTheCallersContextBeforeTheCallerResumes) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    auto probe = std::make_shared<Probe>();
    asio::io_context io;
    asio::thread_pool pool(1);
    bool done = false;
    asio::co_spawn(vz::Executor(Watched(io.get_executor(), probe)), await_pool(pool, probe),
                   [&](std::exception_ptr) { done = true; });
    vz_test::drive(io, [&] { return done; }, std::chrono::seconds(120));
    pool.join();  // the pool thread's work has returned
    ASSERT_TRUE(probe->resumed.load());
    ASSERT_EQ(probe->late.load(), 0) << "a pool thread let go of the caller's executor after the caller resumed";
  }
}
