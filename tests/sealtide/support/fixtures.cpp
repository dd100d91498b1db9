/*
 * Produces the test inputs on demand: Mach-O binaries built with clang-14, ld64.lld-14 and
 * llvm-lipo-14, and provisioning profiles signed by a throwaway certificate chain. macho_fixture
 * caches one binary per kind and may re-enter itself, since fat and patched kinds are made from
 * thin ones. test_ca creates the chain once per process, and make_profile reloads it from PEM on
 * each call. File and tool helpers throw std::runtime_error when a step fails, so a missing tool
 * surfaces in the test that needed it.
 */
#include "fixtures.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fakes/phone/identity.hpp"

namespace sealtide_test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "sealtide-test-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and path_
  // can be taken from it only afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// The same seed and size give the same bytes. Only whole 8-byte words are filled: with size 20 the
// first 16 bytes are random and the last 4 stay zero.
void write_random_bytes(const fs::path& p, size_t size, uint64_t seed) {
  std::string data(size, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    memcpy(&data[i], &v, 8);
  }
  write_bytes(p, data);
}

// Stderr is merged into the captured text. Returns the exit status, or -1 if the pipe can't be
// opened, in which case out is untouched, or if the command didn't exit normally.
int run_command(const std::string& cmd, std::string* out) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return -1;
  std::string text;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
  // The output is read to its end before pclose, so a command that prints a lot can't block on a
  // full pipe.
  int rc = ::pclose(f);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

namespace {

// Includes no headers, so it compiles without an SDK. Mach-O puts an underscore before C names,
// which turns start into the _start entry that link asks for.
constexpr const char* kSource = R"(
int helper(int x) { return x * 3 + 1; }
int start(void) { return helper(4); }
)";

void must(const std::string& cmd) {
  std::string out;
  if (run_command(cmd, &out) != 0) throw std::runtime_error("fixture command failed: " + cmd + "\n" + out);
}

// One scratch directory per build, deleted with the object. Results therefore leave as byte
// strings, not as paths.
struct Build {
  fs::path dir;
  Build() {
    std::string tmpl = (fs::temp_directory_path() / "sealtide-fixtures-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    write_bytes(dir / "m.c", kSource);
  }
  ~Build() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string p(const char* name) const { return (dir / name).string(); }

  fs::path obj(bool is64) {
    fs::path o = dir / (is64 ? "m64.o" : "m32.o");
    // Compiled once per architecture within a Build, and later calls reuse the object file.
    if (!fs::exists(o))
      must(std::string("clang-14 -O1 -c ") + (is64 ? "-target arm64-apple-ios14.0" : "-target armv7-apple-ios -marm") +
           " " + p("m.c") + " -o " + o.string());
    return o;
  }
  std::string link(bool is64, bool dylib, bool adhoc, const char* out) {
    std::string cmd = std::string("ld64.lld-14 -arch ") + (is64 ? "arm64" : "armv7") + " -platform_version ios " +
                      (is64 ? "14.0 14.0" : "9.0 9.0");
    // A dylib has no entry point and gets an install name instead.
    cmd += dylib ? " -dylib -install_name @rpath/libfixture.dylib" : " -e _start";
    if (adhoc) cmd += " -adhoc_codesign";
    cmd += " -o " + p(out) + " " + obj(is64).string();
    must(cmd);
    return read_bytes(dir / out);
  }
  std::string lipo(const std::string& a, const std::string& b, const char* out) {
    // llvm-lipo takes file paths, so the in-memory slices are written out first.
    write_bytes(dir / "a.bin", a);
    write_bytes(dir / "b.bin", b);
    must("llvm-lipo-14 -create " + p("a.bin") + " " + p("b.bin") + " -output " + p(out));
    return read_bytes(dir / out);
  }
};

std::string make_fixture(MachoKind kind) {
  Build b;
  switch (kind) {
    case MachoKind::Exe64: return b.link(true, false, false, "exe64");
    case MachoKind::Exe64Signed: return b.link(true, false, true, "exe64s");
    case MachoKind::Exe32: return b.link(false, false, false, "exe32");
    case MachoKind::Dylib64: return b.link(true, true, false, "lib64");
    case MachoKind::Dylib32: return b.link(false, true, false, "lib32");
    // Goes back through macho_fixture so that the thin slices are cached too. Each of them uses
    // its own Build directory.
    case MachoKind::FatExe: return b.lipo(macho_fixture(MachoKind::Exe32), macho_fixture(MachoKind::Exe64), "fat");
    case MachoKind::FatDylib:
      return b.lipo(macho_fixture(MachoKind::Dylib32), macho_fixture(MachoKind::Dylib64), "fatlib");
    case MachoKind::Exe64NoPad: {
      // The 16 bytes after the load commands hold data, so no command fits.
      std::string s = macho_fixture(MachoKind::Exe64);
      // In a 64-bit Mach-O header, sizeofcmds is the little-endian word at offset 20 and the
      // header is 32 bytes long. With sizeofcmds 600 the commands end at 632 and the byte set
      // below is 637. Only the copy changes, not the cached Exe64.
      uint32_t sizeofcmds = uint8_t(s[20]) | uint8_t(s[21]) << 8 | uint8_t(s[22]) << 16 | uint32_t(uint8_t(s[23])) << 24;
      s[32 + sizeofcmds + 5] = '\x5a';
      return s;
    }
  }
  return {};
}

}  // namespace

