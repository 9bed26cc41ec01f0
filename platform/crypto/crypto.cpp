#include "platform/crypto/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <pthread.h>
#include <sys/random.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace tovira::platform::crypto {
namespace {

// OpenSSL takes int lengths; longer inputs go through in pieces of this size.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Zero-length inputs may come with a null data pointer; OpenSSL prefers a real one.
const unsigned char kEmpty[1] = {0};

const unsigned char* bytes_of(std::string_view s) {
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A failed call leaves entries in the thread's OpenSSL error queue; other users of
// OpenSSL on this thread (TLS in particular) read that queue, so it is emptied here.
template <typename T>
T cleared(T value) {
  ERR_clear_error();
  return value;
}

// AES-256-GCM fetched from the provider once: handed the built-in cipher, every init looks it
// up by name again under the provider's locks, which cost more than opening a short sealed value.
// The fetched cipher is never freed, like the provider it comes from.
const EVP_CIPHER* gcm_cipher() {
  static const EVP_CIPHER* fetched = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c ? c : EVP_aes_256_gcm();
  }();
  return fetched;
}

CipherCtx new_cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("crypto: EVP_CIPHER_CTX_new failed");
  return ctx;
}

void md_update(EVP_MD_CTX* ctx, std::string_view data) {
  do {
    std::size_t n = std::min(data.size(), kChunk);
    if (EVP_DigestUpdate(ctx, bytes_of(data), n) != 1) fatal("crypto: EVP_DigestUpdate failed");
    data.remove_prefix(n);
  } while (!data.empty());
}

template <std::size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) fatal("crypto: digest init failed");
  md_update(ctx.get(), data);
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N) fatal("crypto: digest final failed");
  return out;
}

// Runs `data` through an initialised cipher context, appending to `out`.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::string_view data, std::string& out) {
  std::size_t base = out.size();
  out.resize(base + data.size() + EVP_MAX_BLOCK_LENGTH);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + base;
  std::size_t written = 0;
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kChunk);
    int len = 0;
    if (EVP_CipherUpdate(ctx, dst + written, &len, bytes_of(data), static_cast<int>(n)) != 1) return false;
    written += static_cast<std::size_t>(len);
    data.remove_prefix(n);
  }
  out.resize(base + written);
  return true;
}

bool cipher_final(EVP_CIPHER_CTX* ctx, std::string& out) {
  std::size_t base = out.size();
  out.resize(base + EVP_MAX_BLOCK_LENGTH);
  int len = 0;
  if (EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + base, &len) != 1) return false;
  out.resize(base + static_cast<std::size_t>(len));
  return true;
}

constexpr std::size_t kGcmKey = 32;
constexpr std::size_t kGcmNonce = 12;
constexpr std::size_t kGcmTag = 16;

Result<void> check_gcm_sizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kGcmKey) return fail("AES-256-GCM needs a 32-byte key");
  if (nonce.size() != kGcmNonce) return fail("AES-256-GCM needs a 12-byte nonce");
  return {};
}

const EVP_CIPHER* aes_by_key(std::string_view key, bool cbc) {
  if (key.size() == 16) return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  if (key.size() == 32) return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  return nullptr;
}

Result<std::string> block_decrypt(const EVP_CIPHER* cipher, std::string_view key, const unsigned char* iv,
                                  std::string_view ciphertext, bool padding, const char* name) {
  if (ciphertext.size() % 16 != 0) return fail(std::string(name) + ": ciphertext is not a whole number of blocks");
  if (padding && ciphertext.empty()) return fail(std::string(name) + ": empty ciphertext");
  auto ctx = new_cipher_ctx();
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, bytes_of(key), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1)
    return cleared(fail(std::string(name) + ": cannot set up decryption"));
  std::string out;
  out.reserve(ciphertext.size() + EVP_MAX_BLOCK_LENGTH);
  if (!cipher_update(ctx.get(), ciphertext, out)) return cleared(fail(std::string(name) + ": decryption failed"));
  if (!cipher_final(ctx.get(), out)) {
    OPENSSL_cleanse(out.data(), out.size());
    return cleared(fail(std::string(name) + ": bad padding"));
  }
  return out;
}

const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) fatal("crypto: SHA-256 unavailable");
  return md;
}

