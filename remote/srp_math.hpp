#pragma once
// The number work of the remote login (SRP-6a over the 1024-bit group of RFC
// 5054, SHA-1, k = 3, values padded to 160 bytes) and the counter mode that
// encrypts the bodies after it. Free functions over their arguments, any thread.
// Secret numbers live in OpenSSL's secure heap and are wiped when freed.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/bn.h>

namespace pelmo::remote {

struct bn_deleter {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;
using digest = std::array<std::uint8_t, 20>;

constexpr std::size_t srp_pad_size = 160;
constexpr std::size_t salt_size = 10;

// N and g of the group (owned by OpenSSL, never freed).
const BIGNUM* srp_n();
const BIGNUM* srp_g();

bn_ptr secure_bn();
// Null on a text that is not all decimal digits (or is empty).
bn_ptr bn_from_decimal(const std::string& text);
std::string bn_to_decimal(const BIGNUM* n);
bn_ptr bn_from_bytes(const void* data, std::size_t size);
// Big-endian bytes left-padded with zeros to `size` (which must be enough).
std::string bn_padded(const BIGNUM* n, std::size_t size);
std::string bn_bytes(const BIGNUM* n);

// SHA-1 over the concatenation of the parts.
digest sha1(std::initializer_list<std::string_view> parts);
std::string_view view(const digest& d);

// v = g^x mod N with x = H(bytes of s, H(user ":" password)); null on failure.
bn_ptr srp_verifier(const std::string& user, const std::string& password, const BIGNUM* salt);
// B = (k·v + g^b) mod N; null on failure.
bn_ptr srp_server_public(const BIGNUM* b, const BIGNUM* v);
// K = H(PAD(S)) with S = (A·v^u)^b mod N and u = H(PAD(A), PAD(B)); none when A or
// B is not below N, u is 0 or the numbers fail.
std::optional<digest> srp_session_key(const BIGNUM* a_pub, const BIGNUM* b_pub, const BIGNUM* b,
                                      const BIGNUM* v);
// H(H(g) XOR H(PAD(N)), H(user), salt as 10 bytes, PAD(A), PAD(B), K).
digest srp_client_proof(const std::string& user, const BIGNUM* salt, const BIGNUM* a_pub,
                        const BIGNUM* b_pub, const digest& key);
// H(PAD(A), M, K).
digest srp_host_proof(const BIGNUM* a_pub, const digest& proof, const digest& key);

// Which way a body travels. Requests count from the upper half of the counter
// space, answers from the lower, so the two never share a keystream block.
enum class relay_direction { answer, request };

// XORs `data` with AES-128(K[0..16), counter) blocks: the counter starts at
// K[16..20) repeated four times, plus `sequence` (plus 2^127 for requests),
// little-endian, and grows by one per 16-byte block. Its own inverse.
void relay_ctr_crypt(std::string& data, const digest& key, std::uint64_t sequence,
                     relay_direction direction);
// How many counter values a body of `size` bytes uses.
inline std::uint64_t ctr_blocks(std::size_t size) { return (size + 15) / 16; }

}  // namespace pelmo::remote
