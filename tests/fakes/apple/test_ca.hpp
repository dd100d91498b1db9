// A throw-away certificate authority for the HTTPS fakes: a CA certificate
// that tests hand to the client under test, and a server certificate for
// 127.0.0.1 and localhost signed by it.
#pragma once

#include <string>

namespace fakes::apple {

struct TestCa {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Made once per process.
const TestCa& test_ca();

}  // namespace fakes::apple
