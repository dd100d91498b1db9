/*
 * Checks signed Mach-O files and bundle CodeResources by recomputing what a correct signature must
 * hold and collecting each difference as a line of text. A Mach-O goes from verify_signed_macho,
 * which splits a fat file, to verify_slice, which maps the signature's blobs by type and hands
 * them to the CodeDirectory and CMS checks. Those checks share one SliceReport and one problem
 * list. A mismatch is normally recorded and checking goes on; an early return marks damage that
 * later reads depend on. verify_code_resources walks the bundle folder itself and compares hashes,
 * membership and order with the plist.
 */
#include "verifier.hpp"

#include <algorithm>
#include <functional>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "fixtures.hpp"

namespace sealtide_test {

namespace {

// Mach-O headers and load commands are read with the little-endian readers, while fat tables and
// signature blobs use the big-endian ones below. None of the four checks the range, so the caller
// must make sure that the 4 or 8 bytes at `o` exist. The uint8_t cast stops a byte of 0x80 or more
// from being sign-extended into the result.
uint32_t rd_le(std::string_view b, size_t o) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(b[o + i]);
  return v;
}
uint64_t rd_le64(std::string_view b, size_t o) { return rd_le(b, o) | uint64_t(rd_le(b, o + 4)) << 32; }
uint32_t rd_be(std::string_view b, size_t o) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | uint8_t(b[o + i]);
  return v;
}
uint64_t rd_be64(std::string_view b, size_t o) { return uint64_t(rd_be(b, o)) << 32 | rd_be(b, o + 4); }

std::string sha1(std::string_view d) {
  unsigned char md[20];
  SHA1(reinterpret_cast<const unsigned char*>(d.data()), d.size(), md);
  return std::string(reinterpret_cast<char*>(md), 20);
}
// Returns the raw 32 bytes, not hex. Callers that need the 20-byte form used in the cdhashes plist
// cut it themselves.
std::string sha256(std::string_view d) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

// Encodes one DER element with the shortest length form. A 5-byte body gets the single length byte
// 05; a 300-byte body (0x012c) gets 82 01 2c, where 0x80 + 2 tells how many length bytes follow.
// read_tlv accepts just this shortest form.
std::string tlv(uint8_t tag, const std::string& body) {
  std::string out(1, char(tag));
  if (body.size() < 0x80) {
    out += char(body.size());
  } else {
    std::string len;
    // Takes the low byte first and inserts it at the front, so the length ends up big-endian
    // without leading zeros.
    for (size_t n = body.size(); n > 0; n >>= 8) len.insert(len.begin(), char(n & 0xff));
    out += char(0x80 + len.size());
    out += len;
  }
  return out + body;
}

// Declared ahead because der_members and der_value call each other for nested dictionaries.
std::string der_value(const vz::Plist& v);

// Encodes the members of a dictionary without an outer tag, since the callers wrap them
// differently: 0x31 for a nested dictionary, 0xB0 for the top level. Each member is a SEQUENCE of
// the UTF-8 key and its value. Going through the map makes the result independent of the order of
// the keys in the plist.
std::string der_members(const vz::PlistDict& d) {
  std::map<std::string, std::string> sorted;  // std::string compares bytewise
  for (const auto& [k, val] : d) sorted[k] = tlv(0x30, tlv(0x0C, k) + der_value(val));
  std::string out;
  for (auto& [k, enc] : sorted) out += enc;
  return out;
}

// Tries the kinds one after another and encodes the first that fits. Array elements keep their
// order, while dictionary members are sorted by der_members.
std::string der_value(const vz::Plist& v) {
  if (auto* s = v.as_string()) return tlv(0x0C, *s);
  if (auto b = v.as_bool()) return tlv(0x01, std::string(1, *b ? '\xff' : '\0'));
  if (auto u = v.as_uint()) {
    std::string bytes;
    uint64_t n = *u;
    // The do-while makes zero produce one byte, as a DER INTEGER may not be empty.
    do {
      bytes.insert(bytes.begin(), char(n & 0xff));
      n >>= 8;
    } while (n);
    // A DER INTEGER is signed, so a leading byte of 0x80 or more needs a zero before it to stay
    // positive: 200 (0xc8) becomes 02 02 00 c8, while 100 is just 02 01 64.
    if (uint8_t(bytes[0]) >= 0x80) bytes.insert(bytes.begin(), '\0');
    return tlv(0x02, bytes);
  }
  if (auto* a = v.as_array()) {
    std::string body;
    for (auto& e : *a) body += der_value(e);
    return tlv(0x30, body);
  }
  if (auto* d = v.as_dict()) return tlv(0x31, der_members(*d));
  // A value of another kind yields this plain text instead of an encoding, so it shows up as a
  // difference when the expected DER is compared with the signed one.
  return "<unsupported>";
}

// One DER element read from the front of `in`: tag, content and the whole.
// Only definite lengths in their shortest form, as DER demands.
struct Tlv {
  uint8_t tag = 0;
  // Both are views into the parsed buffer, which must outlive them. `content` is what elements()
  // descends into; `whole` includes tag and length and serves for byte-for-byte comparison.
  std::string_view content, whole;
};
// Moves `in` past the element on success and leaves it untouched on failure. Input left over after
// the element is no error here; callers that expect exactly one element test `in` for emptiness
// themselves.
std::optional<Tlv> read_tlv(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  Tlv t;
  t.tag = uint8_t(in[0]);
  size_t len = uint8_t(in[1]), head = 2;
  if (len & 0x80) {
    size_t width = len & 0x7f;
    // Rejects the indefinite form (width 0), lengths wider than 4 bytes, truncated length bytes
    // and a leading zero byte. The size test must come before the look at in[2].
    if (width == 0 || width > 4 || in.size() < 2 + width || in[2] == '\0') return std::nullopt;
    len = 0;
    for (size_t i = 0; i < width; ++i) len = len << 8 | uint8_t(in[2 + i]);
    // A length below 128 belongs in the short form: 30 81 05 is refused, while 30 81 80 is
    // accepted with a length of 128 and a head of 3 bytes.
    if (len < 0x80) return std::nullopt;
    head += width;
  }
  // `head` is at most in.size() at this point, so the subtraction cannot wrap; writing it as head
  // + len would bring in a sum to worry about.
  if (in.size() - head < len) return std::nullopt;
  t.content = in.substr(head, len);
  t.whole = in.substr(0, head + len);
  in.remove_prefix(head + len);
  return t;
}
// Every element of `content`, or nothing when it does not split into elements.
std::optional<std::vector<Tlv>> elements(std::string_view content) {
  // Empty content gives an empty vector, which differs from the nullopt for malformed content.
  // Callers therefore test both the optional and the size they need.
  std::vector<Tlv> out;
  while (!content.empty()) {
    auto t = read_tlv(content);
    if (!t) return std::nullopt;
    out.push_back(*t);
  }
  return out;
}
// A DER SET OF lists its elements ordered by their encodings.
bool der_set_ordered(const std::vector<Tlv>& items) {
  for (size_t i = 1; i < items.size(); ++i) {
    // The shorter encoding is compared as if padded with zero bytes at its end, which is the DER
    // rule for SET OF. Equal neighbours pass, so duplicates have to be found separately, as
    // check_cms_der does for certificates.
    std::string a(items[i - 1].whole), b(items[i].whole);
    size_t n = std::max(a.size(), b.size());
    a.resize(n, '\0');
    b.resize(n, '\0');
    if (a > b) return false;
  }
  return true;
}
// Takes ints because byte values above 0x7f in a braced list of char would be a narrowing error
// where char is signed.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += char(c);
  return s;
}

