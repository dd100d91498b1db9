#include "keychain_secret.hpp"

#include <libsecret/secret.h>

#include "vz/utf8.hpp"

namespace vz::platform::keychain {
namespace {

SecretSchema generic_password_schema(SecretSchemaFlags flags) {
  return {"one.velto.zozevadir.GenericPassword",
          flags,
          {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
          0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

const SecretSchema* schema() {
  static const SecretSchema s = generic_password_schema(SECRET_SCHEMA_NONE);
  return &s;
}

// The same attributes without the schema name: GNOME Keyring cannot match
// the name on the items of a collection it loaded locked from disk, so only
// a search by service and account finds them while the keyring is locked.
const SecretSchema* any_schema() {
  static const SecretSchema s = generic_password_schema(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &s;
}

Error from_gerror(GError* e, std::string_view what) {
  std::string text = std::string(what) + ": " + (e && e->message ? e->message : "unknown error");
  KeychainError kind = KeychainError::Failed;
  if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR)) kind = KeychainError::Unavailable;
  if (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) kind = KeychainError::Locked;
  if (e) g_error_free(e);
  return Error(kind, std::move(text));
}

// Runs `call` (which reports through its GError) and, when it fails, once
// more on a new connection: libsecret keeps one connection to the Secret
// Service for the whole process and never renews it, so after the keyring
// daemon restarts every call on the old one would fail.
template <class Call>
auto with_reconnect(Call call, GError** err) {
  auto result = call(err);
  if (*err) {
    g_clear_error(err);
    secret_service_disconnect();
    result = call(err);
  }
  return result;
}

// Whether a locked item of (service, account) is there, whatever schema name
// it carries. A lookup passes such an item over without an error, and a
// delete leaves it without one, as if there were none.
Result<bool> locked_item_exists(const std::string& svc, const std::string& acc, std::string_view what) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) return from_gerror(err, what);
  GHashTable* attributes =
      secret_attributes_build(any_schema(), "service", svc.c_str(), "account", acc.c_str(), nullptr);
  GList* items = secret_service_search_sync(service, any_schema(), attributes, SECRET_SEARCH_ALL, nullptr, &err);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (err) return from_gerror(err, what);
  bool locked = false;
  for (GList* l = items; l; l = l->next) locked = locked || secret_item_get_locked(SECRET_ITEM(l->data));
  g_list_free_full(items, g_object_unref);
  return locked;
}

}  // namespace

Status set_password(std::string_view service, std::string_view account, std::string_view password) {
  std::string svc(service), acc(account), pw(password);
  std::string label = svc + " (" + acc + ")";
  GError* err = nullptr;
  gboolean stored = with_reconnect(
      [&](GError** e) {
        return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(), nullptr, e,
                                          "service", svc.c_str(), "account", acc.c_str(), nullptr);
      },
      &err);
  if (!stored || err) return from_gerror(err, "Failed to store the keychain item");
  return ok();
}

Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) {
  std::string svc(service), acc(account);
  GError* err = nullptr;
  gchar* pw = with_reconnect(
      [&](GError** e) {
        return secret_password_lookup_sync(schema(), nullptr, e, "service", svc.c_str(), "account", acc.c_str(),
                                           nullptr);
      },
      &err);
  if (err) return from_gerror(err, "Failed to read the keychain item");
  if (!pw) {
    // Nothing found: absent, unless the item is there but locked away.
    VZ_TRY(bool locked, locked_item_exists(svc, acc, "Failed to read the keychain item"));
    if (locked) return Error(KeychainError::Locked, "The keychain item is locked");
    return std::optional<std::string>();
  }
  std::string out(pw);
  secret_password_free(pw);
  if (!vz::is_valid_utf8(out)) return Error(KeychainError::Encoding, "The keychain item is not valid UTF-8 text");
  return std::optional<std::string>(std::move(out));
}

Status delete_password(std::string_view service, std::string_view account) {
  std::string svc(service), acc(account);
  GError* err = nullptr;
  with_reconnect(
      [&](GError** e) {
        return secret_password_clear_sync(schema(), nullptr, e, "service", svc.c_str(), "account", acc.c_str(),
                                          nullptr);
      },
      &err);
  if (err) return from_gerror(err, "Failed to delete the keychain item");
  // An item of a locked keyring is left where it is without a word.
  VZ_TRY(bool locked, locked_item_exists(svc, acc, "Failed to delete the keychain item"));
  if (locked) return Error(KeychainError::Locked, "The keychain item is locked");
  return ok();
}

}  // namespace vz::platform::keychain
