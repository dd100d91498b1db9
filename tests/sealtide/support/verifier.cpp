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
std::string sha256(std::string_view d) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

std::string tlv(uint8_t tag, const std::string& body) {
  std::string out(1, char(tag));
  if (body.size() < 0x80) {
    out += char(body.size());
  } else {
    std::string len;
    for (size_t n = body.size(); n > 0; n >>= 8) len.insert(len.begin(), char(n & 0xff));
    out += char(0x80 + len.size());
    out += len;
  }
  return out + body;
}

std::string der_value(const vz::Plist& v);

std::string der_members(const vz::PlistDict& d) {
  std::map<std::string, std::string> sorted;  // std::string compares bytewise
  for (const auto& [k, val] : d) sorted[k] = tlv(0x30, tlv(0x0C, k) + der_value(val));
  std::string out;
  for (auto& [k, enc] : sorted) out += enc;
  return out;
}

std::string der_value(const vz::Plist& v) {
  if (auto* s = v.as_string()) return tlv(0x0C, *s);
  if (auto b = v.as_bool()) return tlv(0x01, std::string(1, *b ? '\xff' : '\0'));
  if (auto u = v.as_uint()) {
    std::string bytes;
    uint64_t n = *u;
    do {
      bytes.insert(bytes.begin(), char(n & 0xff));
      n >>= 8;
    } while (n);
    if (uint8_t(bytes[0]) >= 0x80) bytes.insert(bytes.begin(), '\0');
    return tlv(0x02, bytes);
  }
  if (auto* a = v.as_array()) {
    std::string body;
    for (auto& e : *a) body += der_value(e);
    return tlv(0x30, body);
  }
  if (auto* d = v.as_dict()) return tlv(0x31, der_members(*d));
  return "<unsupported>";
}

struct Problems {
  std::vector<std::string>& list;
  std::string where;
  void operator()(std::string msg) { list.push_back(where + ": " + msg); }
};

struct Blob {
  uint32_t type;
  std::string_view bytes;
};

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
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  BIO* content = BIO_new_mem_buf(cd1.data(), int(cd1.size()));
  if (CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) != 1) {
    bad(fmt::format("CMS verification failed: {}", ERR_reason_error_string(ERR_get_error())));
    ERR_clear_error();
  }
  BIO_free(content);
  if (!CMS_is_detached(cms)) bad("CMS is not detached");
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
      got.emplace(reinterpret_cast<const char*>(t->value.sequence->data), size_t(t->value.sequence->length));
    }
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

void check_code_directory(std::string_view cd, bool sha256_kind, std::string_view slice, uint64_t code_limit,
                          bool exec, uint64_t text_base, uint64_t text_limit,
                          const std::map<uint32_t, std::string_view>& blobs, const ExpectedSignature& ex,
                          SliceReport& rep, Problems& bad) {
  auto H = [&](std::string_view d) { return sha256_kind ? sha256(d) : sha1(d); };
  const size_t hs = sha256_kind ? 32 : 20;
  if (cd.size() < 88 || rd_be(cd, 0) != 0xfade0c02) return bad("bad CodeDirectory magic");
  if (rd_be(cd, 4) != cd.size()) bad("CodeDirectory length");
  if (rd_be(cd, 8) != 0x20400) bad("CodeDirectory version");
  uint32_t hash_off = rd_be(cd, 16), ident_off = rd_be(cd, 20), nspecial = rd_be(cd, 24), ncode = rd_be(cd, 28);
  if (uint8_t(cd[36]) != hs || uint8_t(cd[37]) != (sha256_kind ? 2 : 1) || cd[39] != 12) bad("hash fields");
  if (nspecial != (exec ? 7u : 5u)) bad(fmt::format("special slot count {}", nspecial));
  uint64_t limit = rd_be(cd, 32) ? rd_be(cd, 32) : rd_be64(cd, 56);
  if (limit != code_limit) bad(fmt::format("code limit {} != signature offset {}", limit, code_limit));
  if (ncode != (code_limit + 4095) / 4096) bad("code slot count");
  std::string ident(cd.data() + ident_off);
  std::string team(cd.data() + rd_be(cd, 48));
  if (ident != ex.identifier) bad("identifier " + ident);
  if (team != ex.team_id) bad("team " + team);
  if (rd_be64(cd, 64) != text_base || rd_be64(cd, 72) != text_limit) bad("executable segment range");
  uint64_t flags = rd_be64(cd, 80);
  if (bool(flags & 1) != exec) bad("main-binary exec-segment flag");
  rep.exec_seg_flags = flags;
  if (hash_off + size_t(ncode) * hs > cd.size() || hash_off < nspecial * hs) return bad("slots out of range");
  auto slot = [&](uint32_t n) { return cd.substr(hash_off - n * hs, hs); };
  const std::string zero(hs, '\0');
  auto expect_slot = [&](uint32_t n, std::optional<std::string_view> item) {
    if (slot(n) != (item ? H(*item) : zero)) bad(fmt::format("special slot {} does not match", n));
  };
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
    std::string_view page = slice.substr(start, std::min<uint64_t>(4096, code_limit - start));
    if (cd.substr(hash_off + size_t(i) * hs, hs) != H(page)) {
      bad(fmt::format("code slot {} does not match", i));
      break;
    }
  }
}