// Collects messages for one slice, each prefixed with `where`. The call operator returns void,
// which lets the checks write `return bad(...)` to report and stop in one statement.
struct Problems {
  // A reference to the report's own list, so messages survive an early return even when no
  // SliceReport is added.
  std::vector<std::string>& list;
  std::string where;
  void operator()(std::string msg) { list.push_back(where + ": " + msg); }
};

struct Blob {
  uint32_t type;
  std::string_view bytes;
};

// The DER of the CMS field by field: every structure and algorithm
// identifier exactly as the phone's verifier expects, nothing added.
void check_cms_der(std::string_view der, bool signing_time, Problems& bad) {
  // The constants are complete elements with tag and length, so they can be compared directly with
  // Tlv::whole. That also pins down the parameters: an algorithm identifier that leaves out the
  // trailing NULL (05 00) does not match.
  const std::string sha256_alg = bytes_of({0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00});
  const std::string rsa_alg = bytes_of({0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00});
  const std::string rsa_sha256_alg = bytes_of({0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00});
  const std::string signed_data_oid = bytes_of({0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02});
  const std::string data_content = bytes_of({0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01});
  const std::string version1 = bytes_of({0x02, 0x01, 0x01});
  std::string_view in = der;
  auto ci = read_tlv(in);
  // The test of `in` catches bytes after the ContentInfo, which a lenient decoder could ignore.
  if (!ci || ci->tag != 0x30 || !in.empty()) return bad("CMS: ContentInfo is not one DER SEQUENCE");
  auto top = elements(ci->content);
  if (!top || top->size() != 2 || (*top)[0].whole != signed_data_oid || (*top)[1].tag != 0xa0)
    return bad("CMS: ContentInfo is not signed data");
  auto wrapped = elements((*top)[1].content);
  if (!wrapped || wrapped->size() != 1 || (*wrapped)[0].tag != 0x30) return bad("CMS: no SignedData");
  auto sd = elements((*wrapped)[0].content);
  // Exactly five fields rules out the optional revocation lists. From here on f[0] to f[4] can be
  // indexed without further checks.
  if (!sd || sd->size() != 5) return bad("CMS: SignedData does not hold exactly version, algorithms, content, certificates and signers");
  const auto& f = *sd;
  if (f[0].whole != version1) bad("CMS: SignedData version is not 1");
  auto algs = elements(f[1].content);
  if (f[1].tag != 0x31 || !algs || algs->size() != 1 || (*algs)[0].whole != sha256_alg)
    bad("CMS: digest algorithms are not exactly SHA-256 with NULL parameters");
  // The expected SEQUENCE holds the type OID and nothing else, so embedded content of even zero
  // length would make a difference here.
  if (f[2].whole != data_content) bad("CMS: encapsulated content is not detached id-data");
  auto certs = elements(f[3].content);
  if (f[3].tag != 0xa0 || !certs || certs->empty()) {
    bad("CMS: no certificate set");
  } else {
    // Compares full encodings, so two different certificates with the same subject are allowed
    // while an exact repeat is reported.
    std::set<std::string_view> seen;
    for (auto& c : *certs) {
      if (c.tag != 0x30) bad("CMS: a certificate is not an X.509 SEQUENCE");
      if (!seen.insert(c.whole).second) bad("CMS: a certificate is listed twice");
    }
    if (!der_set_ordered(*certs)) bad("CMS: certificate set is not in DER order");
  }
  auto signers = elements(f[4].content);
  if (f[4].tag != 0x31 || !signers || signers->size() != 1 || (*signers)[0].tag != 0x30)
    return bad("CMS: not exactly one SignerInfo");
  auto si = elements((*signers)[0].content);
  // Six fields means that signed attributes are present and unsigned ones are absent; both are
  // optional in CMS, so the count alone fixes the positions g[0] to g[5].
  if (!si || si->size() != 6)
    return bad("CMS: SignerInfo does not hold exactly version, signer, digest, signed attributes, algorithm and signature");
  const auto& g = *si;
  if (g[0].whole != version1) bad("CMS: SignerInfo version is not 1");
  if (g[1].tag != 0x30) bad("CMS: signer is not named by issuer and serial number");
  if (g[2].whole != sha256_alg) bad("CMS: signer digest algorithm is not SHA-256 with NULL parameters");
  // Both the plain RSA identifier and the combined RSA with SHA-256 one are accepted for the
  // signature.
  if (g[4].whole != rsa_alg && g[4].whole != rsa_sha256_alg)
    bad("CMS: signature algorithm is not RSA PKCS#1 v1.5 with NULL parameters");
  if (g[5].tag != 0x04 || g[5].content.empty()) bad("CMS: signature is not an OCTET STRING");
  auto attrs = elements(g[3].content);
  if (g[3].tag != 0xa0 || !attrs) return bad("CMS: no signed attributes");
  if (!der_set_ordered(*attrs)) bad("CMS: signed attributes are not in DER order");
  // Keys are whole OID elements, header included, so the first part of an attribute can be looked
  // up without decoding it.
  const std::map<std::string, std::string> names = {
      {bytes_of({0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03}), "content type"},
      {bytes_of({0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04}), "message digest"},
      {bytes_of({0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x05}), "signing time"},
      {bytes_of({0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x63, 0x64, 0x09, 0x01}), "cdhashes plist"},
      {bytes_of({0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x63, 0x64, 0x09, 0x02}), "cdhash digests"},
  };
  // A multiset keeps repeats: an attribute that occurs twice makes `got` differ from `want`, where
  // a plain set would hide it.
  std::multiset<std::string> got;
  for (auto& a : *attrs) {
    auto parts = elements(a.content);
    if (a.tag != 0x30 || !parts || parts->size() != 2 || (*parts)[1].tag != 0x31) {
      bad("CMS: a signed attribute is not an OID and a SET of values");
      continue;
    }
    auto it = names.find(std::string((*parts)[0].whole));
    std::string name = it == names.end() ? "unexpected attribute" : it->second;
    got.insert(name);
    auto values = elements((*parts)[1].content);
    // The digests attribute carries one value for each of the two CodeDirectories; the other
    // attributes carry a single value.
    size_t want_values = name == "cdhash digests" ? 2 : 1;
    if (!values || values->size() != want_values) bad("CMS: signed attribute " + name + " has the wrong number of values");
    else if (!der_set_ordered(*values)) bad("CMS: values of " + name + " are not in DER order");
  }
  std::multiset<std::string> want = {"content type", "message digest", "cdhashes plist", "cdhash digests"};
  // The signing time is optional. The caller passes in whether it was found, so this check accepts
  // both forms and still refuses any other extra attribute.
  if (signing_time) want.insert("signing time");
  if (got != want) {
    std::string list;
    for (auto& n : got) list += (list.empty() ? "" : ", ") + n;
    bad("CMS: signed attributes are " + list);
  }
}

