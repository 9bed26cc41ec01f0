// Real mail servers for tests, on loopback ports of their own: a Dovecot instance with its
// own configuration (TLS on one port, STARTTLS on another, a passwd-file user, maildir in a
// temporary directory, the test CA's certificate), and an SMTP sink (aiosmtpd) that offers
// chosen AUTH mechanisms and keeps every accepted message as a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_home.hpp"

namespace tovira::testing {

std::uint16_t free_loopback_port();

// A message as Python's email package reads it (tests/support/mime_oracle.py), as JSON text:
// {"headers":{…},"parts":[{"type","multipart","disposition","filename","charset","content"}],
//  "defects":[…],"bare_lf":…}.
std::string mime_oracle(const std::string& raw);

// A mailbox of `count` messages as a user's archive holds them, oldest first: plain text
// mostly, every 3rd with a Reply-To, every 5th from an address group, every 7th with a PDF
// attachment, every 11th HTML only. Subjects read "note N", except that among the 50 newest
// those with N % 4 == 1 read "invoice N".
std::vector<std::string> seeded_mailbox(int count);

class DovecotServer {
 public:
  explicit DovecotServer(std::string user = "alice@example.test", std::string password = "secret");
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // Implicit TLS is IMAP's port 993, on an address of its own (tls_address()).
  const std::string& tls_address() const { return tls_address_; }
  std::uint16_t tls_port() const { return 993; }
  std::uint16_t starttls_port() const { return starttls_port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // Files a message into a folder (given in UTF-8; created when missing) as maildir does.
  void deliver(const std::string& folder, const std::string& message, bool seen = false);
  // Files many messages at once, in order (a large mailbox is filled in one pass).
  void deliver_all(const std::string& folder, const std::vector<std::string>& messages, bool seen = false);
  // The folder's messages as stored, and which of them carry the seen flag.
  std::vector<std::string> messages(const std::string& folder) const;
  std::vector<bool> seen_flags(const std::string& folder) const;

 private:
  std::filesystem::path folder_dir(const std::string& folder) const;
  TempHome dir_;
  std::string user_, password_;
  std::string tls_address_;
  std::uint16_t starttls_port_ = 0;
  pid_t pid_ = -1;
  int serial_ = 0;
};

class SmtpSink {
 public:
  // `inject` plants a reply after its answer to STARTTLS, before the handshake; the greeting
  // of `endless_greeting` never ends. Neither accepts any message.
  enum class Mode { starttls, tls, no_starttls, inject, endless_greeting };
  SmtpSink(Mode mode, std::vector<std::string> mechanisms, std::string user = "alice@example.test",
           std::string password = "secret");
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // Implicit TLS is SMTP's port 465, on an address of its own; the others use 127.0.0.1.
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  struct Received {
    std::string from;
    std::vector<std::string> recipients;
    std::string data;
  };
  std::vector<Received> received() const;
  // Every command line the sink was sent, in order (AUTH payloads included).
  std::vector<std::string> commands() const;

 private:
  TempHome dir_;
  std::string address_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tovira::testing
