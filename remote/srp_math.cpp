// The SRP group comes from OpenSSL's table, whose access function is deprecated
// in OpenSSL 3 together with the rest of its SRP helpers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "remote/srp_math.hpp"

#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/srp.h>

namespace pelmo::remote {

namespace {

// The lookup runs once; if the table lacks the entry, the static stays null and every later call
// throws again.
const SRP_gN& group() {
  static const SRP_gN* g = SRP_get_default_gN("1024");
  if (g == nullptr) throw std::runtime_error("SRP group 1024 is missing");
  return *g;
}

struct ctx_deleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<BN_CTX, ctx_deleter>;

// The context draws its temporaries from OpenSSL's secure heap; a null return is checked by each
// caller.
ctx_ptr new_ctx() { return ctx_ptr(BN_CTX_secure_new()); }

}  // namespace

const BIGNUM* srp_n() { return group().N; }
const BIGNUM* srp_g() { return group().g; }

bn_ptr secure_bn() { return bn_ptr(BN_secure_new()); }

// Only plain digits up to 4096 of them get through, so BN_dec2bn never sees a sign or any other
// character.
bn_ptr bn_from_decimal(const std::string& text) {
  if (text.empty() || text.size() > 4096) return nullptr;
  for (char c : text)
    if (c < '0' || c > '9') return nullptr;
  BIGNUM* n = BN_secure_new();
  if (n == nullptr) return nullptr;
  // Passing the already-made secure number makes BN_dec2bn fill it in place; its return is the
  // count of digits it read, so anything short of the whole text (0 on failure) is refused and the
  // number wiped.
  if (BN_dec2bn(&n, text.c_str()) != static_cast<int>(text.size())) {
    BN_clear_free(n);
    return nullptr;
  }
  return bn_ptr(n);
}

std::string bn_to_decimal(const BIGNUM* n) {
  // BN_bn2dec allocates the text, which is copied out and then released with OPENSSL_free.
  char* text = BN_bn2dec(n);
  if (text == nullptr) throw std::bad_alloc();
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

bn_ptr bn_from_bytes(const void* data, std::size_t size) {
  bn_ptr n = secure_bn();
  if (!n || BN_bin2bn(static_cast<const unsigned char*>(data), static_cast<int>(size), n.get()) ==
                nullptr)
    return nullptr;
  return n;
}

// BN_bn2binpad returns -1 when the number needs more than `size` bytes; a 1024-bit value (128
// bytes) in 160 bytes gets 32 leading zeros.
std::string bn_padded(const BIGNUM* n, std::size_t size) {
  std::string out(size, '\0');
  if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) < 0)
    throw std::length_error("number too long for its padding");
  return out;
}

