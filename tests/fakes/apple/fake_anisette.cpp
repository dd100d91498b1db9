/*
 * Answers plain HTTP requests through handle and runs each WebSocket provisioning session through
 * converse, which walks a list of steps with the client. The two meet in provisioned_: a
 * conversation that reaches ProvisioningSuccess stores the identifier and blob there, and
 * get_headers gives headers for a stored pair or for the public known pair. Request handlers and
 * tests share this state under mu_, which is released before each co_await so that a waiting
 * conversation cannot block the rest.
 */
#include "fake_anisette.hpp"

#include <map>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace fakes::apple {
namespace {

std::string b64(const std::string& in) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte; its return value leaves
  // that out, so the resize drops it. 20 bytes need 4 * 7 = 28 characters, in a buffer of 29.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Decoded length of a standard base64 text, or -1 when it is not one.
long b64_length(const std::string& s) {
  if (s.empty() || s.size() % 4 != 0) return -1;
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return -1;
  // EVP_DecodeBlock counts padding as zero bytes. A 24-character text ending in "==" gives 18,
  // less 2 pads is 16, the length GiveIdentifier asks for. The size check above keeps end() - 2 in
  // range.
  long pads = static_cast<long>(std::count(s.end() - 2, s.end(), '='));
  return n - pads;
}

// One server message; built outside the coroutines (GCC 12 cannot keep
// braced JSON initialisers in a coroutine frame).
std::string text(const std::string& result, const char* key = nullptr, const std::string& value = {}) {
  nlohmann::json j;
  j["result"] = result;
  if (key) j[key] = value;
  return j.dump();
}

std::vector<FakeAnisetteServer::Step> standard_steps() {
  using Step = FakeAnisetteServer::Step;
  // The cpim and adi_pb given here never reach the client: converse_steps overwrites both, since
  // they depend on answers that come later.
  return {Step::message(text("GiveIdentifier")), Step::message(text("GiveStartProvisioningData")),
          Step::message(text("GiveEndProvisioningData", "cpim", "")),
          Step::message(text("ProvisioningSuccess", "adi_pb", ""))};
}

}  // namespace

// The handlers capture this, and server_ is the last member, so the state they use is built before
// it and destroyed after it. Keep that order.
FakeAnisetteServer::FakeAnisetteServer(bool tls) : server_([this](const FakeRequest& r) { return handle(r); }, tls) {
  server_.set_ws_handler("/v3/provisioning_session",
                         [this](WsPeer& peer, const FakeRequest&) { return converse(peer); });
}

void FakeAnisetteServer::queue(const std::string& path, FakeResponse response) { scripted_.queue(path, std::move(response)); }

int FakeAnisetteServer::headers_served() const {
  std::lock_guard lk(mu_);
  return served_;
}

void FakeAnisetteServer::script_conversation(std::vector<Step> steps) {
  std::lock_guard lk(mu_);
  // Each connection takes one script from the front. An empty script still uses up a turn and runs
  // the standard conversation, so tests can mix the two.
  scripts_.push_back(std::move(steps));
}

std::vector<FakeAnisetteServer::Conversation> FakeAnisetteServer::conversations() const {
  std::lock_guard lk(mu_);
  return conversations_;
}

std::vector<FakeAnisetteServer::Conversation> FakeAnisetteServer::ended_conversations(
    size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  // The result of the wait is dropped, so after a timeout the caller must look at size and ended
  // itself.
  ended_cv_.wait_for(lk, bound, [&] {
    if (conversations_.size() < count) return false;
    for (size_t i = 0; i < count; ++i)
      if (!conversations_[i].ended) return false;
    return true;
  });
  return conversations_;
}

void FakeAnisetteServer::forget_identities() {
  std::lock_guard lk(mu_);
  provisioned_.clear();
  known_identifier_b64.clear();
  known_adi_pb_b64.clear();
}

bool FakeAnisetteServer::knows(const std::string& identifier_b64) const {
  std::lock_guard lk(mu_);
  // The public known pair is not consulted here, though get_headers accepts it.
  return provisioned_.count(identifier_b64) > 0;
}

FakeResponse FakeAnisetteServer::handle(const FakeRequest& r) {
  std::string path = r.path();
  // A queued answer wins whatever the method, and does not advance served_.
  if (auto scripted = scripted_.take(path)) return *scripted;
  std::lock_guard lk(mu_);
  if (path == "/v3/client_info" && r.method == "GET") {
    nlohmann::json j = {{"client_info", client_info}, {"user_agent", user_agent}};
    return FakeResponse{200, {{"Content-Type", "application/json"}}, j.dump()};
  }
  if (path == "/v3/get_headers" && r.method == "POST") {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    // Parsing without exceptions yields a discarded value on bad JSON, and contains is false for
    // anything but an object, so arrays and numbers also end in the 400.
    if (body.is_discarded() || !body.contains("identifier") || !body.contains("adi_pb") ||
        !body["identifier"].is_string() || !body["adi_pb"].is_string()) {
      return FakeResponse{400, {}, "bad request"};
    }
    std::string id = body["identifier"], blob = body["adi_pb"];
    auto known = provisioned_.find(id);
    bool ok = (!known_identifier_b64.empty() && id == known_identifier_b64 && blob == known_adi_pb_b64) ||
              (known != provisioned_.end() && known->second == blob);
    if (!ok) {
      // The refusal travels with status 200; a client has to read result to notice it.
      nlohmann::json j = {{"result", "GetHeadersError"}, {"message", "ADI error: -45061 (not provisioned)"}};
      return FakeResponse{200, {{"Content-Type", "application/json"}}, j.dump()};
    }
    ++served_;
    nlohmann::json j = {{"result", "Headers"},
                        {"X-Apple-I-MD", "otp-" + std::to_string(served_)},
                        {"X-Apple-I-MD-M", "machine-id"},
                        {"X-Apple-I-MD-RINFO", "17106176"}};
    // The number is spent even when sim replaces it: after "otp-1", a request with sim "5" gets
    // "otp-resync-5" and the next plain one "otp-3".
    if (body.contains("sim")) j["X-Apple-I-MD"] = "otp-resync-" + body["sim"].get<std::string>();
    return FakeResponse{200, {{"Content-Type", "application/json"}}, j.dump()};
  }
  return FakeResponse{404, {}, "not found"};
}

