// A certificate authority made for this test process, and a server certificate it signed
// for 127.0.0.1, localhost and 127.0.93.1 to 127.0.93.32. Generated once per process with OpenSSL (P-256 keys), so no
// key material is checked in and nothing expires.
#pragma once

#include <filesystem>
#include <string>

namespace tovira::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string server_chain_pem;  // the server certificate, then the CA
  std::string server_key_pem;
  std::filesystem::path ca_file;  // ca_pem in a file, for clients that take a path
};

// The process's test certificates (created on first use; the file is removed at exit).
const TestCertificates& test_certificates();

// A second, unrelated CA: a client trusting only it must refuse the server above.
const TestCertificates& other_test_certificates();

}  // namespace tovira::testing