const EVP_MD* sha1_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (!md) fatal("crypto: SHA-1 unavailable");
  return md;
}

}  // namespace

Digest256 sha256(std::string_view data) { return digest<32>(sha256_md(), data); }

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

std::array<uint8_t, 20> sha1(std::string_view data) { return digest<20>(sha1_md(), data); }

Digest256 hmac_sha256(std::string_view key, std::string_view data) {
  // Fetched once: an implicit fetch on every call is a measurable cost for short messages.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) fatal("crypto: HMAC unavailable");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac), EVP_MAC_CTX_free);
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), bytes_of(key), key.size(), params) != 1) fatal("crypto: HMAC init failed");
  do {
    std::size_t n = std::min(data.size(), kChunk);
    if (EVP_MAC_update(ctx.get(), bytes_of(data), n) != 1) fatal("crypto: HMAC update failed");
    data.remove_prefix(n);
  } while (!data.empty());
  Digest256 out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
    fatal("crypto: HMAC final failed");
  return out;
}

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) fatal("crypto: SHA-256 init failed");
  ctx_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) { md_update(static_cast<EVP_MD_CTX*>(ctx_), data); }

// Starts over afterwards, so one object can hash several messages in turn.
Digest256 Sha256::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Digest256 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) fatal("crypto: SHA-256 final failed");
  if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) fatal("crypto: SHA-256 init failed");
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::size_t done = 0;
  while (done < n) {
    std::size_t piece = std::min(n - done, kChunk);
    if (RAND_bytes(p + done, static_cast<int>(piece)) != 1) fatal("crypto: the secure random source failed");
    done += piece;
  }
  return out;
}

Result<std::string> aes256gcm_seal(std::string_view key32, std::string_view nonce12, std::string_view plaintext) {
  TRY(check_gcm_sizes(key32, nonce12));
  auto ctx = new_cipher_ctx();
  if (EVP_EncryptInit_ex(ctx.get(), gcm_cipher(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonce), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key32), bytes_of(nonce12)) != 1)
    return cleared(fail("AES-256-GCM: cannot set up encryption"));
  std::string out;
  out.reserve(plaintext.size() + kGcmTag + EVP_MAX_BLOCK_LENGTH);
  if (!cipher_update(ctx.get(), plaintext, out) || !cipher_final(ctx.get(), out))
    return cleared(fail("AES-256-GCM: encryption failed"));
  std::size_t base = out.size();
  out.resize(base + kGcmTag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTag), out.data() + base) != 1)
    return cleared(fail("AES-256-GCM: cannot read the tag"));
  return out;
}

Result<std::string> aes256gcm_open(std::string_view key32, std::string_view nonce12, std::string_view sealed) {
  TRY(check_gcm_sizes(key32, nonce12));
  // One text for every kind of mismatch, so a caller cannot learn which part was wrong.
  constexpr const char* kFailed = "AES-256-GCM: authentication failed";
  if (sealed.size() < kGcmTag) return fail(kFailed);
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTag);
  unsigned char tag[kGcmTag];
  std::memcpy(tag, sealed.data() + ciphertext.size(), kGcmTag);
  auto ctx = new_cipher_ctx();
  if (EVP_DecryptInit_ex(ctx.get(), gcm_cipher(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonce), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key32), bytes_of(nonce12)) != 1)
    return cleared(fail("AES-256-GCM: cannot set up decryption"));
  std::string out;
  out.reserve(ciphertext.size() + EVP_MAX_BLOCK_LENGTH);
  bool ok = cipher_update(ctx.get(), ciphertext, out) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTag), tag) == 1 &&
            cipher_final(ctx.get(), out);
  if (!ok) {
    // Unauthenticated plaintext must not linger in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    return cleared(fail(kFailed));
  }
  return out;
}

Result<std::string> aes_cbc_decrypt(std::string_view key, std::string_view iv16, std::string_view ciphertext) {
  const EVP_CIPHER* cipher = aes_by_key(key, true);
  if (!cipher) return fail("AES-CBC: the key must be 16 or 32 bytes");
  if (iv16.size() != 16) return fail("AES-CBC: the IV must be 16 bytes");
  return block_decrypt(cipher, key, bytes_of(iv16), ciphertext, true, "AES-CBC");
}

