// Hashes, MACs, authenticated encryption, secure random and identifiers (OpenSSL 3).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace tovira::platform::crypto {

using Digest256 = std::array<uint8_t, 32>;

Digest256 sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // 64 lowercase hex digits
std::array<uint8_t, 20> sha1(std::string_view data);
Digest256 hmac_sha256(std::string_view key, std::string_view data);

// Incremental SHA-256 for fingerprints built from several pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Digest256 finish();

 private:
  void* ctx_;
};

// Bytes from the operating system's secure source; a failure is fatal.
std::string random_bytes(std::size_t n);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
Result<std::string> aes256gcm_seal(std::string_view key32, std::string_view nonce12, std::string_view plaintext);
// Fails on a wrong key, nonce or tag without telling which.
Result<std::string> aes256gcm_open(std::string_view key32, std::string_view nonce12, std::string_view sealed);

// AES-CBC (PKCS#7 padding) and AES-ECB decryption with 128- or 256-bit keys.
Result<std::string> aes_cbc_decrypt(std::string_view key, std::string_view iv16, std::string_view ciphertext);
Result<std::string> aes_ecb_decrypt(std::string_view key, std::string_view ciphertext, bool pkcs7_padding);

// RSA PKCS#1 v1.5 signature check with SHA-256 over `data`; the key is PEM (SubjectPublicKeyInfo).
bool rsa_sha256_verify(std::string_view public_key_pem, std::string_view data, std::string_view signature);

// The same check with the key given as its big-endian modulus and public exponent (as a
// JSON Web Key carries them); a modulus outside [min_bits, max_bits] fails.
bool rsa_sha256_verify_components(std::string_view modulus, std::string_view exponent, std::string_view data,
                                  std::string_view signature, int min_bits = 2048, int max_bits = 8192);

bool constant_time_equal(std::string_view a, std::string_view b);

// Random version-4 UUIDs: 32 lowercase hex digits, or the hyphenated 8-4-4-4-12 form.
std::string uuid_v4_simple();
std::string uuid_v4_hyphenated();

std::string hex(std::string_view bytes);  // lowercase
template <std::size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
// Accepts upper and lower case; nullopt on odd length or a non-hex digit.
std::optional<std::string> unhex(std::string_view text);

}  // namespace tovira::platform::crypto
