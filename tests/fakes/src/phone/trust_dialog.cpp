/*
 * Plays the phone's side of pairing: it answers a "Pair" request as a user and a phone would.
 * install_trust_dialog registers the handler, which turns a locked phone away and otherwise passes
 * the request to handle_pair. That applies the answer a test chose with set, then checks the pair
 * record's fields, keys and signatures, and on success hands the pairing to the phone. The answer,
 * the count of requests and the last refusal share one mutex, so a test can read them while
 * requests are served.
 */
#include "fakes/phone/trust_dialog.hpp"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace fakes::phone {
namespace {

Cert pem_cert(const std::string& pem) {
  // The BIO reads the caller's bytes in place, without a copy. Text that holds no readable
  // certificate gives a null Cert, which the caller must test.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Cert(cert);
}

// Null means either a missing key or a value of another type. The text still belongs to the
// record.
const std::string* data_field(const vz::Plist& record, const char* key) {
  const vz::Plist* v = record.get(key);
  return v ? v->as_data() : nullptr;
}

const std::string* string_field(const vz::Plist& record, const char* key) {
  const vz::Plist* v = record.get(key);
  return v ? v->as_string() : nullptr;
}

vz::PlistDict error_reply(const char* error) {
  vz::PlistDict d;
  d.set("Error", error);
  d.set("Request", "Pair");
  return d;
}

// Taking the dialog by value keeps it alive in the coroutine while the reply is being sent; the
// session and request are references and must outlive the task.
vz::Task<bool> handle_pair_request(std::shared_ptr<FakeTrustDialog> dialog, LockdownSession& session,
                                   const vz::PlistDict& request) {
  // A locked phone answers before the dialog is asked, so such a request is not counted and uses
  // up no pending round.
  if (session.phone->switches().locked) co_return co_await session.reply_error("Pair", "PasswordProtected");
  co_return co_await session.reply(dialog->handle_pair(*session.phone, request));
}

}  // namespace

void FakeTrustDialog::set(TrustAnswer answer, int pending_rounds) {
  std::lock_guard lock(mu_);
  answer_ = answer;
  pending_rounds_ = pending_rounds;
}

int FakeTrustDialog::pair_requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeTrustDialog::last_refusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}

vz::PlistDict FakeTrustDialog::handle_pair(FakePhone& phone, const vz::PlistDict& request) {
  std::lock_guard lock(mu_);
  ++requests_;
  // Pending rounds come before any other answer: Accepted with 2 rounds answers pending twice and
  // judges the third request. With Pending itself there is no end until set is called again.
  if (answer_ == TrustAnswer::Pending || pending_rounds_ > 0) {
    if (pending_rounds_ > 0) --pending_rounds_;
    return error_reply("PairingDialogResponsePending");
  }
  if (answer_ == TrustAnswer::Denied) return error_reply("UserDeniedPairing");

  auto refuse = [&](std::string why) {
    refusal_ = std::move(why);
    return error_reply("InvalidPairRecord");
  };
  const vz::Plist* record = request.find("PairRecord");
  if (!record || !record->as_dict()) return refuse("no PairRecord");
  // Mere presence is enough to refuse, whatever the value's type.
  if (record->get("HostPrivateKey") || record->get("RootPrivateKey")) return refuse("a private key in PairRecord");
  const std::string* host_pem = data_field(*record, "HostCertificate");
  const std::string* root_pem = data_field(*record, "RootCertificate");
  const std::string* device_pem = data_field(*record, "DeviceCertificate");
  const std::string* host_id = string_field(*record, "HostID");
  const std::string* buid = string_field(*record, "SystemBUID");
  const std::string* public_key = data_field(*record, "DevicePublicKey");
  // DevicePublicKey is not in this list because it is optional. A field of the wrong type counts
  // as lacking.
  if (!host_pem || !root_pem || !device_pem || !host_id || host_id->empty() || !buid) {
    return refuse("PairRecord lacks a field");
  }
  // The phone knows its own key: a record may leave it out, but one that
  // names it must name the phone's.
  if (record->get("DevicePublicKey") && (!public_key || *public_key != phone.device_public_key_pem()))
    return refuse("DevicePublicKey is not the phone's");
  Cert host = pem_cert(*host_pem);
  Cert root = pem_cert(*root_pem);
  Cert device = pem_cert(*device_pem);
  if (!host || !root || !device) return refuse("unreadable certificate");
  // The certificate for the phone must carry the phone's own key and be
  // issued by the root that the computer brings, which also issued the
  // computer's own certificate.
  if (!same_public_key(device.get(), phone.device_key())) return refuse("device certificate has another key");
  // X509_verify gives 1 for a good signature, 0 for a bad one and a negative number on error, so
  // only 1 may pass. Names and dates are not looked at.
  if (X509_verify(device.get(), X509_get0_pubkey(root.get())) != 1) return refuse("device certificate not signed by the root");
  if (X509_verify(host.get(), X509_get0_pubkey(root.get())) != 1) return refuse("host certificate not signed by the root");

  HostPairing paired;
  paired.host_id = *host_id;
  paired.system_buid = *buid;
  paired.host_certificate = std::move(host);
  paired.device_certificate = std::move(device);
  paired.root_certificate = std::move(root);
  phone.trust(std::move(paired));
  // Only a successful pairing clears the last refusal; pending and denied answers leave it
  // standing.
  refusal_.clear();

  std::string escrow(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(escrow.data()), static_cast<int>(escrow.size()));
  vz::PlistDict reply;
  reply.set("EscrowBag", vz::Plist::data(escrow));
  reply.set("Request", "Pair");
  return reply;
}

void install_trust_dialog(FakePhone& phone, std::shared_ptr<FakeTrustDialog> dialog) {
  // The handler's own copy of the pointer keeps the dialog alive as long as the phone keeps the
  // handler.
  phone.add_lockdown_handler("Pair", [dialog](LockdownSession& session, const vz::PlistDict& request) {
    return handle_pair_request(dialog, session, request);
  });
}

}  // namespace fakes::phone