// Holding the lock during the build means each kind is built once, even with several threads. The
// returned reference stays valid because std::map doesn't move its nodes and no entry is erased.
// If a build throws, nothing is cached and the next call tries again.
const std::string& macho_fixture(MachoKind kind) {
  // Recursive because make_fixture calls macho_fixture again on the same thread for derived kinds.
  // A plain mutex would deadlock there.
  static std::recursive_mutex m;
  static std::map<MachoKind, std::string> cache;
  std::lock_guard lock(m);
  auto it = cache.find(kind);
  if (it == cache.end()) it = cache.emplace(kind, make_fixture(kind)).first;
  return it->second;
}

// Makes an executable whose bulk is code_bytes of seeded random data in __const, with only a tiny
// _start as real code. The result and big.s stay in work, which the caller must clean up.
fs::path big_macho_executable(size_t code_bytes, const fs::path& work) {
  fs::create_directories(work);
  {
    // The inner scope closes and flushes the stream before the assembler reads the file through
    // .incbin.
    std::ofstream blob(work / "blob.bin", std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> chunk(1 << 16);
    for (size_t done = 0; done < code_bytes;) {
      for (auto& v : chunk) v = rng();
      // A chunk is 65536 * 8 = 524288 bytes, and the last write is cut to what remains: 600000
      // bytes go out as 524288 and then 75712.
      size_t n = std::min(code_bytes - done, chunk.size() * 8);
      blob.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
      done += n;
    }
  }
  write_bytes(work / "big.s",
              ".section __TEXT,__text,regular,pure_instructions\n.globl _start\n.p2align 2\n_start:\n  mov w0, #0\n  ret\n"
              ".section __TEXT,__const\n.p2align 4\n_blob:\n.incbin \"" +
                  (work / "blob.bin").string() + "\"\n");
  must("clang-14 -target arm64-apple-ios14.0 -c " + (work / "big.s").string() + " -o " + (work / "big.o").string());
  must("ld64.lld-14 -arch arm64 -platform_version ios 14.0 14.0 -e _start -o " + (work / "big").string() + " " +
       (work / "big.o").string());
  fs::remove(work / "blob.bin");
  fs::remove(work / "big.o");
  return work / "big";
}

// ---- test certificate authority -------------------------------------------

namespace {

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy, so ext is still owned here and must be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer and issuer_key give a self-signed certificate. The caller owns the result and
// keeps ownership of both keys.
X509* make_cert(const char* cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* x = X509_new();
  // The field is zero-based: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365 * 5);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Sealtide Test"), -1,
                             -1, 0);
  // The subject must be filled in by now, because a self-signed certificate copies it as its
  // issuer.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  add_ext(x, iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, iss, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (!ca) add_ext(x, iss, NID_ext_key_usage, "codeSigning");
  // "hash" is computed from the subject's public key, so the key has to be set before this.
  add_ext(x, iss, NID_subject_key_identifier, "hash");
  // Must come last: the signature covers all the fields and extensions set above.
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

// Each certificate is signed with the key of the one before it, so the order is root,
// intermediate, leaf. Everything is exported to strings before the OpenSSL objects are freed, and
// only the leaf's private key is kept.
TestCa build_ca() {
  EVP_PKEY* root_key = EVP_RSA_gen(2048);
  EVP_PKEY* mid_key = EVP_RSA_gen(2048);
  EVP_PKEY* leaf_key = EVP_RSA_gen(2048);
  X509* root = make_cert("Sealtide Test Root", 1, root_key, nullptr, nullptr, true);
  X509* mid = make_cert("Sealtide Test Intermediate", 2, mid_key, root, root_key, true);
  X509* leaf = make_cert("Apple Development: Test (TEAM123456)", 3, leaf_key, mid, mid_key, false);
  namespace ph = fakes::phone;
  TestCa ca{ph::cert_pem(root), ph::cert_pem(mid), ph::cert_pem(leaf), ph::key_pem_pkcs8(leaf_key),
            ph::cert_der(root), ph::cert_der(mid), ph::cert_der(leaf)};
  X509_free(root);
  X509_free(mid);
  X509_free(leaf);
  EVP_PKEY_free(root_key);
  EVP_PKEY_free(mid_key);
  EVP_PKEY_free(leaf_key);
  return ca;
}

}  // namespace

const TestCa& test_ca() {
  // A function-local static is initialised once, even when threads race, so all profiles in a
  // process share the same chain.
  static const TestCa ca = build_ca();
  return ca;
}

std::string make_profile(std::string_view xml, bool detached) {
  const TestCa& ca = test_ca();
  auto load = [](const std::string& pem) {
    // The BIO reads the string's memory without copying it, so pem must outlive it.
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
  };
  X509* leaf = load(ca.leaf_pem);
  X509* mid = load(ca.intermediate_pem);
  X509* root = load(ca.root_pem);
  BIO* kb = BIO_new_mem_buf(ca.leaf_key_pem.data(), int(ca.leaf_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  STACK_OF(X509)* extra = sk_X509_new_null();
  sk_X509_push(extra, mid);
  sk_X509_push(extra, root);
  BIO* data = BIO_new_mem_buf(xml.data(), int(xml.size()));
  // CMS_sign adds the signer's certificate itself, so extra holds just the other two. CMS_BINARY
  // keeps the plist bytes free of line-ending conversion, and CMS_DETACHED leaves the content out
  // of the message.
  CMS_ContentInfo* cms = CMS_sign(leaf, key, extra, data, CMS_BINARY | CMS_NOSMIMECAP | (detached ? CMS_DETACHED : 0));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is copied into out before being freed.
  int n = i2d_CMS_ContentInfo(cms, &der);
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(data);
  // Frees only the stack, not its elements, which is why mid and root are freed separately.
  sk_X509_free(extra);
  X509_free(leaf);
  X509_free(mid);
  X509_free(root);
  EVP_PKEY_free(key);
  return out;
}

// Both arguments are inserted without escaping, so entitlements_body must be well-formed key/value
// elements. An empty body still leaves an Entitlements dictionary. The team goes into both
// ApplicationIdentifierPrefix and TeamIdentifier, so this document can't show which of them was
// read.
std::string profile_xml(std::string_view team, std::string_view entitlements_body) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>AppIDName</key>\n\t<string>Fixture</string>\n"
      "\t<key>ApplicationIdentifierPrefix</key>\n\t<array>\n\t\t<string>";
  s += team;
  s += "</string>\n\t</array>\n\t<key>Entitlements</key>\n\t<dict>\n";
  s += entitlements_body;
  s += "\t</dict>\n\t<key>TeamIdentifier</key>\n\t<array>\n\t\t<string>";
  s += team;
  s += "</string>\n\t</array>\n</dict>\n</plist>\n";
  return s;
}

}  // namespace sealtide_test
