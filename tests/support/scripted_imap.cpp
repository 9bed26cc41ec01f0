/*
 * Plays an IMAP server over loopback: each connection starts in plain text, has to pass STARTTLS,
 * and from then on has its commands logged and handed to the test's script, with stock answers
 * where the script declines. The connection loop reads a line, pulls in the literals it announces,
 * splits off the tag, and replies through the same object, whose reads and writes switch to TLS in
 * place. Connections share the mutex-guarded command log, two atomic counters and one TLS context.
 */
#include "tests/support/scripted_imap.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "tests/support/certs/test_ca.hpp"
#include "tests/support/loopback_server.hpp"

namespace tovira::testing {

namespace {

std::shared_ptr<SSL_CTX> server_context() {
  const auto& certs = test_certificates();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) throw std::runtime_error("no TLS server context");
  // A length of -1 makes OpenSSL measure the text with strlen, so the PEM must end in a NUL. The
  // BIO reads that memory in place.
  std::unique_ptr<BIO, decltype(&BIO_free)> chain(BIO_new_mem_buf(certs.server_chain_pem.data(), -1), BIO_free);
  X509* leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf) != 1) throw std::runtime_error("bad test certificate");
  // SSL_CTX_use_certificate took its own reference, so this one is dropped. The extra chain
  // certificates below differ: the context takes them over and they must not be freed here.
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr))
    SSL_CTX_add_extra_chain_cert(ctx.get(), extra);  // the context owns it now
  // The loop above ends by failing to find another PEM block, which leaves an error on this
  // thread's OpenSSL queue. Clearing it keeps that expected error from being taken for a later
  // one.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new_mem_buf(certs.server_key_pem.data(), -1), BIO_free);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  if (!pkey || SSL_CTX_use_PrivateKey(ctx.get(), pkey) != 1) throw std::runtime_error("bad test key");
  EVP_PKEY_free(pkey);
  return ctx;
}

// The connection: plain until STARTTLS, then TLS on the same socket.
class Connection : public ScriptedImapServer::Peer {
 public:
  Connection(int fd, std::atomic<std::uint64_t>& sent) : fd_(fd), sent_(sent) {}
  // Frees the TLS state only; the descriptor belongs to the caller and stays open.
  ~Connection() override {
    if (ssl_) SSL_free(ssl_);
  }

  // Call once, after the plain OK has been sent: from the moment ssl_ is set, send and fill go
  // through TLS. False when the handshake fails.
  bool start_tls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }

  // Loops because one write may take only part of the bytes. The counter grows by what each write
  // accepted, before encryption, and covers the greeting and stock answers as well as the
  // script's.
  bool send(std::string_view bytes) override {
    while (!bytes.empty()) {
      // SSL_write takes an int length, so a piece is capped at 1 << 20 (1048576) bytes; a 3 MiB
      // reply needs at least three writes.
      long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)))
                    : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One line without its CRLF; false at the end of the connection.
  bool line(std::string& out) {
    while (true) {
      auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        // Drops a CR before the LF if there is one: for "a\r\n" the LF is at 2, so out is "a" and
        // three bytes leave the buffer. A bare LF ends a line too.
        out = buffer_.substr(0, lf > 0 && buffer_[lf - 1] == '\r' ? lf - 1 : lf);
        buffer_.erase(0, lf + 1);
        return true;
      }
      if (!fill()) return false;
    }
  }

  // Appends to out, where line() replaces it, so a literal can be added straight to the command
  // gathered so far. On failure out is unchanged.
  bool exact(std::size_t n, std::string& out) {
    while (buffer_.size() < n)
      if (!fill()) return false;
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
  }

 private:
  // Blocks for the next bytes. An orderly close and an error both give false, and bytes already
  // buffered stay there.
  bool fill() {
    char chunk[16384];
    long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  std::atomic<std::uint64_t>& sent_;
};

