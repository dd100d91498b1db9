// A fake version-3 anisette server: client info, headers for a provisioned
// identity (the -45061 answer for any other), and the provisioning
// conversation over its WebSocket, which provisions the identity the client
// sends. The conversation can be scripted message by message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "https_server.hpp"

namespace fakes::apple {

class FakeAnisetteServer {
 public:
  // Plain HTTP (and ws://) when tls is false.
  explicit FakeAnisetteServer(bool tls = true);

  std::string base_url() const { return server_.base_url(); }
  HttpsServer& server() { return server_; }

  std::string client_info = "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>";
  std::string user_agent = "akd/1.0 CFNetwork/1404.0.5 Darwin/22.3.0";
  // An identity (standard base64) and blob the server knows as provisioned
  // from the start.
  std::string known_identifier_b64;
  std::string known_adi_pb_b64;

  void queue(const std::string& path, FakeResponse response);
  // Every answered X-Apple-I-MD gets a new number: "otp-1", "otp-2", ...
  int headers_served() const;

  // One step of a scripted provisioning conversation. A message that asks
  // for something (GiveIdentifier, GiveStartProvisioningData,
  // GiveEndProvisioningData) is followed by reading the client's answer;
  // ProvisioningSuccess provisions the identity last given and waits for the
  // client to close; every other message ends the conversation after it.
  struct Step {
    enum class Op { Message, Binary, Ping, Close, Drop, Stall };
    Op op = Op::Message;
    std::string text;
    static Step message(std::string json) { return {Op::Message, std::move(json)}; }
  };
  // The conversation of the next connection (empty: the standard one:
  // identifier, start data, end data, success).
  void script_conversation(std::vector<Step> steps);

  struct Conversation {
    std::vector<std::string> answers;  // the client's messages, as received
    std::string identifier_b64;        // the identifier it gave
    std::string spim;                  // the start data it relayed
    bool succeeded = false;            // ProvisioningSuccess was sent
    bool client_closed = false;        // the client sent Close afterwards
    bool ended = false;                // the server side is done with it
    int pongs = 0;                     // the client's answers to pings
  };
  std::vector<Conversation> conversations() const;
  // The conversations once the first `count` of them have ended on the
  // server's side (the client may return before the server has seen its
  // Close); whatever there is after the bound.
  std::vector<Conversation> ended_conversations(size_t count = 1,
                                                std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

  // Forgets every provisioned identity: header requests get -45061 again.
  void forget_identities();
  bool knows(const std::string& identifier_b64) const;

  // The blob the server hands out for an identity.
  static std::string blob_for(const std::string& identifier_b64) { return "adi-for-" + identifier_b64; }

 private:
  FakeResponse handle(const FakeRequest& r);
  boost::asio::awaitable<void> converse(WsPeer& peer);
  boost::asio::awaitable<void> converse_steps(WsPeer& peer, size_t& index);
  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  ScriptedAnswers scripted_;
  int served_ = 0;
  std::map<std::string, std::string> provisioned_;  // identifier -> adi_pb, both base64
  std::deque<std::vector<Step>> scripts_;
  std::vector<Conversation> conversations_;
  HttpsServer server_;
};

}  // namespace fakes::apple
