// The HTTP side of a fake version-3 anisette server: client info, headers for
// a known (provisioned) identity, and the -45061 answer for any other.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "https_server.hpp"

namespace fakes::apple {

class FakeAnisetteServer {
 public:
  FakeAnisetteServer();

  std::string base_url() const { return server_.base_url(); }
  HttpsServer& server() { return server_; }

  std::string client_info = "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>";
  std::string user_agent = "akd/1.0 CFNetwork/1404.0.5 Darwin/22.3.0";
  // The identity (standard base64) and blob the server knows as provisioned.
  std::string known_identifier_b64;
  std::string known_adi_pb_b64;

  void queue(const std::string& path, FakeResponse response);
  // Every answered X-Apple-I-MD gets a new number: "otp-1", "otp-2", ...
  int headers_served() const;

 private:
  FakeResponse handle(const FakeRequest& r);
  mutable std::mutex mu_;
  ScriptedAnswers scripted_;
  int served_ = 0;
  HttpsServer server_;
};

}  // namespace fakes::apple