Result<std::string> aes_ecb_decrypt(std::string_view key, std::string_view ciphertext, bool pkcs7_padding) {
  const EVP_CIPHER* cipher = aes_by_key(key, false);
  if (!cipher) return fail("AES-ECB: the key must be 16 or 32 bytes");
  return block_decrypt(cipher, key, nullptr, ciphertext, pkcs7_padding, "AES-ECB");
}

namespace {

// An RSA PKCS#1 v1.5 signature over SHA-256 of `data`, checked with `key`.
bool pkcs1_sha256_verify(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, sha256_md(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
    return cleared(false);
  int rc = EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(data), data.size());
  return rc == 1 ? true : cleared(false);
}

}  // namespace

bool rsa_sha256_verify(std::string_view public_key_pem, std::string_view data, std::string_view signature) {
  if (public_key_pem.size() > INT_MAX || signature.empty()) return false;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return cleared(false);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // Only RSA: the same EVP calls would otherwise accept, say, an ECDSA signature.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return cleared(false);
  return pkcs1_sha256_verify(key.get(), data, signature);
}

bool rsa_sha256_verify_components(std::string_view modulus, std::string_view exponent, std::string_view data,
                                  std::string_view signature, int min_bits, int max_bits) {
  if (modulus.empty() || exponent.empty() || signature.empty() || modulus.size() > 2048 || exponent.size() > 2048)
    return false;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(bytes_of(modulus), static_cast<int>(modulus.size()), nullptr),
                                                &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(
      BN_bin2bn(bytes_of(exponent), static_cast<int>(exponent.size()), nullptr), &BN_free);
  if (!n || !e) return cleared(false);
  int bits = BN_num_bits(n.get());
  if (bits < min_bits || bits > max_bits || BN_is_zero(e.get()) || !BN_is_odd(e.get())) return false;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return cleared(false);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                 &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return cleared(false);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  return pkcs1_sha256_verify(key.get(), data, signature);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Lengths are public (a MAC or token has a fixed size); only the content must not leak.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(bytes_of(a), bytes_of(b), a.size()) == 0;
}

namespace {

// Identifiers are drawn often (several per turn) and OpenSSL's generator costs microseconds per
// call; each thread draws a block from the kernel's secure source at once and hands it out 16
// bytes at a time. A forked child starts with a copy of its parent's block, which would repeat
// the parent's next identifiers: a block drawn before the last fork is thrown away unused.
// Handed-out bytes are wiped from the block.
constexpr std::size_t kUuidBlock = 256;

// Counts the forks this process was born through; blocks drawn under another count are stale.
std::atomic<unsigned> g_forks{0};

struct UuidBlock {
  unsigned char bytes[kUuidBlock];
  std::size_t used = kUuidBlock;
  unsigned forks = 0;
};

void fill_from_kernel(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // A kernel without getrandom(2) still has OpenSSL's own source.
      if (RAND_bytes(out + done, static_cast<int>(n - done)) != 1) fatal("crypto: the secure random source failed");
      return;
    }
  }
}

std::string uuid_v4_bytes() {
  // Registered before the first block exists, so no child can inherit one unnoticed.
  static const bool counted =
      ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
  thread_local UuidBlock block;
  unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (block.used + 16 > kUuidBlock || block.forks != forks || !counted) {
    fill_from_kernel(block.bytes, kUuidBlock);
    block.used = 0;
    block.forks = forks;
  }
  std::string b(reinterpret_cast<const char*>(block.bytes + block.used), 16);
  OPENSSL_cleanse(block.bytes + block.used, 16);
  // Without the fork count every identifier draws afresh.
  block.used = counted ? block.used + 16 : kUuidBlock;
  b[6] = static_cast<char>((static_cast<uint8_t>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<uint8_t>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

}  // namespace

std::string uuid_v4_simple() { return hex(uuid_v4_bytes()); }

std::string uuid_v4_hyphenated() {
  std::string h = hex(uuid_v4_bytes());
  std::string out;
  out.reserve(36);
  out.append(h, 0, 8).append(1, '-').append(h, 8, 4).append(1, '-').append(h, 12, 4).append(1, '-');
  out.append(h, 16, 4).append(1, '-').append(h, 20, 12);
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto v = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kDigits[v >> 4];
    out[2 * i + 1] = kDigits[v & 0x0f];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace tovira::platform::crypto
