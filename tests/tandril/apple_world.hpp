// The fakes of a sign-in: GrandSlam with its two-factor service and an
// anisette server that knows the provider's identity.
#pragma once

#include <deque>

#include "fake_anisette.hpp"
#include "fake_grandslam.hpp"
#include "memory_storage.hpp"
#include "tandril/anisette/remote_v3.hpp"
#include "tandril/auth/apple_account.hpp"
#include "tandril/util/crypto.hpp"
#include "test_ca.hpp"
#include "test_util.hpp"

namespace tandril_test {

using namespace tandril::auth::apple_account;

// The fake server gets this text as base64 and the provider's state gets it raw. Both must come
// from here, or the server would not know the provider.
inline std::string test_identifier() { return std::string("0123456789abcdef"); }

// Clients made here keep the fakes' addresses, so the world has to outlive them.
struct AppleWorld {
  fakes::apple::FakeGrandSlam apple;
  fakes::apple::FakeAnisetteServer anisette;

  AppleWorld() {
    anisette.known_identifier_b64 = tandril::util::crypto::base64_encode(test_identifier());
    anisette.known_adi_pb_b64 = tandril::util::crypto::base64_encode("adi-blob");
  }

  // An empty url means the world's own anisette server. The state is set before the provider is
  // handed out and matches what the constructor told the server.
  std::unique_ptr<tandril::anisette::remote_v3::RemoteV3AnisetteProvider> provider(std::string url = {}) {
    vz::http::ClientOptions o;
    o.extra_anchors.push_back(fakes::apple::test_ca().ca_pem);
    auto p = std::make_unique<tandril::anisette::remote_v3::RemoteV3AnisetteProvider>(
        url.empty() ? anisette.base_url() : url, std::make_unique<MemoryStorage>(), *vz::http::Client::create(o));
    p->set_state(tandril::anisette::remote_v3::AnisetteState{test_identifier(), std::string("adi-blob")});
    return p;
  }

  // An empty email picks the fake's own account. Both endpoints lead to the same fake.
  vz::Result<AppleAccount> account(std::string email = {}, std::string anisette_url = {}) {
    AppleAccountBuilder b(email.empty() ? apple.account().email : email);
    b.anisette_provider(provider(anisette_url));
    b.endpoints(AccountEndpoints{apple.base_url(), apple.base_url()});
    b.extra_trust_anchor(fakes::apple::test_ca().ca_pem);
    return run(b.build());
  }
};

// Answers code prompts from a script and keeps what it was shown.
struct ScriptedPrompt {
  std::deque<CodePromptAnswer> answers;
  std::vector<CodePrompt> seen;

  static vz::Task<vz::Result<CodePromptAnswer>> answer(ScriptedPrompt* self, CodePrompt p) {
    // Recorded before an answer is chosen, so a prompt that ends in a cancel for lack of answers
    // is in the list too.
    self->seen.push_back(std::move(p));
    if (self->answers.empty()) co_return CodePromptAnswer::cancel();
    CodePromptAnswer a = self->answers.front();
    self->answers.pop_front();
    co_return a;
  }
  CodePromptFn fn() {
    // The lambda only starts the coroutine, which holds its own copies of the pointer and the
    // prompt. The ScriptedPrompt itself must outlive the function and its tasks.
    return [this](CodePrompt p) { return answer(this, std::move(p)); };
  }
};

}  // namespace tandril_test
