// The system's roots read once for the process, and per-client stores of them
// with the client's own anchors.
#include "trust_store.hpp"

#include <string>

#include <curl/curl.h>
#include <openssl/err.h>

namespace vz::tls {
namespace {

struct SystemRoots {
  X509_STORE* store = nullptr;
  std::string dir;  // libcurl's CA folder, looked up by hash when a chain needs it
};

const SystemRoots& system_roots() {
  // A function-local static, so the first caller loads the roots and concurrent callers wait for
  // it.
  static const SystemRoots roots = [] {
    SystemRoots r;
    r.store = X509_STORE_new();
    const char* file = nullptr;
    const char* dir = nullptr;
    CURL* probe = curl_easy_init();
    if (probe) {
      curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
      curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir);
    }
    bool loaded = false;
    if (file && *file) loaded = X509_STORE_load_file(r.store, file) == 1;
    if (dir && *dir) {
      r.dir = dir;
      // The load stands left of || so the folder is added even when the file already loaded.
      loaded = X509_STORE_load_path(r.store, dir) == 1 || loaded;
    }
    if (!loaded) X509_STORE_set_default_paths(r.store);
    // Failed loads leave entries in the thread's OpenSSL error queue, which a later TLS call could
    // misread as its own.
    ERR_clear_error();
    if (probe) curl_easy_cleanup(probe);
    return r;
  }();
  return roots;
}

}  // namespace

X509_STORE* trust_store(const std::vector<X509*>& anchors) {
  const SystemRoots& system = system_roots();
  if (anchors.empty()) {
    // The extra reference lets the caller free this store just like a new one.
    X509_STORE_up_ref(system.store);
    return system.store;
  }
  X509_STORE* store = X509_STORE_new();
  // A folder lookup during a handshake can add certificates to the shared store, so its list is
  // walked under the lock.
  X509_STORE_lock(system.store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system.store);
  for (int i = 0; objects && i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_STORE_add_cert(store, x);
  }
  X509_STORE_unlock(system.store);
  // The copied objects hold only certificates already loaded, so the new store needs its own
  // folder lookup.
  if (!system.dir.empty()) X509_STORE_load_path(store, system.dir.c_str());
  for (X509* x : anchors) X509_STORE_add_cert(store, x);
  ERR_clear_error();
  return store;
}

}  // namespace vz::tls