// Lets OpenSSL verify the signature and the certificate chain, then ties both CodeDirectories to
// it. The signed content is the SHA-1 directory `cd1`; `cd256` is covered through its hashes in
// the signed attributes. It also fills the certificate count, the signing-time flag and the
// cdhashes in `rep`.
void check_cms(std::string_view cms_der, std::string_view cd1, std::string_view cd256, const ExpectedSignature& ex,
               SliceReport& rep, Problems& bad) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cms_der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(cms_der.size()));
  if (!cms) return bad("CMS does not decode");
  X509_STORE* store = X509_STORE_new();
  BIO* rb = BIO_new_mem_buf(ex.trust_root_pem.data(), int(ex.trust_root_pem.size()));
  X509* root = PEM_read_bio_X509(rb, nullptr, nullptr, nullptr);
  BIO_free(rb);
  X509_STORE_add_cert(store, root);
  // CMS_verify asks for an S/MIME signing purpose by default; allowing any purpose lets a leaf
  // certificate meant for code signing build a chain to the test root.
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  BIO* content = BIO_new_mem_buf(cd1.data(), int(cd1.size()));
  // The content is given separately because the signature is detached. CMS_BINARY keeps OpenSSL
  // from translating line endings, which would change the directory's bytes and hence its digest.
  // A failure is recorded without leaving, so the attributes below are still compared.
  if (CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) != 1) {
    bad(fmt::format("CMS verification failed: {}", ERR_reason_error_string(ERR_get_error())));
    // Empties OpenSSL's error queue, so that a later failure does not report a reason left over
    // from this one.
    ERR_clear_error();
  }
  BIO_free(content);
  if (!CMS_is_detached(cms)) bad("CMS is not detached");
  // The get1 call hands over a stack that must be freed together with its certificates. The signer
  // list below comes from a get0 call and stays owned by `cms`, so it is not freed.
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  rep.cms_certificates = certs ? size_t(sk_X509_num(certs)) : 0;
  if (certs) sk_X509_pop_free(certs, X509_free);

  STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms);
  if (sk_CMS_SignerInfo_num(sis) != 1) bad("CMS must have one signer");
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sis, 0);
  rep.cms_has_signing_time = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1) >= 0;

  ASN1_OBJECT* digests_oid = OBJ_txt2obj("1.2.840.113635.100.9.2", 1);
  ASN1_OBJECT* plist_oid = OBJ_txt2obj("1.2.840.113635.100.9.1", 1);
  int loc = CMS_signed_get_attr_by_OBJ(si, digests_oid, -1);
  if (loc < 0) {
    bad("no cdhash digests attribute");
  } else {
    X509_ATTRIBUTE* a = CMS_signed_get_attr(si, loc);
    std::set<std::string> got;
    for (int i = 0; i < X509_ATTRIBUTE_count(a); ++i) {
      ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(a, i);
      if (t->type != V_ASN1_SEQUENCE) continue;
      // For a SEQUENCE, ASN1_TYPE keeps the whole encoding with tag and length, which is why the
      // wanted values are built with an outer tlv(0x30, ...). Collecting into a set ignores the
      // order of the values; check_cms_der tests that.
      got.emplace(reinterpret_cast<const char*>(t->value.sequence->data), size_t(t->value.sequence->length));
    }
    // Each wanted value pairs a digest OID with the full digest of the matching CodeDirectory: 20
    // bytes for SHA-1 and the uncut 32 bytes for SHA-256.
    std::string want1 = tlv(0x30, std::string("\x06\x05\x2b\x0e\x03\x02\x1a", 7) + tlv(0x04, sha1(cd1)));
    std::string want2 =
        tlv(0x30, std::string("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11) + tlv(0x04, sha256(cd256)));
    if (got != std::set<std::string>{want1, want2}) bad("cdhash digests attribute does not match");
  }
  loc = CMS_signed_get_attr_by_OBJ(si, plist_oid, -1);
  if (loc < 0) {
    bad("no cdhashes plist attribute");
  } else {
    ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, loc), 0);
    std::string xml(reinterpret_cast<const char*>(t->value.octet_string->data), size_t(t->value.octet_string->length));
    auto parsed = vz::parse_plist(xml);
    const vz::Plist* arr = parsed ? parsed->get("cdhashes") : nullptr;
    if (!arr || !arr->as_array()) {
      bad("cdhashes plist unreadable");
    } else {
      for (auto& item : *arr->as_array())
        if (item.as_data()) rep.cms_cdhashes.push_back(*item.as_data());
      // In the plist both hashes are 20 bytes long, so the SHA-256 one is cut to its first 20. The
      // comparison is between vectors, so the SHA-1 entry has to come first.
      std::vector<std::string> want{sha1(cd1), sha256(cd256).substr(0, 20)};
      if (rep.cms_cdhashes != want) bad("cdhashes plist does not match the CodeDirectories");
    }
    if (xml.empty() || xml.back() != '\n') bad("cdhashes plist does not end with a newline");
  }
  ASN1_OBJECT_free(digests_oid);
  ASN1_OBJECT_free(plist_oid);
  X509_free(root);
  X509_STORE_free(store);
  CMS_ContentInfo_free(cms);
}

