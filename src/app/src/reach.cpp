/*
 * Hands out the local network state as a copy made while its mutex is held.
 */
#include "app/reach.hpp"

#include <mutex>

namespace velto_zozevadir_lib {

namespace {

std::mutex g_local_network_mu;
std::optional<std::string> g_local_network;

}  // namespace

std::optional<std::string> local_network_state() {
  std::lock_guard lock(g_local_network_mu);
  return g_local_network;
}

}  // namespace velto_zozevadir_lib
