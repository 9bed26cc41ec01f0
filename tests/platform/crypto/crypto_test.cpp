#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <string>
#include <vector>

namespace crypto = tovira::platform::crypto;

namespace {

std::string H(std::string_view hex) {
  auto bytes = crypto::unhex(hex);
  if (!bytes) ADD_FAILURE() << "bad hex in test data: " << hex;
  return bytes.value_or("");
}

// A 2048-bit RSA key made with the openssl tool, a P-256 key, and signatures by both over
// kSignedMessage.
constexpr std::string_view kSignedMessage = "tovira signed payload";
constexpr const char* kRsaPublicPem = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAstjmXlVHaU2R0FpivtQt
RwNzoG/WuyyG+LqSkOMLLD5l3QcAiyf7lOxglah4qS8GsQzvNqHoBxIe/Kv7uxDn
RJPdeLH+TUnWA3BiNaIPMbNApas4gfhMp7mIsRE2IVUx6Hj9GZt7BI9BFGYEoqid
VTogSvF+y7rXRi46OnLfyrQNPqZ86Yc7th0/RFYlS0j4Au5khvyHHpxkgDFD3Vto
yAOG98SlBf3w7v2gHt0tXHLO5GNncaMj/VmAXqxalpMtRTK3ycQ6o0nWViMrab3P
8OLlz2pp+TwAGBtdYDxYg7aE90S9fKK/13cpwdXpQ6JlUg47V0t/NBuTo5kRKkhO
owIDAQAB
-----END PUBLIC KEY-----
)";
constexpr const char* kEcPublicPem = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAENFCvSbuMucw2reFNa34sVmoVVLj6
L84siBQAKx8umthP+MjJR5oNZA4PTI6PRgmzHSbzMfNxPFZsK3e4Fv0q9w==
-----END PUBLIC KEY-----
)";
constexpr const char* kRsaSha256Sig =
    "56b965f93560d5a8428b1996b1363d918b644774428274b03023fc2af16bc5450ef842db66ec31ce267db91bb6b014f4"
    "bda9cbb7681dc2a9e730ee89605a81384e3ffc4a42148405e32a94f38d322fe2359615749ddeab246126166935dfdfb8"
    "302594224390a7bc9dbf3192a4653ec758ebc73bd63deee6fbeda50d9244726857cc048402ebbe22d3d162a3122e83f3"
    "a93e2703cfc5b4e4f7016c310a1cb975b792c4cbee5db14f6c070fc103e0c6de94624a9f1a63051bc20096e93db39b9f"
    "9defa89f8075833ebbe1fd047a3d70467b67fbd3da41fe95cbb6d68bfef7f3d6ec5faaf94ddf80f5381f16bd8b27116d"
    "58b2692df5fe60057fed94ff1f273376";
constexpr const char* kRsaSha1Sig =
    "23317258e69c129a9d2b7b074466a48febc3ef66b1a5e1c907ed9abb64b0c65471e08addf9bbf88bdd4a5567819389ab"
    "bb676a56195d4a435cdfecde7bfad6bdbc1ee49a187da68fde2298e2994b9a1a4f08c49bbfa10516a3c3b1c20c284300"
    "c95ab623fe4482697dc787721669d8b23bc0cf36988d6f10aaa45e375261f81f16b83540244ecbafa06659c9ad5de474"
    "d94c53af19e1b84b022709ad82343ce140dcde9aaf24ef5d89c6a8c2ada1a0674239383790d3c257956e3edd9dc6009f"
    "2e4dd30f92cd025ad1a4f2c14f658621af1d2f85ee2cbccd1a331477a2d2ff28586ef1bc44f2b6704d360a032be33505"
    "bead623d63ffecd56e968cf35c5b40ed";
constexpr const char* kRsaPssSig =
    "9e0be1592a04c893f84b57c41322ecae8396ab9b578515add3d71e42471169533c8b2b7cbc6ee7cb91a289d683e82265"
    "5d9d10916fe25489b51ccba25d003f761d06faea3b85a5b8cbced77be78ca46aa2ff2e145a66bd1b5e90c8054b96bb47"
    "75d891a053c409eaea0fb9ec12bdad37c392e279018d1bdf547dd6e0ee72c44daef41428bb8009103bb8d158aa59ff7d"
    "576e0a177abe3880dee92e79db6d525ef7eee28c481126484288bb508982312210867aaa77a6ea2d008db6f038bfc42f"
    "88d1d8e2cae846ce443f6653c2ab3381f385f2fae6e0ea1a1b58a8c3c8a9ef57fd20b4b7603fb6b997ec8c66dcdd2cf5"
    "c736ba6c9548c093a2d21e29b63b1914";
