// The simulated phone's side of pairing: its Trust dialog (pending, denied or
// accepted), the check of the certificates that a Pair request brings, and
// the computer the phone trusts afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "fakes/phone/phone.hpp"
#include "vz/plist.hpp"

namespace fakes::phone {

enum class TrustAnswer { Pending, Denied, Accepted };

class FakeTrustDialog {
 public:
  // `pending_rounds` Pair requests find the dialog still open; then `answer`
  // counts (Pending keeps it open for good).
  void set(TrustAnswer answer, int pending_rounds = 0);
  int pair_requests() const;
  // Why the last accepted Pair request was refused (empty when it was not).
  std::string last_refusal() const;

  // The reply to a Pair request on `phone`; an accepted request with sound
  // certificates makes the phone trust the computer.
  vz::PlistDict handle_pair(FakePhone& phone, const vz::PlistDict& request);

 private:
  mutable std::mutex mu_;
  TrustAnswer answer_ = TrustAnswer::Accepted;
  int pending_rounds_ = 0;
  int requests_ = 0;
  std::string refusal_;
};

// Registers the Pair request on `phone`, answered through `dialog`.
void install_trust_dialog(FakePhone& phone, std::shared_ptr<FakeTrustDialog> dialog);

}  // namespace fakes::phone