boost::asio::awaitable<void> FakeAnisetteServer::converse(WsPeer& peer) {
  size_t index = 0;
  // Wrapping the steps lets their many co_return exits all arrive here, where the conversation is
  // marked ended and waiting tests are woken.
  co_await converse_steps(peer, index);
  {
    std::lock_guard lk(mu_);
    conversations_[index].pongs = peer.pongs();
    conversations_[index].ended = true;
  }
  ended_cv_.notify_all();
}

boost::asio::awaitable<void> FakeAnisetteServer::converse_steps(WsPeer& peer, size_t& index) {
  std::vector<Step> steps;
  {
    std::lock_guard lk(mu_);
    if (!scripts_.empty()) {
      steps = std::move(scripts_.front());
      scripts_.pop_front();
    }
    // Done under the same lock as taking the script, so conversations_ keeps the order of the
    // scripts. Later code uses the index, because another connection can grow the vector and move
    // its elements.
    conversations_.emplace_back();
    index = conversations_.size() - 1;
  }
  bool standard = steps.empty();
  if (standard) {
    steps = standard_steps();
  }
  // Locks mu_ itself, so it must not be called with the lock held.
  auto record = [&](auto f) {
    std::lock_guard lk(mu_);
    f(conversations_[index]);
  };

  for (Step& step : steps) {
    switch (step.op) {
      case Step::Op::Binary: co_await peer.send_binary("binary"); continue;
      case Step::Op::Ping: co_await peer.send_ping(); continue;
      case Step::Op::Close: co_await peer.send_close(); co_return;
      case Step::Op::Drop: co_return;
      case Step::Op::Stall: co_await peer.wait_for_close(); co_return;
      case Step::Op::Message: break;
    }
    auto msg = nlohmann::json::parse(step.text, nullptr, false);
    // Text that is not JSON, or has no string result, gets an empty kind and is still sent as
    // written, which lets a script send malformed messages.
    std::string kind = msg.is_object() && msg.contains("result") && msg["result"].is_string() ? msg["result"].get<std::string>() : "";
    if (standard && kind == "GiveEndProvisioningData") {
      std::lock_guard lk(mu_);
      msg["cpim"] = "cpim-for-" + conversations_[index].spim;
      step.text = msg.dump();
    }
    if (standard && kind == "ProvisioningSuccess") {
      std::lock_guard lk(mu_);
      msg["adi_pb"] = b64(blob_for(conversations_[index].identifier_b64));
      step.text = msg.dump();
    }
    if (kind == "ProvisioningSuccess") {
      std::string id, blob = msg.value("adi_pb", "");
      record([&](Conversation& c) { id = c.identifier_b64; });
      {
        std::lock_guard lk(mu_);
        // Stored before the message is sent, so a client that asks for headers right after reading
        // success is already known.
        if (!id.empty()) provisioned_[id] = blob;
      }
      if (!co_await peer.send_text(step.text)) co_return;
      record([](Conversation& c) { c.succeeded = true; });
      bool closed = co_await peer.wait_for_close();
      record([&](Conversation& c) { c.client_closed = closed; });
      co_return;
    }
    if (!co_await peer.send_text(step.text)) co_return;
    bool asks = kind == "GiveIdentifier" || kind == "GiveStartProvisioningData" || kind == "GiveEndProvisioningData";
    if (!asks) {
      co_await peer.wait_for_close();
      co_return;
    }
    auto answer = co_await peer.read_text();
    if (!answer) co_return;
    // Recorded before it is checked, so tests also see answers that are refused below.
    record([&](Conversation& c) { c.answers.push_back(*answer); });
    auto a = nlohmann::json::parse(*answer, nullptr, false);
    if (!a.is_object()) co_return;
    if (kind == "GiveIdentifier") {
      std::string id = a.value("identifier", "");
      if (a.size() != 1 || b64_length(id) != 16) {
        co_await peer.send_text(text("InvalidIdentifier"));
        co_await peer.wait_for_close();
        co_return;
      }
      record([&](Conversation& c) { c.identifier_b64 = id; });
    } else if (kind == "GiveStartProvisioningData") {
      if (a.size() != 1 || !a.contains("spim") || !a["spim"].is_string()) co_return;
      record([&](Conversation& c) { c.spim = a["spim"]; });
    } else if (a.size() != 2 || !a.contains("ptm") || !a.contains("tk")) {
      co_await peer.send_text(text("EndProvisioningError", "message", "ptm and tk are required"));
      co_await peer.wait_for_close();
      co_return;
    }
  }
}

}  // namespace fakes::apple