void verify_slice(std::string_view s, const ExpectedSignature& ex, VerifyReport& out, const std::string& where) {
  Problems bad{out.problems, where};
  SliceReport rep;
  if (s.size() < 32) return bad("slice too small");
  uint32_t magic = rd_le(s, 0);
  bool is64 = magic == 0xfeedfacf;
  if (!is64 && magic != 0xfeedface) return bad("not a thin Mach-O");
  rep.cputype = rd_le(s, 4);
  rep.executable = rd_le(s, 12) == 2;
  size_t off = is64 ? 32 : 28;
  uint32_t ncmds = rd_le(s, 16);
  std::optional<std::pair<uint32_t, uint32_t>> cs;
  uint64_t le_off = 0, le_size = 0, le_vm = 0, text_base = 0, text_limit = 0;
  bool have_le = false;
  for (uint32_t i = 0; i < ncmds; ++i) {
    uint32_t cmd = rd_le(s, off), size = rd_le(s, off + 4);
    if (cmd == 0x1d) cs = std::make_pair(rd_le(s, off + 8), rd_le(s, off + 12));
    if (cmd == 0x1 || cmd == 0x19) {
      std::string name(s.data() + off + 8, strnlen(s.data() + off + 8, 16));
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
  if (!have_le || le_off + le_size != uint64_t(dataoff) + datasize) bad("signature does not end __LINKEDIT");
  if (le_vm < le_size) bad("__LINKEDIT vmsize below filesize");
  if (uint64_t(dataoff) + datasize != s.size()) bad("signature room does not end the slice");
  if (uint64_t(dataoff) + datasize > s.size()) return;
  std::string_view sb = s.substr(dataoff, datasize);
  if (rd_be(sb, 0) != 0xfade0cc0) return bad("bad superblob magic");
  uint32_t total = rd_be(sb, 4), count = rd_be(sb, 8);
  if (total > datasize) return bad("superblob longer than its room");
  if (sb.find_first_not_of('\0', total) != std::string_view::npos) bad("room after superblob is not zero");
  std::map<uint32_t, std::string_view> blobs;
  uint32_t expect_off = 12 + 8 * count;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = rd_be(sb, 12 + 8 * i), boff = rd_be(sb, 16 + 8 * i);
    if (boff != expect_off) bad("blobs not back to back");
    uint32_t blen = rd_be(sb, boff + 4);
    blobs[type] = sb.substr(boff, blen);
    rep.blob_types.push_back(type);
    expect_off = boff + blen;
  }
  if (expect_off != total) bad("superblob length");
  std::vector<uint32_t> want{0, 2, 5};
  if (rep.executable) want.push_back(7);
  want.push_back(0x1000);
  if (ex.cms) want.push_back(0x10000);
  if (rep.blob_types != want) bad("unexpected blob list");
  if (blobs[2] != std::string_view("\xfa\xde\x0c\x01\0\0\0\x0c\0\0\0\0", 12)) bad("requirements blob");
  if (rd_be(blobs[5], 0) != 0xfade7171) {
    bad("entitlements blob magic");
  } else {
    auto parsed = vz::parse_plist(blobs[5].substr(8));
    if (!parsed || !parsed->as_dict() || !(*parsed->as_dict() == ex.entitlements)) bad("entitlements XML differs");
  }
  if (rep.executable) {
    std::string der = tlv(0x70, std::string("\x02\x01\x01", 3) + tlv(0xB0, der_members(ex.entitlements)));
    if (blobs[7].substr(8) != der || rd_be(blobs[7], 0) != 0xfade7172) bad("DER entitlements differ");
  }
  check_code_directory(blobs[0], false, s, dataoff, rep.executable, text_base, text_limit, blobs, ex, rep, bad);
  check_code_directory(blobs[0x1000], true, s, dataoff, rep.executable, text_base, text_limit, blobs, ex, rep, bad);
  rep.cdhash_sha1 = sha1(blobs[0]);
  rep.cdhash_sha256 = sha256(blobs[0x1000]);
  if (ex.cms && blobs.count(0x10000)) {
    std::string_view cms = blobs[0x10000];
    if (rd_be(cms, 0) != 0xfade0b01) bad("CMS blob magic");
    check_cms(cms.substr(8), blobs[0], blobs[0x1000], ex, rep, bad);
  }
  out.slices.push_back(rep);
}


// What a bundle's CodeResources must list: every regular file (links are not
// followed) less the main executable, the CodeResources itself, SC_Info and
// loose files in folders under Frameworks or PlugIns that are not bundles;
// nested bundles contribute their own lists plus their executable and
// CodeResources.
std::set<std::string> files_to_list(const std::filesystem::path& bundle, const std::string& exec_name) {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  std::function<void(const fs::path&, const std::string&)> all = [&](const fs::path& dir, const std::string& rel) {
    for (auto& e : fs::directory_iterator(dir)) {
      std::string r = rel + "/" + e.path().filename().string();
      if (e.is_symlink()) continue;
      if (e.is_directory()) all(e.path(), r);
      else if (e.is_regular_file()) out.insert(r);
    }
  };
  for (auto& e : fs::directory_iterator(bundle)) {
    std::string name = e.path().filename().string();
    if (e.is_symlink()) continue;
    if (e.is_regular_file()) out.insert(name);
    if (!e.is_directory() || name == "SC_Info") continue;
    if (name != "Frameworks" && name != "PlugIns" && name != "Extensions" && name != "Watch" && name != "AppClips") {
      all(e.path(), name);
      continue;
    }
    for (auto& f : fs::directory_iterator(e.path())) {
      std::string rel = name + "/" + f.path().filename().string();
      if (f.is_symlink()) continue;
      if (f.is_regular_file()) out.insert(rel);
      if (!f.is_directory() || !fs::exists(f.path() / "Info.plist")) continue;
      auto info = vz::parse_plist(read_bytes(f.path() / "Info.plist"));
      const vz::Plist* ex = info ? info->get("CFBundleExecutable") : nullptr;
      std::string nested_exec = ex && ex->as_string() ? *ex->as_string() : "";
      for (auto& n : files_to_list(f.path(), nested_exec)) out.insert(rel + "/" + n);
      out.insert(rel + "/" + nested_exec);
      out.insert(rel + "/_CodeSignature/CodeResources");
    }
  }
  out.erase(exec_name);
  out.erase("_CodeSignature/CodeResources");
  return out;
}

}  // namespace

