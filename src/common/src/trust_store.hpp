// The TLS clients' trust (internal): the system's roots, read once for the
// process, and stores that add a client's own anchors to them.
#pragma once

#include <vector>

#include <openssl/x509.h>

namespace vz::tls {

// A store that trusts the system's roots (libcurl's CA file and folder) and
// `anchors`. The caller owns the reference it gets (hand it to
// SSL_CTX_set_cert_store or free it). Without anchors this is the one shared
// store of the system's roots: reading the bundle costs tens of milliseconds,
// which every handshake paid while each connection read it again. Nothing is
// added to a store after it is made, so connections share it.
X509_STORE* trust_store(const std::vector<X509*>& anchors);

}  // namespace vz::tls
