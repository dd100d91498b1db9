/*
 * Plays the login server for tests: it answers password logins over SRP, second-factor checks,
 * app-token requests and machine provisioning. A request first meets any scripted response for its
 * path, then is routed with the lock held. A login takes two calls: "init" stores a session under
 * a new "c", and "complete" uses it up, checks the client's proof and returns the account's tokens
 * encrypted under the agreed key. Those tokens then open the other steps: the second-factor pages
 * want them in the identity header, and the app-token request wants the session key and cookie. A
 * correct code sets a flag in the shared stats, which a later "complete" reads.
 */
#include "fake_grandslam.hpp"

#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "vz/plist.hpp"

namespace fakes::apple {
namespace {

// ---- SRP-6a server side (RFC 5054 group, SHA-256), written for the fake ----

const char* kPrimeHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
    "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73";
// Length in bytes of the 2048-bit modulus. Values that the protocol hashes padded are filled with
// leading zeros to this width, so g = 2 becomes 255 zero bytes and then 02.
constexpr int kLen = 256;

// Hashes the parts as one run of bytes with no separators, so {"ab", "c"} and {"a", "bc"} give the
// same digest. The result is 32 raw bytes, not hex.
std::string sha(const std::vector<std::string>& parts) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  for (const auto& p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned char out[32];
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out, &n);
  EVP_MD_CTX_free(c);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Writes the number big-endian and right-aligned. len is a minimum, not a limit: 5 with len 4
// gives 00 00 00 05, while a longer number keeps its full size. With len 0 there are no leading
// zeros, and zero itself gives an empty string.
std::string to_bytes(const BIGNUM* b, int len = 0) {
  int n = BN_num_bytes(b);
  std::string out(static_cast<size_t>(std::max(n, len)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()) + (out.size() - static_cast<size_t>(n)));
  return out;
}

// Reads big-endian bytes into a new BIGNUM, which the caller has to release with BN_free.
BIGNUM* from_bytes(const std::string& s) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr);
}

// The group and the scratch context for one request. It owns all three OpenSSL objects, so the
// early returns in grandslam() need no clean-up for them.
struct Srp {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* N = nullptr;
  BIGNUM* g = BN_new();
  Srp() {
    // BN_hex2bn allocates the number itself because N is still null here, unlike g, which needs
    // BN_new first.
    BN_hex2bn(&N, kPrimeHex);
    BN_set_word(g, 2);
  }
  ~Srp() {
    BN_free(N);
    BN_free(g);
    BN_CTX_free(ctx);
  }
  // The SRP-6a multiplier H(N, PAD(g)). N already fills 256 bytes, so only g needs the width.
  std::string k() { return sha({to_bytes(N), to_bytes(g, kLen)}); }
};