// The size of a literal announced at the end of a command line ("{12}" or "{12+}").
std::optional<std::pair<std::size_t, bool>> literal_at_end(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  auto open = line.rfind('{');
  if (open == line.npos) return std::nullopt;
  // For "{12+}" the text between the braces is "12+"; the plus is taken off and the result is 12
  // with true, meaning the client sends without waiting for a continuation.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  bool non_sync = !digits.empty() && digits.back() == '+';
  if (non_sync) digits.remove_suffix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != digits.npos) return std::nullopt;
  return std::make_pair(static_cast<std::size_t>(std::stoull(std::string(digits))), non_sync);
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

ScriptedImapServer::ScriptedImapServer(Script script)
    : script_(std::move(script)),
      tls_(server_context()),
      server_("scripted IMAP server", [this](int fd) { serve(fd); }) {}

// Stops the server while the script, log and counters its threads use still exist.
ScriptedImapServer::~ScriptedImapServer() { server_.stop(); }

std::vector<std::string> ScriptedImapServer::commands() const {
  std::lock_guard lock(commands_mutex_);
  return commands_;
}

void ScriptedImapServer::serve(int fd) {
  // A script still writing when its client hangs up gets an error, never a signal.
  ::signal(SIGPIPE, SIG_IGN);
  {
    // The inner block ends the TLS state before the socket is shut down below.
    Connection peer(fd, sent_);
    peer.send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] scripted server ready\r\n");
    bool secure = false;
    std::string line;
    while (!server_.stopping() && peer.line(line)) {
      // The whole command: every literal it announces is asked for and read inline.
      std::string whole = line;
      bool broken = false;
      // The text after a literal may announce another, so line is read anew each round. "a1 LOGIN
      // {4}", "user", " {4}", "pass" and an empty rest become "a1 LOGIN {4}\r\nuser {4}\r\npass".
      while (auto literal = literal_at_end(line)) {
        if (!literal->second && !peer.send("+ go ahead\r\n")) broken = true;
        whole += "\r\n";
        if (broken || !peer.exact(literal->first, whole) || !peer.line(line)) {
          broken = true;
          break;
        }
        whole += line;
      }
      if (broken) break;
      auto space = whole.find(' ');
      std::string tag = whole.substr(0, space);
      std::string command = space == std::string::npos ? std::string() : whole.substr(space + 1);
      std::string verb = upper(command.substr(0, command.find(' ')));
      // Commands before TLS are answered here and go neither into the log nor to the script.
      if (!secure) {
        if (verb == "STARTTLS") {
          peer.send(tag + " OK begin TLS now\r\n");
          if (!peer.start_tls(static_cast<SSL_CTX*>(tls_.get()))) break;
          secure = true;
        } else if (verb == "CAPABILITY") {
          peer.send("* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n" + tag + " OK done\r\n");
        } else {
          peer.send(tag + " BAD only STARTTLS here\r\n");
        }
        continue;
      }
      {
        // The lock covers only the append, so a script may call commands() itself without
        // deadlock, and finds its current command there.
        std::lock_guard lock(commands_mutex_);
        commands_.push_back(command);
      }
      if (script_ && script_(peer, tag, command)) continue;
      std::string answer;
      if (verb == "CAPABILITY") {
        answer = "* CAPABILITY IMAP4rev1\r\n";
      } else if (verb == "EXAMINE" || verb == "SELECT") {
        answer = "* 0 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1] ok\r\n";
      } else if (verb == "LIST") {
        answer = "* LIST (\\HasNoChildren) \"/\" INBOX\r\n";
      } else if (verb == "LOGOUT") {
        peer.send("* BYE bye\r\n" + tag + " OK done\r\n");
        break;
      }
      if (!peer.send(answer + tag + " OK done\r\n")) break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // Counted last: once a test sees the new value, this connection adds nothing more to the sent
  // bytes.
  ++closed_;
}

}  // namespace tovira::testing
