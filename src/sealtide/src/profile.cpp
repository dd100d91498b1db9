#include "sealtide/profile.hpp"

#include <fmt/format.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "vz/openssl_ptr.hpp"

namespace sealtide {

namespace {

std::string ssl_message() {
  unsigned long code = ERR_get_error();
  const char* r = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return r ? r : "unknown error";
}

const std::string* first_string(const vz::PlistDict& d, std::string_view key) {
  const vz::Plist* v = d.find(key);
  const vz::PlistArray* a = v ? v->as_array() : nullptr;
  if (!a || a->empty()) return nullptr;
  return a->front().as_string();
}

vz::Result<std::vector<std::string>> profile_certificates(CMS_ContentInfo* cms) {
  std::vector<std::string> out;
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  if (!certs) return out;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    unsigned char* der = nullptr;
    int len = i2d_X509(sk_X509_value(certs, i), &der);
    if (len <= 0) {
      sk_X509_pop_free(certs, X509_free);
      return error::provisioning_profile_error(fmt::format("failed to encode CMS certificate: {}", ssl_message()));
    }
    out.emplace_back(reinterpret_cast<char*>(der), size_t(len));
    OPENSSL_free(der);
  }
  sk_X509_pop_free(certs, X509_free);
  return out;
}

}  // namespace

vz::Result<ParsedProfile> parse_provisioning_profile(std::string_view bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  vz::OpensslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(d2i_CMS_ContentInfo(nullptr, &p, long(bytes.size())));
  if (!cms)
    return error::provisioning_profile_error(fmt::format("failed to decode CMS ContentInfo: {}", ssl_message()));
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
    return error::provisioning_profile_error("CMS ContentInfo is not SignedData");
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  if (!content || !*content) return error::provisioning_profile_error("CMS SignedData has no embedded plist");
  std::string_view xml(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                       size_t(ASN1_STRING_length(*content)));
  if (xml.substr(0, 6) == "bplist")
    return error::plist_error(vz::Error(vz::PlistError::Parse, "the embedded property list is not XML"));
  auto parsed = vz::parse_plist(xml);
  if (!parsed) return error::plist_error(std::move(parsed).error());
  vz::PlistDict* dict = parsed->as_dict();
  if (!dict) return error::provisioning_profile_error("embedded plist is not a dictionary");

  ParsedProfile out;
  const std::string* team = first_string(*dict, "TeamIdentifier");
  if (!team) team = first_string(*dict, "ApplicationIdentifierPrefix");
  if (!team) return error::provisioning_profile_error("profile is missing TeamIdentifier/ApplicationIdentifierPrefix");
  out.team_identifier = *team;
  const vz::Plist* ent = dict->find("Entitlements");
  if (!ent || !ent->is_dict()) return error::provisioning_profile_error("profile is missing Entitlements dictionary");
  out.entitlements = *ent->as_dict();
  VZ_TRY(out.certificates, profile_certificates(cms.get()));
  out.plist = std::move(*dict);
  return out;
}

}  // namespace sealtide