// Derives the 32-byte password secret. PBKDF2 runs over the SHA-256 digest of the password, not
// the password itself. For "s2k_fo" the digest goes in as 64 lower-case hex characters, so a byte
// 0xAF becomes "af"; for any other protocol name it goes in as 32 raw bytes. The client must make
// the same choice, or its proof will not match.
std::string password_key(const std::string& password, const std::string& protocol, const std::string& salt,
                         long long iterations) {
  std::string d = sha({password});
  std::string input = d;
  if (protocol == "s2k_fo") {
    static const char* hex = "0123456789abcdef";
    input.clear();
    for (unsigned char c : d) {
      input.push_back(hex[c >> 4]);
      input.push_back(hex[c & 15]);
    }
  }
  std::string out(32, '\0');
  PKCS5_PBKDF2_HMAC(input.data(), static_cast<int>(input.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(), 32,
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[32];
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Encrypts the login payload with AES-256-CBC. Key and IV both come from the SRP key K through
// HMAC under different labels, so the client can derive them without their being sent. The IV is
// the first 16 of the 32 HMAC bytes.
std::string encrypt_spd(const std::string& K, const std::string& plain) {
  std::string key = hmac(K, "extra data key:");
  std::string iv = hmac(K, "extra data iv:").substr(0, 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // Padding adds 1 to 16 bytes, which the extra 32 cover. For 100 bytes of input the update writes
  // 96 and the final call 16, so the result is cut to 112.
  std::string out(plain.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::string b64(const std::string& in) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, and the resize drops it
  // again. Five input bytes need a buffer of 9 and give 8 characters.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

FakeResponse plist(const vz::PlistDict& d, int status = 200) {
  return FakeResponse{status, {{"Content-Type", "text/x-xml-plist"}}, vz::plist_to_xml(vz::Plist(d)).value()};
}

// Protocol errors travel in "Status" inside this envelope, so the HTTP status stays 200 even for a
// refused login.
FakeResponse response(vz::PlistDict resp) {
  vz::PlistDict root;
  root.set("Response", std::move(resp));
  return plist(root);
}

vz::PlistDict status(long long ec, const std::string& em) {
  vz::PlistDict s;
  s.set("ec", static_cast<int64_t>(ec));
  s.set("em", em);
  return s;
}

FakeResponse json(int status, const nlohmann::json& body) {
  return FakeResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}

nlohmann::json service_error(const std::string& code, const std::string& title, const std::string& message) {
  // The innermost pairs form one object and the braces around it make an array, so "serviceErrors"
  // is a list with a single entry.
  return {{"serviceErrors", {{{"code", code}, {"title", title}, {"message", message}}}}};
}

}  // namespace

// What "complete" needs from "init". The numbers are kept as big-endian bytes, so they outlive the
// Srp object of the first request and need no freeing.
struct FakeGrandSlam::Session {
  std::string A, B, b, v, salt;
};

FakeGrandSlam::FakeGrandSlam() : server_([this](const FakeRequest& r) { return handle(r); }) {}

void FakeGrandSlam::queue(const std::string& path, FakeResponse response) { scripted_.queue(path, std::move(response)); }

// Returns a copy taken under the lock, so the caller's counters do not change while it reads them.
FakeGrandSlam::Stats FakeGrandSlam::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

// Makes the next "complete" ask for the account's second factor again. The counters and open
// sessions stay as they are.
void FakeGrandSlam::forget_second_factor() {
  std::lock_guard lk(mu_);
  stats_.second_factor_done = false;
}

FakeResponse FakeGrandSlam::handle(const FakeRequest& r) {
  std::string path = r.path();
  // Scripted responses are looked up by path alone, whatever the method, and returned before any
  // handler runs. Such a request changes no counter and no session.
  if (auto scripted = scripted_.take(path)) return *scripted;
  // Held until the response is built, so the handlers below use account_, sessions_ and stats_
  // directly. They do not go through stats(), which locks mu_ itself.
  std::lock_guard lk(mu_);
  if (path == kBagPath && r.method == "GET") return url_bag();
  if (path == kGsPath && r.method == "POST") return grandslam(r);
  if (path == kTrustedDevicePath && r.method == "GET") return trusted_device(r);
  if (path == kValidatePath && r.method == "GET") return validate(r);
  if (path == kStartProvisioningPath && r.method == "POST") return provisioning(r, true);
  if (path == kFinishProvisioningPath && r.method == "POST") return provisioning(r, false);
  if (path == "/auth" && r.method == "GET") return phone_page(r);
  if (path == "/auth/verify/phone" && r.method == "PUT") return phone_request(r);
  if (path == "/auth/verify/phone/securitycode" && r.method == "POST") return phone_check(r);
  return FakeResponse{404, {}, "not found"};
}

// Every address starts with base_url() and uses the path constants that handle() routes, so a
// client that follows the bag stays on this fake.
FakeResponse FakeGrandSlam::url_bag() {
  vz::PlistDict urls;
  urls.set("gsService", base_url() + kGsPath);
  urls.set("trustedDeviceSecondaryAuth", base_url() + kTrustedDevicePath);
  urls.set("validateCode", base_url() + kValidatePath);
  urls.set("midStartProvisioning", base_url() + kStartProvisioningPath);
  urls.set("midFinishProvisioning", base_url() + kFinishProvisioningPath);
  vz::PlistDict root;
  root.set("urls", urls);
  return plist(root);
}

bool FakeGrandSlam::identity_ok(const FakeRequest& r) const {
  // The expected header is base64 of "adsid:token"; for adsid "a" and token "b" that is "YTpi".
  // The client learns both values from the payload that "complete" encrypts.
  return r.header("X-Apple-Identity-Token") == b64(account_.adsid + ":" + account_.idms_token);
}

// Runs the operation named in "o". Requests of the wrong shape get HTTP 400, while wrong
// credentials get a normal response with a non-zero "ec".
FakeResponse FakeGrandSlam::grandslam(const FakeRequest& r) {
  auto parsed = vz::parse_plist(r.body);
  if (!parsed) return FakeResponse{400, {}, "bad plist"};
  const vz::Plist* req = parsed->get("Request");
  if (!req || !req->as_dict()) return FakeResponse{400, {}, "no Request"};
  const vz::Plist* op = req->get("o");
  const vz::Plist* user = req->get("u");
  const vz::Plist* cpd = req->get("cpd");
  // A missing one-time password becomes an empty string. It is only recorded in the stats for
  // tests to inspect and never decides the outcome.
  std::string otp = cpd && cpd->get("X-Apple-I-MD") && cpd->get("X-Apple-I-MD")->as_string()
                        ? *cpd->get("X-Apple-I-MD")->as_string()
                        : "";
  if (!op || !op->as_string() || !user || !user->as_string()) return FakeResponse{400, {}, "bad request"};
  // Leaves before the SRP group is set up, because this operation is proved with an HMAC under the
  // session key instead.
  if (*op->as_string() == "apptokens") return app_tokens(*req);
  Srp srp;

  if (*op->as_string() == "init") {
    ++stats_.inits;
    stats_.init_cpd_otps.push_back(otp);
    // A one-shot answer: the data is sent once and then cleared, so the client's next "init" goes
    // through normally. "ec" is 0 here, so the client can only recognise this case by "hsc".
    if (account_.resync_data) {
      vz::PlistDict st = status(0, "");
      st.set("hsc", 434);
      st.set("X-Apple-I-MD-DATA", vz::Plist::data(*account_.resync_data));
      account_.resync_data.reset();
      vz::PlistDict resp;
      resp.set("Status", st);
      return response(resp);
    }
    // An unknown account gets the same code and text as a wrong password in "complete", only one
    // step earlier.
    if (*user->as_string() != account_.email) {
      vz::PlistDict resp;
      resp.set("Status", status(-20101, "Your Apple ID or password was entered incorrectly."));
      return response(resp);
    }
    const vz::Plist* a2k = req->get("A2k");
    if (!a2k || !a2k->as_data()) return FakeResponse{400, {}, "no A2k"};
    auto s = std::make_shared<Session>();
    s->A = *a2k->as_data();
    s->salt = account_.salt;
    // v = g^x with x = H(s, H(":", P))
    // Counts a client must refuse are not derived (the answer is not used).
    bool sane = account_.iterations >= 1 && account_.iterations <= 1'000'000;
    // The configured count is still sent as "i" below, so the client sees the out-of-range value
    // and can refuse it. The range also keeps the cast to int in password_key() exact.
    std::string P = sane ? password_key(account_.password, account_.protocol, account_.salt, account_.iterations)
                         : std::string(32, '\0');
    // The email is not part of x; it enters the exchange only through the proof M1.
    std::string x = sha({account_.salt, sha({":", P})});
    BIGNUM* bx = from_bytes(x);
    BIGNUM* v = BN_new();
    BN_mod_exp(v, srp.g, bx, srp.N, srp.ctx);
    s->v = to_bytes(v);
    // B = k*v + g^b
    s->b = random_bytes(32);
    BIGNUM* bb = from_bytes(s->b);
    BIGNUM* k = from_bytes(srp.k());
    BIGNUM* kv = BN_new();
    BIGNUM* gb = BN_new();
    BIGNUM* B = BN_new();
    BN_mod_mul(kv, k, v, srp.N, srp.ctx);
    BN_mod_exp(gb, srp.g, bb, srp.N, srp.ctx);
    BN_mod_add(B, kv, gb, srp.N, srp.ctx);
    // Stored without padding, so B may be shorter than 256 bytes. "complete" pads it for u but
    // hashes it as sent for M1.
    s->B = to_bytes(B);
    for (BIGNUM* n : {bx, v, bb, k, kv, gb, B}) BN_free(n);
    // The counter also rises for refused calls, so ids are not reused but may skip: after one
    // resync answer the first session is "c-2".
    std::string c = "c-" + std::to_string(stats_.inits);
    sessions_[c] = s;
    vz::PlistDict resp;
    resp.set("Status", status(0, ""));
    resp.set("s", vz::Plist::data(account_.salt));
    resp.set("B", vz::Plist::data(s->B));
    resp.set("i", static_cast<int64_t>(account_.iterations));
    resp.set("c", c);
    resp.set("sp", account_.protocol);
    return response(resp);
  }

  if (*op->as_string() == "complete") {
    ++stats_.completes;
    stats_.complete_cpd_otps.push_back(otp);
    const vz::Plist* c = req->get("c");
    const vz::Plist* m1 = req->get("M1");
    if (!c || !c->as_string() || !m1 || !m1->as_data()) return FakeResponse{400, {}, "bad complete"};
    auto it = sessions_.find(*c->as_string());
    if (it == sessions_.end()) return FakeResponse{400, {}, "unknown session"};
    Session& s = *it->second;
    // S = (A * v^u)^b, u = H(PAD(A), PAD(B))
    BIGNUM* A = from_bytes(s.A);
    BIGNUM* v = from_bytes(s.v);
    BIGNUM* bb = from_bytes(s.b);
    // Fills B on the left to 256 bytes, so a 255-byte B gets one zero. The min keeps the unsigned
    // subtraction from wrapping.
    std::string B_pad = std::string(kLen - std::min<size_t>(kLen, s.B.size()), '\0') + s.B;
    std::string u = sha({to_bytes(A, kLen), B_pad});
    BIGNUM* bu = from_bytes(u);
    BIGNUM* vu = BN_new();
    BIGNUM* base = BN_new();
    BIGNUM* S = BN_new();
    // With A = g^a and v = g^x, the result is g^(b(a + ux)). The client reaches the same value
    // from B after taking off k*v, but only if its password gives the same x.
    BN_mod_exp(vu, v, bu, srp.N, srp.ctx);
    BN_mod_mul(base, A, vu, srp.N, srp.ctx);
    BN_mod_exp(S, base, bb, srp.N, srp.ctx);
    // S is hashed without leading zeros. K then feeds both proofs and the payload encryption.
    std::string K = sha({to_bytes(S)});
    std::string hn = sha({to_bytes(srp.N)});
    std::string hg = sha({to_bytes(srp.g, kLen)});
    for (size_t i = 0; i < hn.size(); ++i) hn[i] = static_cast<char>(hn[i] ^ hg[i]);
    // A is written back from the number, so leading zeros the client may have sent do not enter
    // the proofs.
    std::string A_bytes = to_bytes(A);
    // The client's proof is H(H(N) xor H(PAD(g)), H(email), salt, A, B, K). The salt comes from
    // the session, so it is the one "init" sent.
    std::string expected = sha({hn, sha({account_.email}), s.salt, A_bytes, s.B, K});
    for (BIGNUM* n : {A, v, bb, bu, vu, base, S}) BN_free(n);
    // Erased before the proof is compared, so each "c" works once, whether the proof is right or
    // wrong. The reference s must not be used after this.
    sessions_.erase(it);
    if (*m1->as_data() != expected) {
      vz::PlistDict resp;
      resp.set("Status", status(-20101, "Your Apple ID or password was entered incorrectly."));
      return response(resp);
    }
    std::string M2 = sha({A_bytes, expected, K});
    // Flips one bit of the server's proof and leaves the rest of the login intact, so a test can
    // see whether the client checks M2.
    if (account_.bad_server_proof) M2[0] = static_cast<char>(M2[0] ^ 1);
    vz::PlistDict spd;
    spd.set("adsid", account_.adsid);
    spd.set("GsIdmsToken", account_.idms_token);
    spd.set("sk", vz::Plist::data(account_.session_key));
    spd.set("c", vz::Plist::data(account_.cookie));
    if (account_.pet) {
      vz::PlistDict pet;
      pet.set("token", *account_.pet);
      pet.set("duration", 300);
      pet.set("expiry", int64_t{1893456000000});
      vz::PlistDict tokens;
      tokens.set("com.apple.gs.idms.pet", std::move(pet));
      spd.set("t", std::move(tokens));
    }
    for (const auto& [key, value] : account_.spd_extra) spd.set(key, value);
    // An override is sent as it stands, without encryption under K, which lets a test supply a
    // payload the client cannot read.
    std::string encrypted = account_.spd_override ? *account_.spd_override
                                                   : encrypt_spd(K, vz::plist_to_xml(vz::Plist(spd)).value());
    vz::PlistDict st = status(0, "");
    // The payload is sent even when a second factor is still due, because the client needs its
    // adsid and token to build the identity header for the code requests.
    if (!account_.second_factor.empty() && !stats_.second_factor_done) {
      st.set("au", account_.second_factor);
    } else {
      st.set("hsc", 200);
    }
    vz::PlistDict resp;
    resp.set("Status", st);
    resp.set("M2", vz::Plist::data(M2));
    resp.set("spd", vz::Plist::data(encrypted));
    return response(resp);
  }
  return FakeResponse{400, {}, "unknown operation"};
}

namespace {
std::string gcm_encrypt(const std::string& key, const std::string& iv, const std::string& aad, const std::string& plain,
                        std::string* tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The IV length has to be set after the cipher is chosen and before the IV is given. The GCM
  // default is 12 bytes, and app_tokens() passes 16.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, u(key), u(iv));
  int n = 0;
  // With a null output buffer the bytes count as additional data: covered by the tag but not
  // encrypted.
  EVP_EncryptUpdate(c, nullptr, &n, u(aad), static_cast<int>(aad.size()));
  std::string out(plain.size() + 16, '\0');
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n, u(plain), static_cast<int>(plain.size()));
  int fin = 0;
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &fin);
  out.resize(static_cast<size_t>(n + fin));
  tag->assign(16, '\0');
  // The tag exists only after the final call. GCM adds no padding, so the ciphertext is as long as
  // the plain text and the tag is returned separately.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Accepts exactly len lower-case hex digits: with len 2, "af" passes, while "AF" and "afa" do not.
bool is_hex(const std::string& s, size_t len) {
  if (s.size() != len) return false;
  for (char ch : s) {
    if (!std::isxdigit(static_cast<unsigned char>(ch)) || std::isupper(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}
}  // namespace

// The "apptokens" operation: the checksum proves the session key; the token
// record comes back encrypted under it.
FakeResponse FakeGrandSlam::app_tokens(const vz::Plist& req) {
  ++stats_.app_token_requests;
  const vz::Plist* app = req.get("app");
  const vz::Plist* checksum = req.get("checksum");
  const vz::Plist* c = req.get("c");
  const vz::Plist* t = req.get("t");
  const vz::Plist* u = req.get("u");
  const vz::Plist* cpd = req.get("cpd");
  bool shaped = app && app->as_array() && app->as_array()->size() == 1 && app->as_array()->front().as_string() &&
                checksum && checksum->as_data() && c && c->as_data() && t && t->as_string() && cpd && cpd->as_dict();
  if (!shaped) return FakeResponse{400, {}, "bad apptokens request"};
  std::string name = *app->as_array()->front().as_string();
  // The checksum covers the adsid and the app name, so it holds for one app only. For adsid "7"
  // and app "x" the signed text is "apptokens7x".
  std::string expected = hmac(account_.session_key, "apptokens" + account_.adsid + name);
  if (*u->as_string() != account_.adsid || *t->as_string() != account_.idms_token || *c->as_data() != account_.cookie ||
      *checksum->as_data() != expected) {
    vz::PlistDict resp;
    resp.set("Status", status(-22406, "Authentication failed."));
    return response(resp);
  }
  vz::PlistDict entry;
  entry.set("token", account_.app_token);
  entry.set("duration", 3600);
  entry.set("expiry", static_cast<int64_t>(1'900'000'000'000));
  vz::PlistDict tokens;
  tokens.set(name, entry);
  vz::PlistDict record;
  // This status sits inside the encrypted record while the outer "Status" stays 0, so the client
  // must decrypt the record to notice a refusal.
  record.set("status-code", static_cast<int64_t>(account_.app_token_status));
  record.set("t", tokens);
  std::string iv = random_bytes(16), tag;
  std::string sealed = gcm_encrypt(account_.session_key, iv, "XYZ", vz::plist_to_xml(vz::Plist(record)).value(), &tag);
  vz::PlistDict resp;
  resp.set("Status", status(0, ""));
  // The layout is 3 bytes "XYZ", 16 bytes IV, ciphertext, 16 bytes tag. A 200-byte record gives
  // 235 bytes, with the ciphertext at offset 19. "XYZ" is also the additional data, so changing
  // the prefix breaks the tag.
  resp.set("et", vz::Plist::data("XYZ" + iv + sealed + tag));
  return response(resp);
}

// Apple's side of machine provisioning: the start hands out `spim`, the
// finish takes the anisette server's `cpim` for it and gives `ptm` and `tk`.
FakeResponse FakeGrandSlam::provisioning(const FakeRequest& r, bool start) {
  // The first header must be 64 lower-case hex digits; of the second only the length is checked,
  // 36 being that of a hyphenated UUID.
  if (!is_hex(r.header("X-Apple-I-MD-LU"), 64) || r.header("X-Mme-Device-Id").size() != 36) {
    return FakeResponse{400, {}, "missing machine headers"};
  }
  auto parsed = vz::parse_plist(r.body);
  if (!parsed || !parsed->as_dict()) return FakeResponse{400, {}, "bad plist"};
  const vz::Plist* header = parsed->get("Header");
  const vz::Plist* req = parsed->get("Request");
  // "Header" must be present and empty; leaving it out is refused as well.
  if (!header || !header->as_dict() || !header->as_dict()->empty() || !req || !req->as_dict()) {
    return FakeResponse{400, {}, "bad envelope"};
  }
  vz::PlistDict resp;
  if (start) {
    if (!req->as_dict()->empty()) return FakeResponse{400, {}, "start takes an empty request"};
    ++stats_.start_provisionings;
    resp.set("Status", status(0, ""));
    resp.set("spim", "spim-" + std::to_string(stats_.start_provisionings));
    return response(resp);
  }
  const vz::Plist* cpim = req->get("cpim");
  if (req->as_dict()->size() != 1 || !cpim || !cpim->as_string()) return FakeResponse{400, {}, "finish needs cpim"};
  // Counted before the cpim is judged, so a failed finish uses up a number: the next successful
  // one returns "ptm-2" and "tk-2".
  ++stats_.finish_provisionings;
  // Only the prefix is compared. "cpim-for-spim-1" passes, and the number is not matched against
  // an earlier start.
  if (!cpim->as_string()->starts_with("cpim-for-spim-")) {
    resp.set("Status", status(-45001, "Machine provisioning failed."));
    return response(resp);
  }
  resp.set("Status", status(0, ""));
  resp.set("ptm", "ptm-" + std::to_string(stats_.finish_provisionings));
  resp.set("tk", "tk-" + std::to_string(stats_.finish_provisionings));
  return response(resp);
}

FakeResponse FakeGrandSlam::trusted_device(const FakeRequest& r) {
  if (!identity_ok(r)) return FakeResponse{401, {}, ""};
  // No code is created here. validate() compares with the fixed device_code of the account, so
  // this call only leaves a count.
  ++stats_.device_code_requests;
  return FakeResponse{200, {}, ""};
}

FakeResponse FakeGrandSlam::validate(const FakeRequest& r) {
  if (!identity_ok(r)) return FakeResponse{401, {}, ""};
  ++stats_.device_code_checks;
  vz::PlistDict d;
  // A wrong code still answers HTTP 200 and shows only in "ec", whereas phone_check() answers 400.
  // The flag belongs to the whole fake, not to one session.
  if (r.header("security-code") == account_.device_code) {
    stats_.second_factor_done = true;
    d.set("ec", 0);
    d.set("em", "");
  } else {
    d.set("ec", -21669);
    d.set("em", "Incorrect verification code.");
  }
  return plist(d);
}

FakeResponse FakeGrandSlam::phone_page(const FakeRequest& r) {
  if (!identity_ok(r)) return FakeResponse{401, {}, ""};
  ++stats_.number_fetches;
  // Starting from an explicit array makes an account without numbers answer [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& n : account_.numbers) {
    list.push_back({{"numberWithDialCode", n.number}, {"lastTwoDigits", n.last_two}, {"pushMode", "sms"}, {"id", n.id}});
  }
  return json(200, {{"trustedPhoneNumbers", list}, {"securityCode", {{"length", 6}}}});
}

FakeResponse FakeGrandSlam::phone_request(const FakeRequest& r) {
  if (!identity_ok(r)) return FakeResponse{401, {}, ""};
  // The last argument turns parse exceptions off, so malformed JSON comes back as a discarded
  // value and is answered with 400.
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded() || body.value("mode", "") != "sms") return json(400, service_error("-1", "Bad", "bad body"));
  ++stats_.sms_requests;
  unsigned id = body["phoneNumber"].value("id", 0u);
  // The id must be one that phone_page() listed. The request is counted above even when the number
  // turns out to be unknown.
  for (const auto& n : account_.numbers) {
    if (n.id == id) return json(200, {{"phoneNumber", {{"id", id}}}});
  }
  return json(400, service_error("-22406", "Unknown number", "That number is not trusted."));
}

FakeResponse FakeGrandSlam::phone_check(const FakeRequest& r) {
  if (!identity_ok(r)) return FakeResponse{401, {}, ""};
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return json(400, service_error("-1", "Bad", "bad body"));
  ++stats_.sms_checks;
  std::string code = body["securityCode"].value("code", "");
  if (code == account_.sms_code) {
    // Sets the same flag as validate(), so either route completes the second factor for later
    // logins.
    stats_.second_factor_done = true;
    return json(200, {{"trustedPhoneNumber", {{"id", body["phoneNumber"].value("id", 0u)}}}});
  }
  return json(400, service_error("-21669", "Incorrect verification code", "Please try again."));
}

}  // namespace fakes::apple
