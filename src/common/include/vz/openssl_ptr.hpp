// Owning pointers to OpenSSL objects, released with the library's own free
// function: `vz::OpensslPtr<X509, X509_free> cert(X509_new());`.
#pragma once

#include <memory>

namespace vz {

template <class T, void (*F)(T*)>
struct OpensslFree {
  void operator()(T* p) const { F(p); }
};

template <class T, void (*F)(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T, F>>;

}  // namespace vz
