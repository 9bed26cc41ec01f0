/*
 * Makes throwaway TLS material in memory with OpenSSL: a self-signed CA, a server certificate
 * signed by it, and both as PEM text. The first call of an accessor builds a static Generated,
 * which makes the CA first because the server certificate takes its issuer name, key identifier
 * and signature from it. The CA is also written to a temporary directory that lives as long as
 * that object. A failed check ends the process, so a test can't go on with half-made certificates.
 */
#include "tests/support/certs/test_ca.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <cstdio>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tovira::testing {

namespace {

// One deleter serves all three OpenSSL types by overload, so a unique_ptr frees each with its own
// function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test certificate generation failed: %s\n", what);
  std::abort();
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// `value` is in OpenSSL's configuration syntax. The context names both certificates because "hash"
// reads the subject's public key and "keyid" reads the issuer's key identifier, so both must be in
// place before the call. X509_add_ext stores a copy, which is why the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` and `issuer_key` make the certificate self-signed; otherwise the key must be the
// issuer's own.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes; a leading 0xff becomes 0x7f, and DER
  // needs no extra zero byte to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 5);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tovira tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Servers that must own a fixed port (IMAP's 993) take one of the 127.0.93.x
    // addresses instead of 127.0.0.1, so test programs running at once do not collide.
    std::string names = "IP:127.0.0.1,DNS:localhost";
    // An IP entry matches one exact address, with no ranges, so each of the 32 is listed.
    for (int i = 1; i <= 32; ++i) names += ",IP:127.0.93." + std::to_string(i);
    // The media tests serve DashScope's host name from loopback through a pinned client.
    names += ",DNS:dashscope.aliyuncs.com";
    // The WeChat media tests serve media hosts the same way.
    names += ",DNS:cdn.wxmedia.test,DNS:wxmedia.test";
    add_ext(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminator, so it is copied by length
  // before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so a server loads it without a passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Owns the directory the CA file lives in.
struct Generated {
  TestCertificates certs;
  std::filesystem::path dir;

  // `tag` goes into the CA's common name, so the two authorities differ in name as well as in key.
  explicit Generated(const char* tag) {
    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), (std::string("Tovira test CA ") + tag).c_str(), nullptr, nullptr, true);
    Key server_key = make_key();
    Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
    certs.ca_pem = to_pem(ca.get());
    certs.server_chain_pem = to_pem(server.get()) + certs.ca_pem;
    certs.server_key_pem = to_pem(server_key.get());
    std::string pattern = (std::filesystem::temp_directory_path() / "tovira-test-ca-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
    check(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
    dir = pattern;
    certs.ca_file = dir / "ca.pem";
    // The temporary stream closes at the end of the statement, before a caller can see the path.
    std::ofstream(certs.ca_file, std::ios::binary) << certs.ca_pem;
  }
  ~Generated() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

const TestCertificates& test_certificates() {
  static const Generated generated("main");
  return generated.certs;
}

const TestCertificates& other_test_certificates() {
  static const Generated generated("other");
  return generated.certs;
}

}  // namespace tovira::testing