// Checks one CodeDirectory against values derived from the slice and from `ex`. It is called once
// for the SHA-1 and once for the SHA-256 directory, which differ in hash size and type but must
// agree in all else. `code_limit` is the offset of the signature, as the hashes cannot cover the
// signature that contains them.
void check_code_directory(std::string_view cd, bool sha256_kind, std::string_view slice, uint64_t code_limit,
                          bool exec, uint64_t text_base, uint64_t text_limit,
                          const std::map<uint32_t, std::string_view>& blobs, const ExpectedSignature& ex,
                          SliceReport& rep, Problems& bad) {
  auto H = [&](std::string_view d) { return sha256_kind ? sha256(d) : sha1(d); };
  const size_t hs = sha256_kind ? 32 : 20;
  // The fixed header is 88 bytes long, so this size test covers all the fixed-offset reads below,
  // the last of which is the 8-byte field at 80.
  if (cd.size() < 88 || rd_be(cd, 0) != 0xfade0c02) return bad("bad CodeDirectory magic");
  if (rd_be(cd, 4) != cd.size()) bad("CodeDirectory length");
  if (rd_be(cd, 8) != 0x20400) bad("CodeDirectory version");
  uint32_t hash_off = rd_be(cd, 16), ident_off = rd_be(cd, 20), nspecial = rd_be(cd, 24), ncode = rd_be(cd, 28);
  // Byte 36 is the hash size, 37 the hash type and 39 the page size as a power of two: 2^12 =
  // 4096, the page size used in the slot loop.
  if (uint8_t(cd[36]) != hs || uint8_t(cd[37]) != (sha256_kind ? 2 : 1) || cd[39] != 12) bad("hash fields");
  if (nspecial != (exec ? 7u : 5u)) bad(fmt::format("special slot count {}", nspecial));
  // The 32-bit field is used unless it is zero, in which case the limit stands in the 64-bit
  // field.
  uint64_t limit = rd_be(cd, 32) ? rd_be(cd, 32) : rd_be64(cd, 56);
  if (limit != code_limit) bad(fmt::format("code limit {} != signature offset {}", limit, code_limit));
  // Rounds up, so a short last page gets a slot too: a limit of 10000 gives 14095 / 4096 = 3
  // slots.
  if (ncode != (code_limit + 4095) / 4096) bad("code slot count");
  // Every fixed field of the header, from the names and the counts alone.
  const size_t n = ex.identifier.size(), t = ex.team_id.size();
  // A limit below 4 GiB must stand in the 32-bit field with the 64-bit one zero; a larger one must
  // be the other way round.
  const bool small_limit = code_limit < (uint64_t(1) << 32);
  // The layout is the 88-byte header, the identifier and the team each with a NUL, the special
  // slots, then the code slots. With an 11-character identifier, a 10-character team, 7 special
  // slots and SHA-256, the team starts at 100 and the code hashes at 90 + 21 + 224 = 335; 10 pages
  // make the length 655.
  struct Field {
    const char* name;
    uint64_t got, want;
  } fields[] = {
      {"length", rd_be(cd, 4), 90 + n + t + (uint64_t(nspecial) + ncode) * hs},
      {"flags", rd_be(cd, 12), 0},
      {"hash offset", hash_off, 90 + n + t + uint64_t(nspecial) * hs},
      {"identifier offset", ident_off, 88},
      {"32-bit code limit", rd_be(cd, 32), small_limit ? code_limit : 0},
      {"platform", uint8_t(cd[38]), 0},
      {"spare", rd_be(cd, 40), 0},
      {"scatter offset", rd_be(cd, 44), 0},
      {"team offset", rd_be(cd, 48), 89 + n},
      {"second spare", rd_be(cd, 52), 0},
      {"64-bit code limit", rd_be64(cd, 56), small_limit ? 0 : code_limit},
  };
  for (const Field& f : fields)
    if (f.got != f.want) bad(fmt::format("CodeDirectory {} is {}, not {}", f.name, f.got, f.want));
  // Both name offsets must lie inside the directory before the strings are read. strnlen then
  // stops at the directory's end if a NUL is missing.
  if (ident_off >= cd.size() || rd_be(cd, 48) >= cd.size()) return bad("CodeDirectory names out of range");
  std::string ident(cd.data() + ident_off, strnlen(cd.data() + ident_off, cd.size() - ident_off));
  std::string team(cd.data() + rd_be(cd, 48), strnlen(cd.data() + rd_be(cd, 48), cd.size() - rd_be(cd, 48)));
  if (ident != ex.identifier) bad("identifier " + ident);
  if (team != ex.team_id) bad("team " + team);
  if (rd_be64(cd, 64) != text_base || rd_be64(cd, 72) != text_limit) bad("executable segment range");
  uint64_t flags = rd_be64(cd, 80);
  if (bool(flags & 1) != exec) bad("main-binary exec-segment flag");
  uint64_t want_flags = exec ? 1 : 0;
  // Entitlements that set bits in the executable-segment flags. Two keys share 0x10, which does no
  // harm because the bits are combined with OR. An executable with get-task-allow and
  // dynamic-codesigning both true must have 0x1 | 0x10 | 0x40 = 0x51.
  const std::pair<const char*, uint64_t> flag_keys[] = {
      {"get-task-allow", 0x10},
      {"run-unsigned-code", 0x10},
      {"com.apple.private.cs.debugger", 0x20},
      {"dynamic-codesigning", 0x40},
      {"com.apple.private.skip-library-validation", 0x80},
      {"com.apple.private.amfi.can-load-cdhash", 0x100},
      {"com.apple.private.amfi.can-execute-cdhash", 0x200},
  };
  for (auto [key, bit] : flag_keys) {
    const vz::Plist* v = ex.entitlements.find(key);
    // Just a boolean true counts; a key that is false or of another type adds nothing. The loop
    // runs for libraries as well, which differ from executables here in lacking bit 0.
    if (v && v->as_bool() == std::optional<bool>(true)) want_flags |= bit;
  }
  if (flags != want_flags) bad(fmt::format("exec-segment flags 0x{:x}, not 0x{:x}", flags, want_flags));
  rep.exec_seg_flags = flags;
  // Code slots run upwards from hash_off and special slots downwards, so there must be room on
  // both sides before a slot is cut out.
  if (hash_off + size_t(ncode) * hs > cd.size() || hash_off < nspecial * hs) return bad("slots out of range");
  // Special slot n lies n hashes before hash_off. In the layout with hash_off 335 and 32-byte
  // hashes, slot 7 starts at 111, right after the team's NUL.
  auto slot = [&](uint32_t n) { return cd.substr(hash_off - n * hs, hs); };
  const std::string zero(hs, '\0');
  auto expect_slot = [&](uint32_t n, std::optional<std::string_view> item) {
    // A slot whose item is absent must be all zeros. The hash of empty data would not do, as it is
    // not zero.
    if (slot(n) != (item ? H(*item) : zero)) bad(fmt::format("special slot {} does not match", n));
  };
  // Slots 1 and 3 cover files outside the Mach-O, which is why their contents come from `ex`.
  // Slots 2, 5 and 7 cover blobs of this signature, hashed with their 8-byte headers. Slots 4 and
  // 6 stay empty.
  expect_slot(1, ex.info_plist ? std::optional<std::string_view>(*ex.info_plist) : std::nullopt);
  expect_slot(2, blobs.count(2) ? std::optional<std::string_view>(blobs.at(2)) : std::nullopt);
  expect_slot(3, ex.code_resources ? std::optional<std::string_view>(*ex.code_resources) : std::nullopt);
  expect_slot(4, std::nullopt);
  expect_slot(5, blobs.count(5) ? std::optional<std::string_view>(blobs.at(5)) : std::nullopt);
  if (exec) {
    expect_slot(6, std::nullopt);
    expect_slot(7, blobs.count(7) ? std::optional<std::string_view>(blobs.at(7)) : std::nullopt);
  }
  for (uint32_t i = 0; i < ncode; ++i) {
    uint64_t start = uint64_t(i) * 4096;
    // The last page is hashed at its real length without padding: with a limit of 10000, page 2
    // starts at 8192 and has 1808 bytes.
    std::string_view page = slice.substr(start, std::min<uint64_t>(4096, code_limit - start));
    if (cd.substr(hash_off + size_t(i) * hs, hs) != H(page)) {
      bad(fmt::format("code slot {} does not match", i));
      // One mismatch is enough, since a shift in the data would otherwise fill the report with a
      // line for each page.
      break;
    }
  }
}