constexpr const char* kEcdsaSig =
    "3046022100901b6e6f1e78990a86c3f042a65044b2ed46b2a1f915e92e5f4aee36309f9e83022100a3011b65a1aa18fc"
    "80fe9e338b06aa73344d610231ea0732bc2fe56e2b726eab";

// Checks `text` against a shape where 'x' is any lowercase hex digit, 'V' one of 8, 9, a, b
// and every other character stands for itself.
bool matches_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    switch (shape[i]) {
      case 'x':
        if (!hex_digit) return false;
        break;
      case 'V':
        if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

}  // namespace

// ---- digests ----

struct DigestCase {
  std::string input;
  const char* sha256;
};

class Sha256Vectors : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256Vectors, OneShotAndIncrementalAgree) {
  const auto& c = GetParam();
  EXPECT_EQ(crypto::sha256_hex(c.input), c.sha256);
  EXPECT_EQ(crypto::hex(crypto::sha256(c.input)), c.sha256);
  // Incremental in uneven pieces, including empty ones.
  crypto::Sha256 h;
  std::size_t pos = 0, step = 1;
  while (pos < c.input.size()) {
    h.update("");
    h.update(std::string_view(c.input).substr(pos, step));
    pos += step;
    step = step * 3 + 1;
  }
  EXPECT_EQ(crypto::hex(h.finish()), c.sha256);
}

