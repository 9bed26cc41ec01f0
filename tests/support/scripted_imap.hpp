// An IMAP server for tests that need a peer no real server would be: it greets, takes
// STARTTLS with the test CA's certificate (RFC 3501 6.2.1), accepts any LOGIN, and answers
// every later command through the test's script. What the script leaves alone gets a plain
// answer: CAPABILITY, EXAMINE and SELECT of any folder, LIST of INBOX alone, and a tagged OK
// for the rest. Literals in commands are taken after a continuation request, as the RFC
// asks. One thread per connection, on a loopback port of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback_server.hpp"

namespace tovira::testing {

class ScriptedImapServer {
 public:
  // The connection a script answers on.
  class Peer {
   public:
    virtual ~Peer() = default;
    // False once the client has gone; the script should stop then.
    virtual bool send(std::string_view bytes) = 0;
  };
  // Given one command (its tag, and the rest of the line with literals inline); true when
  // the script answered it, tagged completion included.
  using Script = std::function<bool(Peer& peer, const std::string& tag, const std::string& command)>;

  explicit ScriptedImapServer(Script script);
  ~ScriptedImapServer();
  ScriptedImapServer(const ScriptedImapServer&) = delete;
  ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // Every command received after STARTTLS, without its tag, in order.
  std::vector<std::string> commands() const;
  // Bytes the scripts managed to send before each client closed its connection.
  std::uint64_t sent_bytes() const { return sent_.load(); }
  // Connections the clients have closed (or the server ended) so far.
  int closed_connections() const { return closed_.load(); }

 private:
  void serve(int fd);

  Script script_;
  mutable std::mutex commands_mutex_;
  std::vector<std::string> commands_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> closed_{0};
  std::shared_ptr<void> tls_;  // the server's SSL_CTX
  // Last, so that its connections end before what they use goes.
  LoopbackServer server_;
};

}  // namespace tovira::testing