// Finds the signature through the load commands, checks its place in the slice, splits it into
// blobs and runs the detailed checks. The SliceReport is added at the very end, so a slice given
// up early leaves problems but no entry in out.slices.
void verify_slice(std::string_view s, const ExpectedSignature& ex, VerifyReport& out, const std::string& where) {
  Problems bad{out.problems, where};
  SliceReport rep;
  if (s.size() < 32) return bad("slice too small");
  uint32_t magic = rd_le(s, 0);
  bool is64 = magic == 0xfeedfacf;
  if (!is64 && magic != 0xfeedface) return bad("not a thin Mach-O");
  rep.cputype = rd_le(s, 4);
  rep.executable = rd_le(s, 12) == 2;
  // The 64-bit header has 4 more bytes than the 32-bit one, so the load commands start at 32
  // instead of 28.
  size_t off = is64 ? 32 : 28;
  uint32_t ncmds = rd_le(s, 16);
  std::optional<std::pair<uint32_t, uint32_t>> cs;
  uint64_t le_off = 0, le_size = 0, le_vm = 0, text_base = 0, text_limit = 0;
  bool have_le = false;
  for (uint32_t i = 0; i < ncmds; ++i) {
    uint32_t cmd = rd_le(s, off), size = rd_le(s, off + 4);
    if (cmd == 0x1d) cs = std::make_pair(rd_le(s, off + 8), rd_le(s, off + 12));
    if (cmd == 0x1 || cmd == 0x19) {
      // A segment name fills a fixed field of 16 bytes and has no NUL when it uses all of them,
      // hence strnlen.
      std::string name(s.data() + off + 8, strnlen(s.data() + off + 8, 16));
      // Segment commands come in a 64-bit (0x19) and a 32-bit (0x1) form, with different offsets
      // and field widths for the same three values.
      uint64_t fo = cmd == 0x19 ? rd_le64(s, off + 40) : rd_le(s, off + 32);
      uint64_t fs_ = cmd == 0x19 ? rd_le64(s, off + 48) : rd_le(s, off + 36);
      uint64_t vm = cmd == 0x19 ? rd_le64(s, off + 32) : rd_le(s, off + 28);
      if (name == "__LINKEDIT") {
        have_le = true;
        le_off = fo;
        le_size = fs_;
        le_vm = vm;
      }
      if (name == "__TEXT") {
        text_base = fo;
        text_limit = fo + fs_;
      }
    }
    off += size;
  }
  if (!cs) return bad("no LC_CODE_SIGNATURE");
  auto [dataoff, datasize] = *cs;
  rep.code_limit = dataoff;
  if (dataoff % 16) bad("signature offset not 16-aligned");
  // The signature must be the last thing in __LINKEDIT and also in the slice. The sums are made in
  // 64 bits so that two large 32-bit values cannot wrap around and seem to match.
  if (!have_le || le_off + le_size != uint64_t(dataoff) + datasize) bad("signature does not end __LINKEDIT");
  if (le_vm < le_size) bad("__LINKEDIT vmsize below filesize");
  if (uint64_t(dataoff) + datasize != s.size()) bad("signature room does not end the slice");
  // The mismatch is already reported; going on would read signature bytes beyond the slice.
  if (uint64_t(dataoff) + datasize > s.size()) return;
  std::string_view sb = s.substr(dataoff, datasize);
  if (rd_be(sb, 0) != 0xfade0cc0) return bad("bad superblob magic");
  uint32_t total = rd_be(sb, 4), count = rd_be(sb, 8);
  if (total > datasize) return bad("superblob longer than its room");
  // The room reserved in the file may be larger than the superblob, but the rest of it must be
  // zeros. The search starts at `total`, so it skips the superblob itself.
  if (sb.find_first_not_of('\0', total) != std::string_view::npos) bad("room after superblob is not zero");
  std::map<uint32_t, std::string_view> blobs;
  // The first blob follows the 12-byte header and the index of 8 bytes for each blob: with six
  // blobs it starts at 12 + 48 = 60. Each later one must start where the one before ends, and the
  // last end must equal `total`.
  uint32_t expect_off = 12 + 8 * count;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = rd_be(sb, 12 + 8 * i), boff = rd_be(sb, 16 + 8 * i);
    if (boff != expect_off) bad("blobs not back to back");
    uint32_t blen = rd_be(sb, boff + 4);
    // Keeps the blob with its magic and length, because the CodeDirectory slots hash the whole
    // blob. Checks that want just the payload skip 8 bytes.
    blobs[type] = sb.substr(boff, blen);
    rep.blob_types.push_back(type);
    expect_off = boff + blen;
  }
  if (expect_off != total) bad("superblob length");
  // The list is exact in content and order: SHA-1 directory, requirements, XML entitlements, DER
  // entitlements for executables, SHA-256 directory, then the CMS when one is expected. Because
  // blob_types is a vector, a type listed twice is noticed although the map holds it once.
  std::vector<uint32_t> want{0, 2, 5};
  if (rep.executable) want.push_back(7);
  want.push_back(0x1000);
  if (ex.cms) want.push_back(0x10000);
  if (rep.blob_types != want) bad("unexpected blob list");
  // An empty requirements set: magic, length 12 and a count of zero. The length is passed
  // explicitly because the literal contains NUL bytes.
  if (blobs[2] != std::string_view("\xfa\xde\x0c\x01\0\0\0\x0c\0\0\0\0", 12)) bad("requirements blob");
  if (rd_be(blobs[5], 0) != 0xfade7171) {
    bad("entitlements blob magic");
  } else {
    auto parsed = vz::parse_plist(blobs[5].substr(8));
    // Compares the parsed dictionaries rather than the text, so the formatting of the XML does not
    // matter here. The DER form below is compared byte for byte.
    if (!parsed || !parsed->as_dict() || !(*parsed->as_dict() == ex.entitlements)) bad("entitlements XML differs");
  }
  if (rep.executable) {
    std::string der = tlv(0x70, std::string("\x02\x01\x01", 3) + tlv(0xB0, der_members(ex.entitlements)));
    if (blobs[7].substr(8) != der || rd_be(blobs[7], 0) != 0xfade7172) bad("DER entitlements differ");
  }
  check_code_directory(blobs[0], false, s, dataoff, rep.executable, text_base, text_limit, blobs, ex, rep, bad);
  // Runs second, so rep.exec_seg_flags ends up with the value from the SHA-256 directory.
  check_code_directory(blobs[0x1000], true, s, dataoff, rep.executable, text_base, text_limit, blobs, ex, rep, bad);
  rep.cdhash_sha1 = sha1(blobs[0]);
  // The report keeps all 32 bytes, unlike the cdhashes plist in the CMS, which holds the first 20.
  rep.cdhash_sha256 = sha256(blobs[0x1000]);
  if (ex.cms && blobs.count(0x10000)) {
    std::string_view cms = blobs[0x10000];
    if (rd_be(cms, 0) != 0xfade0b01) bad("CMS blob magic");
    // Must run before check_cms_der, which takes the signing-time flag that this call stores in
    // `rep`.
    check_cms(cms.substr(8), blobs[0], blobs[0x1000], ex, rep, bad);
    check_cms_der(cms.substr(8), rep.cms_has_signing_time, bad);
  }
  out.slices.push_back(rep);
}


