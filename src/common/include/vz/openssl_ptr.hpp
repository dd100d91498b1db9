// Owning pointers to OpenSSL objects, released with the library's own free
// function: `vz::OpensslPtr<X509, X509_free> cert(X509_new());`, and the text
// of the library's pending errors.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/err.h>

namespace vz {

template <class T, void (*F)(T*)>
struct OpensslFree {
  void operator()(T* p) const { F(p); }
};

template <class T, void (*F)(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T, F>>;

// Takes every pending error of this thread's OpenSSL queue and joins their
// texts with "; "; `fallback` when the queue was empty.
inline std::string openssl_errors(std::string_view fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace vz