INSTANTIATE_TEST_SUITE_P(
    Known, Sha256Vectors,
    ::testing::Values(DigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      DigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                                 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                      DigestCase{std::string(1000000, 'a'),
                                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

TEST(Sha256, FinishStartsOverForTheNextMessage) {
  crypto::Sha256 h;
  h.update("junk that must not leak into the next digest");
  (void)h.finish();
  h.update("ab");
  h.update("c");
  EXPECT_EQ(crypto::hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::hex(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, EverySplitPointGivesTheSameDigest) {
  std::string msg;
  for (int i = 0; i < 200; ++i) msg += static_cast<char>(i * 7);  // crosses the 64-byte block size
  auto whole = crypto::sha256(msg);
  for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
    crypto::Sha256 h;
    h.update(std::string_view(msg).substr(0, cut));
    h.update(std::string_view(msg).substr(cut));
    ASSERT_EQ(h.finish(), whole) << "cut at " << cut;
  }
}

TEST(Sha1, KnownVectors) {
  EXPECT_EQ(crypto::hex(crypto::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(crypto::hex(crypto::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(HmacSha256, Rfc4231AndEmptyKey) {
  struct Case {
    const char* name;
    std::string key, data;
    const char* mac;
  } cases[] = {
      {"RFC 4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 case 6 (key longer than a block)", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key and message", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::hex(crypto::hmac_sha256(c.key, c.data)), c.mac) << c.name;
}

// ---- AES-256-GCM ----

struct GcmCase {
  const char* name;
  const char *key, *nonce, *plaintext, *sealed;
};

// From the GCM submission's test cases 13 to 15 (no additional data).
const GcmCase kGcmCases[] = {
    {"zero key, empty message", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"zero key, one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"four blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
};

TEST(Aes256Gcm, KnownVectorsSealAndOpen) {
  for (const auto& c : kGcmCases) {
    auto sealed = crypto::aes256gcm_seal(H(c.key), H(c.nonce), H(c.plaintext));
    ASSERT_TRUE(sealed) << c.name << ": " << sealed.error().text();
    EXPECT_EQ(crypto::hex(*sealed), c.sealed) << c.name;
    auto opened = crypto::aes256gcm_open(H(c.key), H(c.nonce), H(c.sealed));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().text();
    EXPECT_EQ(crypto::hex(*opened), c.plaintext) << c.name;
  }
}

TEST(Aes256Gcm, AnyTamperingFailsWithOneGenericError) {
  const auto& c = kGcmCases[2];
  const std::string key = H(c.key), nonce = H(c.nonce), sealed = H(c.sealed);
  auto reference = crypto::aes256gcm_open(key, nonce, sealed.substr(1));
  ASSERT_FALSE(reference);
  const std::string expected_error = reference.error().text();
  EXPECT_EQ(expected_error.find("tag"), std::string::npos) << "the error must not say which part was wrong";

  auto attempt = [&](std::string what, std::string_view k, std::string_view n, std::string_view s) {
    auto r = crypto::aes256gcm_open(k, n, s);
    EXPECT_FALSE(r) << what;
    if (!r) {
      EXPECT_EQ(r.error().text(), expected_error) << what;
    }
  };
  // Every bit of ciphertext and tag is covered.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string t = sealed;
      t[i] = static_cast<char>(t[i] ^ (1 << bit));
      attempt("sealed byte " + std::to_string(i) + " bit " + std::to_string(bit), key, nonce, t);
    }
  }
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    std::string n = nonce;
    n[i] ^= 0x01;
    attempt("nonce byte " + std::to_string(i), key, n, sealed);
  }
  std::string k = key;
  k[31] ^= 0x80;
  attempt("key", k, nonce, sealed);
  attempt("truncated tag", key, nonce, sealed.substr(0, sealed.size() - 1));
  attempt("tag only", key, nonce, sealed.substr(sealed.size() - 16));
  attempt("shorter than a tag", key, nonce, sealed.substr(0, 15));
  attempt("empty", key, nonce, "");
  attempt("extra byte", key, nonce, sealed + "x");
}

TEST(Aes256Gcm, RejectsWrongKeyAndNonceSizes) {
  const std::string key(32, 'k'), nonce(12, 'n');
  for (std::size_t bad_key : {0, 16, 24, 31, 33}) {
    EXPECT_FALSE(crypto::aes256gcm_seal(std::string(bad_key, 'k'), nonce, "x")) << bad_key;
    EXPECT_FALSE(crypto::aes256gcm_open(std::string(bad_key, 'k'), nonce, std::string(17, 'x'))) << bad_key;
  }
  for (std::size_t bad_nonce : {0, 8, 11, 13, 16}) {
    EXPECT_FALSE(crypto::aes256gcm_seal(key, std::string(bad_nonce, 'n'), "x")) << bad_nonce;
    EXPECT_FALSE(crypto::aes256gcm_open(key, std::string(bad_nonce, 'n'), std::string(17, 'x'))) << bad_nonce;
  }
}

TEST(Aes256Gcm, RoundTripsAssortedSizes) {
  const std::string key = crypto::random_bytes(32);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4095u, 1u << 20}) {
    const std::string nonce = crypto::random_bytes(12);
    const std::string plain = crypto::random_bytes(n);
    auto sealed = crypto::aes256gcm_seal(key, nonce, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), n + 16);
    auto opened = crypto::aes256gcm_open(key, nonce, *sealed);
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(*opened, plain) << n;
  }
}

// ---- AES-CBC / AES-ECB ----

// First blocks from NIST SP 800-38A (F.1.1, F.1.5, F.2.1, F.2.5); the second block is the
// PKCS#7 padding block the openssl tool appends.
constexpr const char* kNistPlain = "6bc1bee22e409f96e93d7e117393172a";
constexpr const char* kIv = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char* kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

TEST(AesCbc, DecryptsNistVectorsWithPadding) {
  struct Case {
    const char *key, *ciphertext;
  } cases[] = {
      {kKey128, "7649abac8119b246cee98e9b12e9197d8964e0b149c10b7b682e6e39aaeb731c"},
      {kKey256, "f58c4c04d6e5f1ba779eabfb5f7bfbd6485a5c81519cf378fa36d42b8547edc0"},
  };
  for (const auto& c : cases) {
    auto r = crypto::aes_cbc_decrypt(H(c.key), H(kIv), H(c.ciphertext));
    ASSERT_TRUE(r) << c.key << ": " << r.error().text();
    EXPECT_EQ(crypto::hex(*r), kNistPlain);
  }
  auto hello = crypto::aes_cbc_decrypt(H(kKey128), H(kIv), H("d8666ea8aad65cc08354b4bc43d4ff56"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, "hello");
}

TEST(AesCbc, RefusesBadInput) {
  const std::string hello = H("d8666ea8aad65cc08354b4bc43d4ff56");
  std::string iv = H(kIv);
  iv[15] ^= 0x01;  // turns the last padding byte 0x0b into 0x0a
  struct Case {
    const char* name;
    std::string key, iv, ciphertext;
    const char* error_part;
  } cases[] = {
      {"bad padding", H(kKey128), iv, hello, "padding"},
      {"wrong key", H(kKey256), H(kIv), hello, "padding"},
      {"partial block", H(kKey128), H(kIv), hello.substr(0, 15), "block"},
      {"empty", H(kKey128), H(kIv), "", "empty"},
      {"24-byte key", std::string(24, 'k'), H(kIv), hello, "key"},
      {"short IV", H(kKey128), H(kIv).substr(0, 12), hello, "IV"},
  };
  for (const auto& c : cases) {
    auto r = crypto::aes_cbc_decrypt(c.key, c.iv, c.ciphertext);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << c.name << ": " << r.error().text();
  }
}

TEST(AesEcb, DecryptsNistVectorsWithAndWithoutPadding) {
  struct Case {
    const char *key, *block, *padded;
  } cases[] = {
      {kKey128, "3ad77bb40d7a3660a89ecaf32466ef97", "3ad77bb40d7a3660a89ecaf32466ef97a254be88e037ddd9d79fb6411c3f9df8"},
      {kKey256, "f3eed1bdb5d2a03c064b5a7e3db181f8", "f3eed1bdb5d2a03c064b5a7e3db181f84c45dfb3b3b484ec35b0512dc8c1c4d6"},
  };
  for (const auto& c : cases) {
    auto raw = crypto::aes_ecb_decrypt(H(c.key), H(c.block), false);
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(crypto::hex(*raw), kNistPlain);
    auto padded = crypto::aes_ecb_decrypt(H(c.key), H(c.padded), true);
    ASSERT_TRUE(padded) << padded.error().text();
    EXPECT_EQ(crypto::hex(*padded), kNistPlain);
    // Without padding removal the padding block comes back as sixteen 0x10 bytes.
    auto unpadded = crypto::aes_ecb_decrypt(H(c.key), H(c.padded), false);
    ASSERT_TRUE(unpadded);
    EXPECT_EQ(crypto::hex(*unpadded), std::string(kNistPlain) + "10101010101010101010101010101010");
  }
}

TEST(AesEcb, RefusesBadInput) {
  EXPECT_FALSE(crypto::aes_ecb_decrypt(H(kKey128), H("3ad77bb40d7a3660a89ecaf32466ef97"), true))
      << "a block whose last byte is no valid padding";
  EXPECT_FALSE(crypto::aes_ecb_decrypt(H(kKey128), std::string(17, 'x'), false));
  EXPECT_FALSE(crypto::aes_ecb_decrypt(H(kKey128), "", true));
  EXPECT_FALSE(crypto::aes_ecb_decrypt(std::string(24, 'k'), std::string(16, 'x'), false));
  auto empty = crypto::aes_ecb_decrypt(H(kKey128), "", false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// ---- RSA ----

TEST(RsaSha256Verify, AcceptsOnlyTheRightSignatureOverTheRightData) {
  const std::string sig = H(kRsaSha256Sig);
  EXPECT_TRUE(crypto::rsa_sha256_verify(kRsaPublicPem, kSignedMessage, sig));

  std::string other_data(kSignedMessage);
  other_data[0] ^= 0x01;
  std::string flipped = sig;
  flipped[100] ^= 0x01;
  struct Case {
    const char* name;
    std::string pem, data, signature;
  } refused[] = {
      {"changed data", kRsaPublicPem, other_data, sig},
      {"appended data", kRsaPublicPem, std::string(kSignedMessage) + " ", sig},
      {"changed signature", kRsaPublicPem, std::string(kSignedMessage), flipped},
      {"truncated signature", kRsaPublicPem, std::string(kSignedMessage), sig.substr(0, sig.size() - 1)},
      {"empty signature", kRsaPublicPem, std::string(kSignedMessage), ""},
      {"SHA-1 signature", kRsaPublicPem, std::string(kSignedMessage), H(kRsaSha1Sig)},
      {"PSS signature", kRsaPublicPem, std::string(kSignedMessage), H(kRsaPssSig)},
      {"valid ECDSA signature and EC key", kEcPublicPem, std::string(kSignedMessage), H(kEcdsaSig)},
      {"garbage key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", std::string(kSignedMessage), sig},
      {"empty key", "", std::string(kSignedMessage), sig},
  };
  for (const auto& c : refused) EXPECT_FALSE(crypto::rsa_sha256_verify(c.pem, c.data, c.signature)) << c.name;
  // A failure leaves nothing behind that would make the next check fail.
  EXPECT_TRUE(crypto::rsa_sha256_verify(kRsaPublicPem, kSignedMessage, sig));
}

// ---- comparison, random, identifiers, hex ----

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},        {"abc", "abc", true},  {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"abc", "abd", false}, {"abc", "bbc", false}, {"abc", "ab", false},
      {"ab", "abc", false},  {"", "a", false},      {std::string("a\0", 2), "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(RandomBytes, GivesTheSizeAskedForAndDiffersBetweenDraws) {
  EXPECT_EQ(crypto::random_bytes(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto r = crypto::random_bytes(32);
    ASSERT_EQ(r.size(), 32u);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 100u);
  // Every byte value turns up in a large draw; a stuck or biased source would miss some.
  auto big = crypto::random_bytes(1 << 16);
  std::set<unsigned char> values(big.begin(), big.end());
  EXPECT_EQ(values.size(), 256u);
}

TEST(Uuid, SimpleAndHyphenatedFormsCarryVersionAndVariant) {
  constexpr std::string_view simple = "xxxxxxxxxxxx4xxxVxxxxxxxxxxxxxxx";
  constexpr std::string_view hyphenated = "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx";
  std::set<std::string> seen;
  std::set<char> variant_chars;
  for (int i = 0; i < 2000; ++i) {
    std::string s = crypto::uuid_v4_simple();
    std::string h = crypto::uuid_v4_hyphenated();
    ASSERT_TRUE(matches_shape(s, simple)) << s;
    ASSERT_TRUE(matches_shape(h, hyphenated)) << h;
    variant_chars.insert(s[16]);
    variant_chars.insert(h[19]);
    seen.insert(s);
    seen.insert(h.substr(0, 8) + h.substr(9, 4) + h.substr(14, 4) + h.substr(19, 4) + h.substr(24));
  }
  EXPECT_EQ(seen.size(), 4000u);
  // All four variant digits occur: the two free bits really are random.
  EXPECT_EQ(variant_chars, (std::set<char>{'8', '9', 'a', 'b'}));
}

// Identifiers come from a block drawn ahead; a forked child gets a copy of that block and must
// still never hand out the identifiers its parent hands out next.
TEST(Uuid, AForkedChildNeverRepeatsItsParentsIdentifiers) {
  crypto::uuid_v4_simple();  // the block is drawn and partly left for later
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kEach = 64;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string all;
    for (int i = 0; i < kEach; ++i) all += crypto::uuid_v4_simple() + crypto::uuid_v4_hyphenated();
    std::size_t done = 0;
    while (done < all.size()) {
      ssize_t n = ::write(fds[1], all.data() + done, all.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::set<std::string> parent;
  for (int i = 0; i < kEach; ++i) {
    parent.insert(crypto::uuid_v4_simple());
    std::string h = crypto::uuid_v4_hyphenated();
    parent.insert(h.substr(0, 8) + h.substr(9, 4) + h.substr(14, 4) + h.substr(19, 4) + h.substr(24));
  }
  std::string from_child;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) from_child.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(from_child.size(), static_cast<std::size_t>(kEach) * (32 + 36));
  std::size_t repeated = 0;
  for (std::size_t at = 0; at < from_child.size(); at += 32 + 36) {
    std::string s = from_child.substr(at, 32);
    std::string h = from_child.substr(at + 32, 36);
    repeated += parent.count(s);
    repeated += parent.count(h.substr(0, 8) + h.substr(9, 4) + h.substr(14, 4) + h.substr(19, 4) + h.substr(24));
  }
  EXPECT_EQ(repeated, 0u);
}

// Each thread draws its own block: identifiers drawn at once on many threads are all distinct.
TEST(Uuid, ThreadsDrawingAtOnceNeverShareAnIdentifier) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(crypto::uuid_v4_simple());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Hex, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string h = crypto::hex(all);
  EXPECT_EQ(h.substr(0, 8), "00010203");
  EXPECT_EQ(h.substr(h.size() - 8), "fcfdfeff");
  EXPECT_EQ(crypto::unhex(h), all);
  EXPECT_EQ(crypto::hex(std::array<uint8_t, 3>{0xde, 0xad, 0x01}), "dead01");
}

TEST(Unhex, EdgeCases) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"00", std::string(1, '\0')},
      {"AbCd", std::string("\xab\xcd")},
      {"ABCDEF", std::string("\xab\xcd\xef")},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 0", std::nullopt},
      {"0 ", std::nullopt},
      {"+1", std::nullopt},
      {"0x00", std::nullopt},
      {std::string("0\0", 2), std::nullopt},
      {"\xc3\xa9", std::nullopt},
      {"a:", std::nullopt},
      {"@0", std::nullopt},
      {"`0", std::nullopt},
      {"G0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::unhex(c.text), c.bytes) << "input '" << c.text << "'";
}