// What a bundle's CodeResources must list: every file the phone gets (a
// regular file, or a link to one, which the upload sends as a file with the
// target's content; links to folders are neither followed nor sent) less the
// main executable, the CodeResources itself, SC_Info and
// loose files in folders under Frameworks or PlugIns that are not bundles;
// nested bundles contribute their own lists plus their executable and
// CodeResources.
std::set<std::string> files_to_list(const std::filesystem::path& bundle, const std::string& exec_name) {
  namespace fs = std::filesystem;
  // Holds paths relative to `bundle` with '/' between components, the same form as the keys in
  // CodeResources.
  std::set<std::string> out;
  // A std::function rather than a plain lambda, because it calls itself for subfolders.
  std::function<void(const fs::path&, const std::string&)> all = [&](const fs::path& dir, const std::string& rel) {
    for (auto& e : fs::directory_iterator(dir)) {
      std::string r = rel + "/" + e.path().filename().string();
      // is_regular_file() follows links, so a link to a file passes while a link to a folder or to
      // nothing is skipped. The test must come before is_directory(), which follows links as well
      // and would descend into the target.
      if (e.is_symlink() && !e.is_regular_file()) continue;
      if (e.is_directory()) all(e.path(), r);
      else if (e.is_regular_file()) out.insert(r);
    }
  };
  for (auto& e : fs::directory_iterator(bundle)) {
    std::string name = e.path().filename().string();
    if (e.is_symlink() && !e.is_regular_file()) continue;
    if (e.is_regular_file()) out.insert(name);
    if (!e.is_directory() || name == "SC_Info") continue;
    // Ordinary folders are taken in completely. The five container folders go through the loop
    // below, which keeps loose files directly inside them and descends into subfolders with an
    // Info.plist.
    if (name != "Frameworks" && name != "PlugIns" && name != "Extensions" && name != "Watch" && name != "AppClips") {
      all(e.path(), name);
      continue;
    }
    for (auto& f : fs::directory_iterator(e.path())) {
      std::string rel = name + "/" + f.path().filename().string();
      if (f.is_symlink() && !f.is_regular_file()) continue;
      if (f.is_regular_file()) out.insert(rel);
      if (!f.is_directory() || !fs::exists(f.path() / "Info.plist")) continue;
      auto info = vz::parse_plist(read_bytes(f.path() / "Info.plist"));
      const vz::Plist* ex = info ? info->get("CFBundleExecutable") : nullptr;
      std::string nested_exec = ex && ex->as_string() ? *ex->as_string() : "";
      // The nested call leaves out its own executable and CodeResources, since a bundle cannot
      // list its own. The enclosing bundle does list them, so the next two lines put them back
      // under the nested path.
      for (auto& n : files_to_list(f.path(), nested_exec)) out.insert(rel + "/" + n);
      out.insert(rel + "/" + nested_exec);
      out.insert(rel + "/_CodeSignature/CodeResources");
    }
  }
  // Erased at the end, after the walk has collected them as ordinary files. Both names are
  // relative to this bundle, so those of nested bundles stay.
  out.erase(exec_name);
  out.erase("_CodeSignature/CodeResources");
  return out;
}

