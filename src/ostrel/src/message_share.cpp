// The budget share of a message read from a phone or the multiplexer.
#include "ostrel/message_share.hpp"

#include <algorithm>

namespace ostrel {

MessageShare& MessageShare::operator=(MessageShare&& o) noexcept {
  if (this != &o) {
    reset();
    lease_ = std::move(o.lease_);
    length_ = std::exchange(o.length_, 0);
    peak_ = std::exchange(o.peak_, 0);
  }
  return *this;
}

MessageShare::~MessageShare() { reset(); }

vz::Task<MessageShare> MessageShare::for_list(uint64_t length) {
  vz::MemoryBudget& budget = vz::outside_memory();
  const uint64_t wanted = length + kListMemoryFloor + kListMemoryPerByte * length;
  MessageShare share;
  share.lease_ = co_await budget.take(std::min(wanted, budget.total() / kLargestShareOf));
  share.length_ = length;
  share.peak_ = length;
  co_return share;
}

vz::Task<MessageShare> MessageShare::for_bytes(uint64_t length) {
  MessageShare share;
  // The buffer holds the bytes twice for a moment as it grows.
  share.lease_ = co_await vz::outside_memory().take(2 * length);
  share.length_ = length;
  share.peak_ = length;
  co_return share;
}

vz::Result<vz::Plist> MessageShare::parse(std::string body) {
  vz::PlistReadCost cost;
  auto parsed = vz::parse_plist(body, list_limit(), &cost);
  body = std::string();
  keep_built(cost);
  return parsed;
}

void MessageShare::keep_built(const vz::PlistReadCost& cost) {
  const uint64_t built = cost.own + cost.shared;
  peak_ = std::max(peak_, length_ + built);
  lease_.shrink_to(built);
  length_ = 0;
}

void MessageShare::reset() {
  lease_.reset();
  // What a large message built is freed by now, in pieces that the allocator
  // would otherwise keep.
  if (std::exchange(peak_, 0) >= kGiveBackAfter) vz::give_back_free_memory();
}

}  // namespace ostrel