std::string VerifyReport::text() const {
  std::string t;
  for (auto& p : problems) t += p + "\n";
  return t;
}

std::string expected_der_entitlements(const vz::PlistDict& entitlements) {
  return tlv(0x70, std::string("\x02\x01\x01", 3) + tlv(0xB0, der_members(entitlements)));
}

VerifyReport verify_signed_macho(std::string_view file, const ExpectedSignature& expected) {
  VerifyReport out;
  if (file.size() >= 8 && rd_be(file, 0) == 0xcafebabe) {
    uint32_t n = rd_be(file, 4);
    uint64_t prev_end = 8 + 20ull * n;
    for (uint32_t i = 0; i < n; ++i) {
      size_t r = 8 + 20 * i;
      uint32_t off = rd_be(file, r + 8), size = rd_be(file, r + 12), align = rd_be(file, r + 16);
      std::string where = fmt::format("slice {}", i);
      if (off % (1u << align) || off < prev_end) out.problems.push_back(where + ": misplaced");
      if (uint64_t(off) + size > file.size()) {
        out.problems.push_back(where + ": out of file");
        continue;
      }
      std::string_view slice = file.substr(off, size);
      if (rd_le(slice, 4) != rd_be(file, r) || rd_le(slice, 8) != rd_be(file, r + 4))
        out.problems.push_back(where + ": cpu type differs from fat table");
      verify_slice(slice, expected, out, where);
      prev_end = uint64_t(off) + size;
    }
  } else {
    verify_slice(file, expected, out, "thin");
  }
  return out;
}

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
  if (keys != std::vector<std::string>{"files", "files2", "rules", "rules2"}) bad.push_back("top-level keys");
  if (cr.find("\n\t<key>files</key>") == std::string::npos) bad.push_back("not tab indented");
  const vz::PlistDict* files = root.find("files") ? root.find("files")->as_dict() : nullptr;
  const vz::PlistDict* files2 = root.find("files2") ? root.find("files2")->as_dict() : nullptr;
  if (!files || !files2) return {"files dictionaries missing"};

  std::set<std::string> expected = files_to_list(bundle, main_executable);
  auto is_lproj = [](const std::string& p) { return p.find(".lproj") != std::string::npos; };
  auto ends_with = [](const std::string& s, std::string_view t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
  };
  for (const auto& path : expected) {
    std::string content = read_bytes(bundle / path);
    bool locversion = ends_with(path, ".lproj/locversion.plist");
    const vz::Plist* f1 = files->find(path);
    const vz::Plist* f2 = files2->find(path);
    if (locversion) {
      if (f1 || f2) bad.push_back("locversion listed: " + path);
      continue;
    }
    if (!f1) {
      bad.push_back("missing from files: " + path);
    } else {
      const vz::Plist* h = is_lproj(path) ? f1->get("hash") : f1;
      if (!h || !h->as_data() || *h->as_data() != sha1(content)) bad.push_back("files hash: " + path);
      if (is_lproj(path) && f1->get("optional") != nullptr && !(f1->get("optional")->as_bool().value_or(false)))
        bad.push_back("files optional: " + path);
      if (is_lproj(path) && !f1->get("optional")) bad.push_back("files optional missing: " + path);
    }
    bool in_files2 = !(path == "PkgInfo" || path == ".DS_Store" || path == "Info.plist" || ends_with(path, "/.DS_Store"));
    if (!in_files2) {
      if (f2) bad.push_back("should not be in files2: " + path);
      continue;
    }
    if (!f2 || !f2->get("hash") || !f2->get("hash2")) {
      bad.push_back("missing from files2: " + path);
      continue;
    }
    if (*f2->get("hash")->as_data() != sha1(content) || *f2->get("hash2")->as_data() != sha256(content))
      bad.push_back("files2 hash: " + path);
    if (is_lproj(path) != (f2->get("optional") != nullptr)) bad.push_back("files2 optional: " + path);
  }
  for (auto& [k, v] : *files)
    if (!expected.count(k)) bad.push_back("listed but not expected: " + k);
  for (auto& [k, v] : *files2)
    if (!expected.count(k)) bad.push_back("listed in files2 but not expected: " + k);
  return bad;
}

}  // namespace sealtide_test
