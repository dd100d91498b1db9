// Keeps a phone reached straight over the Wi-Fi answering its heartbeat for
// as long as the caller holds the guard; phones reached through the
// multiplexer need none from here.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "app/phones/mux.hpp"
#include "vz/async.hpp"

namespace velto_zozevadir_lib {

// Owns the running heartbeat; dropping it ends the heartbeat without a log line.
class HeartbeatGuard {
 public:
  struct Shared {
    explicit Shared(vz::Executor ex) : strand(boost::asio::make_strand(ex)) {}
    boost::asio::strand<vz::Executor> strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};
    std::atomic<bool> ended{false};
  };
  explicit HeartbeatGuard(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  HeartbeatGuard(HeartbeatGuard&&) noexcept = default;
  HeartbeatGuard& operator=(HeartbeatGuard&& other) noexcept {
    if (this != &other) {
      abort();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  HeartbeatGuard(const HeartbeatGuard&) = delete;
  HeartbeatGuard& operator=(const HeartbeatGuard&) = delete;
  ~HeartbeatGuard() { abort(); }

  // True once the heartbeat ended by itself.
  bool ended() const { return shared_ && shared_->ended; }

 private:
  void abort();
  std::shared_ptr<Shared> shared_;
};

// Starts the heartbeat of a phone reached straight over the Wi-Fi: none for
// a multiplexer phone, and none (after one warning) when the phone's
// heartbeat service does not start within 10 s.
vz::Task<std::optional<HeartbeatGuard>> start_heartbeat(const PhoneProvider& provider);

}  // namespace velto_zozevadir_lib
