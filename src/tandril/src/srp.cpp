/*
 * Carries out the client side of an SRP exchange on OpenSSL big numbers, with values passed in and
 * out as big-endian byte strings. compute_A turns the client's secret exponent into its public
 * value, and client_secret combines that exponent with the server's B and the password-derived x
 * into the shared secret. apple_proof joins these steps with SHA-256 and the 2048-bit group to
 * give the session key K and the proofs M1 and M2. Both sides must hash identical bytes, so
 * padding and the order of hashed parts are part of the protocol.
 */
#include "tandril/auth/srp.hpp"

#include <openssl/bn.h>

#include "vz/openssl_ptr.hpp"

namespace tandril::auth::srp {
namespace {

using Bn = vz::OpensslPtr<BIGNUM, BN_clear_free>;
using BnCtx = vz::OpensslPtr<BN_CTX, BN_CTX_free>;

Bn bn(std::string_view bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}
Bn bn_new() { return Bn(BN_new()); }
// Gives the shortest form: leading zero bytes are lost and zero becomes an empty string. pad
// restores the width where a hash needs it.
std::string bytes(const BIGNUM* b) {
  std::string out(static_cast<size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Two digits make one byte and an odd last digit is ignored, so "ABC" gives the single byte 0xAB.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace

const Group& group_1024() {
  static const Group g{from_hex(
                           "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
                           "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
                           "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3"),
                       std::string(1, '\x02')};
  return g;
}

const Group& group_2048() {
  // Built on the first call, which C++ makes thread safe, and shared afterwards. N is 256 bytes
  // long, which sets the width pad fills for this group.
  static const Group g{from_hex(
                           "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
                           "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
                           "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
                           "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
                           "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
                           "9B65E372FCD68EF20FA7111F9E4AFF73"),
                       std::string(1, '\x02')};
  return g;
}

// Feeds the parts to one digest with nothing between them, so {"ab", "c"} hashes like {"abc"}. The
// result is raw digest bytes, not hex.
std::string hash(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (std::string_view p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string strip(std::string_view x) {
  size_t i = 0;
  while (i < x.size() && x[i] == '\0') ++i;
  return std::string(x.substr(i));
}

// Drops leading zeros, then fills on the left to the width of N: in the 2048-bit group the
// generator 2 becomes 255 zero bytes and 0x02. A value already that wide is neither cut nor
// reduced.
std::string pad(const Group& group, std::string_view x) {
  std::string s = strip(x);
  if (s.size() >= group.N.size()) return s;
  return std::string(group.N.size() - s.size(), '\0') + s;
}

std::string compute_k(const EVP_MD* md, const Group& group) { return hash(md, {group.N, pad(group, group.g)}); }

std::string compute_u(const EVP_MD* md, const Group& group, std::string_view A, std::string_view B) {
  // A comes from bytes() without leading zeros, so both values are padded; otherwise u would
  // differ from the server's whenever a top byte is zero.
  return hash(md, {pad(group, A), pad(group, B)});
}

// A is g^a mod N, the same formula as the verifier g^x mod N, so only the exponent differs.
std::string compute_A(const Group& group, std::string_view a) { return compute_v(group, a); }

std::string compute_v(const Group& group, std::string_view x) {
  BnCtx ctx(BN_CTX_new());
  Bn N = bn(group.N), g = bn(group.g), e = bn(x), r = bn_new();
  BN_mod_exp(r.get(), g.get(), e.get(), N.get(), ctx.get());
  return bytes(r.get());
}

vz::Result<std::string> client_secret(const EVP_MD* md, const Group& group, std::string_view a, std::string_view B,
                                      std::string_view x) {
  BnCtx ctx(BN_CTX_new());
  Bn N = bn(group.N), g = bn(group.g), bB = bn(B), ba = bn(a), bx = bn(x);
  Bn rem = bn_new();
  // A B that is a multiple of N, such as 0 or N itself, leaves remainder 0. SRP requires the
  // client to stop there, because the secret would no longer depend on the server's private value.
  BN_nnmod(rem.get(), bB.get(), N.get(), ctx.get());
  if (BN_is_zero(rem.get())) return vz::Error(SrpError::BadServerValue, "illegal_parameter: bad 'b_pub' value");
  std::string A = compute_A(group, a);
  Bn k = bn(compute_k(md, group)), u = bn(compute_u(md, group, A, B));
  // base = (B - k * g^x) mod N
  Bn gx = bn_new(), kgx = bn_new(), base = bn_new();
  BN_mod_exp(gx.get(), g.get(), bx.get(), N.get(), ctx.get());
  BN_mod_mul(kgx.get(), k.get(), gx.get(), N.get(), ctx.get());
  // The result stays within 0 to N-1 even when the subtraction goes below zero: with N = 23, 5 - 9
  // gives 19.
  BN_mod_sub(base.get(), rem.get(), kgx.get(), N.get(), ctx.get());
  // exponent = a + u * x
  Bn ux = bn_new(), ex = bn_new(), S = bn_new();
  // The exponent is built with plain integers. Exponents do not repeat modulo N, so reducing it by
  // N would change S.
  BN_mul(ux.get(), u.get(), bx.get(), ctx.get());
  BN_add(ex.get(), ba.get(), ux.get());
  BN_mod_exp(S.get(), base.get(), ex.get(), N.get(), ctx.get());
  return bytes(S.get());
}

vz::Result<Proof> apple_proof(std::string_view a, std::string_view user, std::string_view password_key,
                              std::string_view salt, std::string_view B) {
  const EVP_MD* md = EVP_sha256();
  const Group& group = group_2048();
  // The inner hash starts with a bare colon: the user name plays no part in x and enters only
  // through M1.
  std::string x = hash(md, {salt, hash(md, {":", password_key})});
  auto S = client_secret(md, group, a, B, x);
  if (!S) return std::move(S).error();
  Proof p;
  p.A = compute_A(group, a);
  p.K = hash(md, {*S});
  std::string hn = hash(md, {group.N});
  std::string hg = hash(md, {pad(group, group.g)});
  std::string hxor(hn.size(), '\0');
  for (size_t i = 0; i < hn.size(); ++i) hxor[i] = static_cast<char>(hn[i] ^ hg[i]);
  // The order is fixed by the protocol. A goes in without padding and B exactly as the server sent
  // it.
  p.M1 = hash(md, {hxor, hash(md, {user}), salt, p.A, B, p.K});
  // M2 is the answer expected from the server; the caller compares it with the one received.
  p.M2 = hash(md, {p.A, p.M1, p.K});
  return p;
}

}  // namespace tandril::auth::srp