// Minimal big-endian bytes, with no padding; a zero number gives an empty string.
std::string bn_bytes(const BIGNUM* n) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The parts are hashed back to back with no separator, so {"ab", "c"} and {"abc"} give the same
// digest.
digest sha1(std::initializer_list<std::string_view> parts) {
  digest out{};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 unavailable");
  for (std::string_view p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  EVP_DigestFinal_ex(ctx.get(), out.data(), &size);
  return out;
}

std::string_view view(const digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

bn_ptr srp_verifier(const std::string& user, const std::string& password, const BIGNUM* salt) {
  const digest inner = sha1({user, ":", password});
  // The salt enters x as its minimal bytes here, whereas the client proof pads it to salt_size.
  const std::string salt_bytes = bn_bytes(salt);
  digest outer = sha1({salt_bytes, view(inner)});
  bn_ptr x = bn_from_bytes(outer.data(), outer.size());
  // The outer digest is wiped once x holds its value.
  OPENSSL_cleanse(outer.data(), outer.size());
  bn_ptr v = secure_bn();
  ctx_ptr ctx = new_ctx();
  if (!x || !v || !ctx || BN_mod_exp(v.get(), srp_g(), x.get(), srp_n(), ctx.get()) != 1)
    return nullptr;
  return v;
}

bn_ptr srp_server_public(const BIGNUM* b, const BIGNUM* v) {
  ctx_ptr ctx = new_ctx();
  bn_ptr k = secure_bn();
  bn_ptr kv = secure_bn();
  bn_ptr gb = secure_bn();
  bn_ptr out = secure_bn();
  // k is fixed at 3, and every intermediate lives in the secure heap.
  if (!ctx || !k || !kv || !gb || !out || BN_set_word(k.get(), 3) != 1 ||
      BN_mod_mul(kv.get(), k.get(), v, srp_n(), ctx.get()) != 1 ||
      BN_mod_exp(gb.get(), srp_g(), b, srp_n(), ctx.get()) != 1 ||
      BN_mod_add(out.get(), kv.get(), gb.get(), srp_n(), ctx.get()) != 1)
    return nullptr;
  return out;
}

std::optional<digest> srp_session_key(const BIGNUM* a_pub, const BIGNUM* b_pub, const BIGNUM* b,
                                      const BIGNUM* v) {
  // Both public values must be below N before they are padded and hashed.
  if (BN_cmp(a_pub, srp_n()) >= 0 || BN_cmp(b_pub, srp_n()) >= 0) return std::nullopt;
  const digest u_digest = sha1({bn_padded(a_pub, srp_pad_size), bn_padded(b_pub, srp_pad_size)});
  bn_ptr u = bn_from_bytes(u_digest.data(), u_digest.size());
  // A zero u is refused.
  if (!u || BN_is_zero(u.get())) return std::nullopt;
  ctx_ptr ctx = new_ctx();
  bn_ptr vu = secure_bn();
  bn_ptr base = secure_bn();
  bn_ptr s = secure_bn();
  if (!ctx || !vu || !base || !s || BN_mod_exp(vu.get(), v, u.get(), srp_n(), ctx.get()) != 1 ||
      BN_mod_mul(base.get(), a_pub, vu.get(), srp_n(), ctx.get()) != 1 ||
      BN_mod_exp(s.get(), base.get(), b, srp_n(), ctx.get()) != 1)
    return std::nullopt;
  std::string padded = bn_padded(s.get(), srp_pad_size);
  const digest key = sha1({padded});
  // S's padded bytes are wiped once K is taken from them.
  OPENSSL_cleanse(padded.data(), padded.size());
  return key;
}

digest srp_client_proof(const std::string& user, const BIGNUM* salt, const BIGNUM* a_pub,
                        const BIGNUM* b_pub, const digest& key) {
  // Only the low byte of g is hashed, which holds the whole generator only while g is below 256.
  const unsigned char g_byte = static_cast<unsigned char>(BN_get_word(srp_g()));
  const digest hg = sha1({std::string_view(reinterpret_cast<const char*>(&g_byte), 1)});
  const digest hn = sha1({bn_padded(srp_n(), srp_pad_size)});
  digest mixed{};
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = hg[i] ^ hn[i];
  // bn_padded throws here if the salt needs more than 10 bytes.
  return sha1({view(mixed), view(sha1({user})), bn_padded(salt, salt_size),
               bn_padded(a_pub, srp_pad_size), bn_padded(b_pub, srp_pad_size), view(key)});
}

digest srp_host_proof(const BIGNUM* a_pub, const digest& proof, const digest& key) {
  return sha1({bn_padded(a_pub, srp_pad_size), view(proof), view(key)});
}

void relay_ctr_crypt(std::string& data, const digest& key, std::uint64_t sequence,
                     relay_direction direction) {
  std::array<std::uint8_t, 16> counter{};
  // With K[16..20) = a b c d, the start counter is a b c d a b c d a b c d a b c d.
  for (int i = 0; i < 16; ++i) counter[i] = key[16 + i % 4];
  // Adds `value` to the counter, little-endian, carries running upward.
  auto add = [&counter](std::uint64_t value) {
    // carry is at most 1, since 255 + 255 + 1 = 511 and 511 >> 8 = 1.
    unsigned carry = 0;
    for (int i = 0; i < 16; ++i) {
      const unsigned sum = counter[i] + static_cast<unsigned>(value & 0xff) + carry;
      counter[i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
      value >>= 8;
    }
  };
  add(sequence);
  // Byte 15 is the most significant in this little-endian order, so flipping its top bit adds
  // 2^127 modulo 2^128.
  if (direction == relay_direction::request) counter[15] ^= 0x80;

  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  // ECB without padding serves only as the raw block cipher that turns each counter value into 16
  // keystream bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1)
    throw std::runtime_error("AES-128 unavailable");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  for (std::size_t at = 0; at < data.size(); at += 16) {
    std::array<std::uint8_t, 16> stream{};
    int size = 0;
    if (EVP_EncryptUpdate(ctx.get(), stream.data(), &size, counter.data(), 16) != 1 || size != 16)
      throw std::runtime_error("AES-128 failed");
    // A short last block uses only part of its keystream: 20 bytes take two blocks, 16 and 4
    // bytes, matching ctr_blocks(20) = 2.
    const std::size_t n = std::min<std::size_t>(16, data.size() - at);
    for (std::size_t i = 0; i < n; ++i) data[at + i] = static_cast<char>(data[at + i] ^ stream[i]);
    // The counter steps once per block, so the next body's sequence must lie past this one's
    // blocks to avoid reusing keystream.
    add(1);
  }
}

}  // namespace pelmo::remote
