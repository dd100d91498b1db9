// SRP-6a client arithmetic on OpenSSL's BIGNUM, with the hash as a parameter
// (SHA-256 and the 2048-bit group for Apple; SHA-1 and the 1024-bit group for
// the published test vectors). All numbers are big-endian byte strings.
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "vz/result.hpp"

namespace tandril::auth::srp {

struct Group {
  std::string N;  // the prime, big-endian
  std::string g;  // the generator, big-endian
};
// The 1024-bit and 2048-bit groups of RFC 5054, generator 2.
const Group& group_1024();
const Group& group_2048();

// H(parts...) with `md`.
std::string hash(const EVP_MD* md, std::initializer_list<std::string_view> parts);
// x left-filled with zero bytes to the length of N.
std::string pad(const Group& group, std::string_view x);
// Leading zero bytes removed.
std::string strip(std::string_view x);

// k = H(N, PAD(g)).
std::string compute_k(const EVP_MD* md, const Group& group);
// u = H(PAD(A), PAD(B)).
std::string compute_u(const EVP_MD* md, const Group& group, std::string_view A, std::string_view B);
// A = g^a mod N, without leading zeros.
std::string compute_A(const Group& group, std::string_view a);
// v = g^x mod N, without leading zeros.
std::string compute_v(const Group& group, std::string_view x);
// S = (B - k*g^x)^(a + u*x) mod N, without leading zeros. Refuses B with
// B mod N = 0 ("illegal_parameter: bad 'b_pub' value").
vz::Result<std::string> client_secret(const EVP_MD* md, const Group& group, std::string_view a, std::string_view B,
                                      std::string_view x);

enum class SrpError { BadServerValue };

// What Apple's login computes from a, the user name, the password key P, the
// salt and B: x = H(s, H(":", P)), K = H(S), M1 and the expected M2.
struct Proof {
  std::string A;   // without leading zeros
  std::string M1;  // 32 bytes
  std::string M2;  // 32 bytes, expected from the server
  std::string K;   // 32 bytes
};
vz::Result<Proof> apple_proof(std::string_view a, std::string_view user, std::string_view password_key,
                              std::string_view salt, std::string_view B);

}  // namespace tandril::auth::srp
