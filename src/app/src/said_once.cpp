// The causes already logged in this run.
#include "app/said_once.hpp"

#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "ostrel/error.hpp"

namespace velto_zozevadir_lib {

namespace {

std::mutex g_mu;
std::set<std::string> g_said;
// Oldest first; set iterators stay valid while other causes are inserted or erased.
std::deque<std::set<std::string>::iterator> g_order;

}  // namespace

bool first_time_said(const std::string& cause) {
  std::lock_guard lock(g_mu);
  auto [it, added] = g_said.insert(cause);
  if (!added) return false;
  g_order.push_back(it);
  if (g_order.size() > kSaidOnceKept) {
    // Erased before the pop, which discards the iterator; a cause forgotten here counts as new
    // when it comes again.
    g_said.erase(g_order.front());
    g_order.pop_front();
  }
  return true;
}

bool refusal_said_first(std::string_view what, const vz::Error& e) {
  const std::string_view cause = ostrel::refusal_cause(e);
  // An error without a refusal cause gives false and is not remembered.
  return !cause.empty() && first_time_said(fmt::format("{}:{}", what, cause));
}

}  // namespace velto_zozevadir_lib