// The order in which the signer lists a bundle's files: every nested bundle
// (by path: Frameworks, PlugIns, Extensions, Watch, AppClips) with its own files in its own
// order, its executable and its CodeResources; then the bundle's other files
// by path, compared component by component.
std::vector<std::string> listing_order(const std::filesystem::path& bundle, const std::string& exec_name) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::vector<fs::path> nested;
  // Gathers nested bundles one level deep; deeper ones are reached by the recursive call. The
  // whole list is sorted afterwards, so the order of the names here does not affect the result.
  for (const char* sub : {"Frameworks", "PlugIns", "Extensions", "Watch", "AppClips"}) {
    fs::path dir = bundle / sub;
    if (fs::is_symlink(dir) || !fs::is_directory(dir)) continue;
    for (auto& e : fs::directory_iterator(dir))
      if (!e.is_symlink() && e.is_directory() && fs::exists(fs::symlink_status(e.path() / "Info.plist")))
        nested.push_back(e.path());
  }
  std::sort(nested.begin(), nested.end());
  for (const fs::path& n : nested) {
    // Works on the path text alone, so links on the way to the bundle are not resolved and the
    // prefix stays as the keys spell it.
    std::string rel = n.lexically_relative(bundle).string();
    auto info = vz::parse_plist(read_bytes(n / "Info.plist"));
    const vz::Plist* ex = info ? info->get("CFBundleExecutable") : nullptr;
    std::string nested_exec = ex && ex->as_string() ? *ex->as_string() : "";
    // The recursion gives the nested bundle's files in its own order, deeper bundles first. Its
    // executable and CodeResources follow because its own listing excludes them.
    for (auto& e : listing_order(n, nested_exec)) out.push_back(rel + "/" + e);
    out.push_back(rel + "/" + nested_exec);
    out.push_back(rel + "/_CodeSignature/CodeResources");
  }
  std::vector<fs::path> files;
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.is_symlink() && !e.is_regular_file()) continue;
      if (e.is_directory()) {
        // Nested bundles are already listed above, so the walk must not enter them again.
        // Comparing paths works because both sides are built from the same `bundle` prefix.
        if (std::find(nested.begin(), nested.end(), e.path()) == nested.end()) walk(e.path());
      } else if (e.is_regular_file()) {
        files.push_back(e.path().lexically_relative(bundle));
      }
    }
  };
  walk(bundle);
  // Sorts paths, not strings, and the two differ: "a/x" comes before "a.b" here because "a" is
  // less than "a.b", while as strings '.' sorts before '/'.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::string rel = f.string();
    // True for something at least one folder below the prefix: "Frameworks/x.dylib" is kept,
    // "Frameworks/misc/x" is left out. This drops folders in the containers that are not bundles.
    auto deeper = [&](std::string_view prefix) {
      return rel.rfind(prefix, 0) == 0 && rel.find('/', prefix.size()) != std::string::npos;
    };
    if (rel == exec_name || rel.rfind("SC_Info", 0) == 0 || deeper("Frameworks/") || deeper("PlugIns/") ||
        deeper("Extensions/") || deeper("Watch/") || deeper("AppClips/") || rel == "_CodeSignature/CodeResources")
      continue;
    out.push_back(rel);
  }
  return out;
}

// Builds a rule's dictionary with its entries in the order given.
vz::Plist weighted(std::initializer_list<std::pair<const char*, vz::Plist>> items) {
  vz::PlistDict d;
  for (auto& [k, v] : items) d.set(k, v);
  return vz::Plist(std::move(d));
}

// The rules exactly, with their value types: weights are reals, flags booleans.
vz::PlistDict expected_rules() {
  vz::PlistDict r;
  r.set("^.*", true);
  r.set("^.*\\.lproj/", weighted({{"optional", true}, {"weight", 1000.0}}));
  r.set("^.*\\.lproj/locversion.plist$", weighted({{"omit", true}, {"weight", 1100.0}}));
  r.set("^Base\\.lproj/", weighted({{"weight", 1010.0}}));
  r.set("^version.plist$", true);
  return r;
}
// The omit rules here match the exceptions in verify_code_resources. PkgInfo and Info.plist are
// anchored at the start, so they are left out at the top level alone;
// "Frameworks/A.framework/Info.plist" still belongs in files2.
vz::PlistDict expected_rules2() {
  vz::PlistDict r;
  r.set(".*\\.dSYM($|/)", weighted({{"weight", 11.0}}));
  r.set("^(.*/)?\\.DS_Store$", weighted({{"omit", true}, {"weight", 2000.0}}));
  r.set("^.*", true);
  r.set("^.*\\.lproj/", weighted({{"optional", true}, {"weight", 1000.0}}));
  r.set("^.*\\.lproj/locversion.plist$", weighted({{"omit", true}, {"weight", 1100.0}}));
  r.set("^Base\\.lproj/", weighted({{"weight", 1010.0}}));
  r.set("^Info\\.plist$", weighted({{"omit", true}, {"weight", 20.0}}));
  r.set("^PkgInfo$", weighted({{"omit", true}, {"weight", 20.0}}));
  r.set("^embedded\\.provisionprofile$", weighted({{"weight", 20.0}}));
  r.set("^version\\.plist$", weighted({{"weight", 20.0}}));
  return r;
}

}  // namespace

// One problem per line, and an empty string when there are none.
std::string VerifyReport::text() const {
  std::string t;
  for (auto& p : problems) t += p + "\n";
  return t;
}

// The payload of the DER entitlements blob without its 8-byte header: a version INTEGER of 1
// followed by the sorted members, inside the outer tag 0x70. verify_slice builds the same bytes
// for its comparison.
std::string expected_der_entitlements(const vz::PlistDict& entitlements) {
  return tlv(0x70, std::string("\x02\x01\x01", 3) + tlv(0xB0, der_members(entitlements)));
}

// A file that starts with the fat magic is checked slice by slice, anything else as a single slice
// called "thin". The fat table is big-endian while the slices' own headers are read as
// little-endian.
VerifyReport verify_signed_macho(std::string_view file, const ExpectedSignature& expected) {
  VerifyReport out;
  if (file.size() >= 8 && rd_be(file, 0) == 0xcafebabe) {
    uint32_t n = rd_be(file, 4);
    // The table takes 8 bytes plus 20 for each slice. The ull suffix makes the product 64 bits
    // wide, so a huge slice count cannot wrap to a small size.
    if (file.size() < 8 + 20ull * n) {
      out.problems.push_back("fat table longer than the file");
      return out;
    }
    // Slices in table order, each at the first multiple of its alignment
    // after the one before (the first after the table), zeros between them,
    // and nothing after the last.
    uint64_t prev_end = 8 + 20ull * n;
    for (uint32_t i = 0; i < n; ++i) {
      size_t r = 8 + 20 * i;
      uint32_t off = rd_be(file, r + 8), size = rd_be(file, r + 12), align = rd_be(file, r + 16);
      std::string where = fmt::format("slice {}", i);
      // The alignment is an exponent. It is bounded before the shift below.
      if (align > 31) {
        out.problems.push_back(where + ": alignment out of range");
        return out;
      }
      uint64_t unit = uint64_t(1) << align;
      // Rounds up to the next multiple of the alignment. Two slices with alignment 14 (16384): the
      // table ends at 48, so the first belongs at 16384; if it is 50000 bytes long it ends at
      // 66384 and the second belongs at 81920.
      uint64_t want_off = (prev_end + unit - 1) / unit * unit;
      if (off != want_off) out.problems.push_back(fmt::format("{}: at offset {}, not {}", where, off, want_off));
      if (uint64_t(off) + size > file.size()) {
        out.problems.push_back(where + ": out of file");
        return out;
      }
      // The first condition matters when slices overlap: off - prev_end would then wrap around.
      // The wrong offset itself is reported above.
      if (off > prev_end && file.substr(prev_end, off - prev_end).find_first_not_of('\0') != std::string_view::npos)
        out.problems.push_back(where + ": bytes before the slice are not zero");
      std::string_view slice = file.substr(off, size);
      // Compares the CPU type and the subtype, each in the byte order of its own header.
      if (rd_le(slice, 4) != rd_be(file, r) || rd_le(slice, 8) != rd_be(file, r + 4))
        out.problems.push_back(where + ": cpu type differs from fat table");
      verify_slice(slice, expected, out, where);
      prev_end = uint64_t(off) + size;
    }
    if (file.size() != prev_end) out.problems.push_back("fat file does not end with its last slice");
  } else {
    verify_slice(file, expected, out, "thin");
  }
  return out;
}

