#include "keychain_secret.hpp"

#include <libsecret/secret.h>

#include "vz/utf8.hpp"

namespace vz::platform::keychain {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"one.velto.zozevadir.GenericPassword",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

Error from_gerror(GError* e, std::string_view what) {
  std::string text = std::string(what) + ": " + (e && e->message ? e->message : "unknown error");
  bool unavailable = e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR);
  if (e) g_error_free(e);
  return Error(unavailable ? KeychainError::Unavailable : KeychainError::Failed, std::move(text));
}

}  // namespace

Status set_password(std::string_view service, std::string_view account, std::string_view password) {
  std::string svc(service), acc(account), pw(password);
  std::string label = svc + " (" + acc + ")";
  GError* err = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(), nullptr,
                                               &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
  if (!stored || err) return from_gerror(err, "Failed to store the keychain item");
  return ok();
}

Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) {
  std::string svc(service), acc(account);
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", svc.c_str(), "account", acc.c_str(),
                                          nullptr);
  if (err) return from_gerror(err, "Failed to read the keychain item");
  if (!pw) return std::optional<std::string>();
  std::string out(pw);
  secret_password_free(pw);
  if (!vz::is_valid_utf8(out)) return Error(KeychainError::Encoding, "The keychain item is not valid UTF-8 text");
  return std::optional<std::string>(std::move(out));
}

Status delete_password(std::string_view service, std::string_view account) {
  std::string svc(service), acc(account);
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
  if (err) return from_gerror(err, "Failed to delete the keychain item");
  return ok();
}

}  // namespace vz::platform::keychain