// Compares the plist with the folder in both directions: each expected file must be listed with
// the right hashes, and each listed path must be expected. Order and rules are checked separately.
// It returns early just where no dictionaries are left to compare; an empty result means that no
// difference was found.
std::vector<std::string> verify_code_resources(const std::filesystem::path& bundle, const std::string& main_executable) {
  namespace fs = std::filesystem;
  std::vector<std::string> bad;
  std::string cr;
  try {
    cr = read_bytes(bundle / "_CodeSignature" / "CodeResources");
  } catch (...) {
    return {"no CodeResources in " + bundle.string()};
  }
  auto parsed = vz::parse_plist(cr);
  if (!parsed || !parsed->as_dict()) return {"CodeResources unreadable"};
  const vz::PlistDict& root = *parsed->as_dict();
  std::vector<std::string> keys;
  for (auto& [k, v] : root) keys.push_back(k);
  // Compared as a vector, so the four keys must also come in this order.
  if (keys != std::vector<std::string>{"files", "files2", "rules", "rules2"}) bad.push_back("top-level keys");
  if (cr.find("\n\t<key>files</key>") == std::string::npos) bad.push_back("not tab indented");
  const vz::PlistDict* files = root.find("files") ? root.find("files")->as_dict() : nullptr;
  const vz::PlistDict* files2 = root.find("files2") ? root.find("files2")->as_dict() : nullptr;
  if (!files || !files2) return {"files dictionaries missing"};

  std::set<std::string> expected = files_to_list(bundle, main_executable);
  // Matches anywhere in the path, so localized files inside nested bundles count too.
  auto is_lproj = [](const std::string& p) { return p.find(".lproj") != std::string::npos; };
  auto ends_with = [](const std::string& s, std::string_view t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
  };
  for (const auto& path : expected) {
    std::string content = read_bytes(bundle / path);
    bool locversion = ends_with(path, ".lproj/locversion.plist");
    const vz::Plist* f1 = files->find(path);
    const vz::Plist* f2 = files2->find(path);
    // The version file of a localization falls under an omit rule in both rule sets, so it may
    // stand in neither list, although files_to_list returns it.
    if (locversion) {
      if (f1 || f2) bad.push_back("locversion listed: " + path);
      continue;
    }
    if (!f1) {
      bad.push_back("missing from files: " + path);
    } else {
      // In `files` an ordinary entry is the SHA-1 data itself; a localized one is a dictionary
      // with the hash and an "optional" flag, which must be present and true.
      const vz::Plist* h = is_lproj(path) ? f1->get("hash") : f1;
      if (!h || !h->as_data() || *h->as_data() != sha1(content)) bad.push_back("files hash: " + path);
      if (is_lproj(path) && f1->get("optional") != nullptr && !(f1->get("optional")->as_bool().value_or(false)))
        bad.push_back("files optional: " + path);
      if (is_lproj(path) && !f1->get("optional")) bad.push_back("files optional missing: " + path);
    }
    // The names that are left out of files2 but still listed in `files`. PkgInfo and Info.plist
    // count at the top level alone, .DS_Store at any depth.
    bool in_files2 = !(path == "PkgInfo" || path == ".DS_Store" || path == "Info.plist" || ends_with(path, "/.DS_Store"));
    if (!in_files2) {
      if (f2) bad.push_back("should not be in files2: " + path);
      continue;
    }
    if (!f2 || !f2->get("hash") || !f2->get("hash2")) {
      bad.push_back("missing from files2: " + path);
      continue;
    }
    // files2 holds two digests for each file: SHA-1 under "hash" and SHA-256 under "hash2".
    if (*f2->get("hash")->as_data() != sha1(content) || *f2->get("hash2")->as_data() != sha256(content))
      bad.push_back("files2 hash: " + path);
    // The flag must be there exactly when the path is localized, so this catches both a missing
    // and a surplus one.
    if (is_lproj(path) != (f2->get("optional") != nullptr)) bad.push_back("files2 optional: " + path);
  }
  // The order of the entries and the rules, exactly.
  std::vector<std::string> want_files, want_files2, got_files, got_files2;
  std::set<std::string> seen;
  for (const std::string& path : listing_order(bundle, main_executable)) {
    // Drops repeated paths and the omitted version files, so that the wanted list holds what a
    // dictionary can hold: one entry for each path.
    if (!seen.insert(path).second || ends_with(path, ".lproj/locversion.plist")) continue;
    want_files.push_back(path);
    if (!(path == "PkgInfo" || path == ".DS_Store" || path == "Info.plist" || ends_with(path, "/.DS_Store")))
      want_files2.push_back(path);
  }
  for (auto& [k, v] : *files) got_files.push_back(k);
  for (auto& [k, v] : *files2) got_files2.push_back(k);
  if (got_files != want_files) bad.push_back("files are not in the signer's order");
  if (got_files2 != want_files2) bad.push_back("files2 are not in the signer's order");
  const vz::Plist* rules = root.find("rules");
  const vz::Plist* rules2 = root.find("rules2");
  if (!rules || !rules->as_dict() || !(*rules->as_dict() == expected_rules())) bad.push_back("rules differ");
  if (!rules2 || !rules2->as_dict() || !(*rules2->as_dict() == expected_rules2())) bad.push_back("rules2 differ");

  // The loop over `expected` cannot see surplus entries, such as a file that was deleted after
  // signing, so the lists are walked the other way here.
  for (auto& [k, v] : *files)
    if (!expected.count(k)) bad.push_back("listed but not expected: " + k);
  for (auto& [k, v] : *files2)
    if (!expected.count(k)) bad.push_back("listed in files2 but not expected: " + k);
  return bad;
}

}  // namespace sealtide_test
