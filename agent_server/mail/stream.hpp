// One mail connection: TCP to a server, optionally upgraded to TLS on the same socket, with
// line and byte reads bounded by a deadline. Every read and write waits at most until the
// caller's deadline, so an unresponsive server costs no more than the caller allows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/intake/intake.hpp"
#include "platform/result/result.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tovira_app_server::mail {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// How a stream operation failed; each caller turns these into its own texts.
enum class StreamFault { unresolved, unreachable, closed, io, timeout, tls, too_long };

template <typename T>
using StreamResult = std::expected<T, StreamFault>;

// The TLS client configuration of mail connections: TLS 1.2 or 1.3, full chain and host
// name verification, no client certificate. Trust comes from the system's roots, plus a
// test's own CA when one is given.
class TlsConfig {
 public:
  struct Options {
    std::optional<std::filesystem::path> extra_ca_file;  // tests only
  };
  static tovira::platform::Result<std::shared_ptr<const TlsConfig>> build(const Options& options);
  // The process's configuration (system roots only), built once on first use.
  static tovira::platform::Result<std::shared_ptr<const TlsConfig>> process();
  ~TlsConfig();
  SSL_CTX* context() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

// While one lives, every wait of this thread's mail connections also ends, as a time-out,
// as soon as `stopped` answers true: a call whose turn was interrupted lets go of its
// server at once instead of waiting out its deadline.
// Whether this thread's stop check (below) answers true now.
bool stop_requested();

class StopCheck {
 public:
  explicit StopCheck(std::function<bool()> stopped);
  ~StopCheck();
  StopCheck(const StopCheck&) = delete;
  StopCheck& operator=(const StopCheck&) = delete;

 private:
  std::function<bool()> previous_;
};

class Stream {
 public:
  static StreamResult<Stream> connect(const std::string& host, std::uint16_t port, Deadline deadline);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Runs the TLS handshake on the connection, verifying `server_name`.
  StreamResult<void> start_tls(const TlsConfig& tls, const std::string& server_name, Deadline deadline);
  bool secure() const { return ssl_ != nullptr; }

  // A line without its CRLF (or bare LF); longer than `max` bytes is too_long.
  StreamResult<std::string> read_line(Deadline deadline, std::size_t max);
  // A line of any length up to `limit` bytes, read to its end: its first `keep` bytes are
  // appended to `out` and its last few bytes (up to 32) to `tail`, so a caller that drops a
  // long line still sees how it ends. Yields the line's length without its line break.
  StreamResult<std::size_t> read_line_bounded(std::string& out, std::string& tail, std::size_t keep, std::size_t limit,
                                              Deadline deadline);
  // Appends exactly `n` bytes to `out`, read straight into it.
  StreamResult<void> read_into(std::string& out, std::size_t n, Deadline deadline);
  // Reads and drops `n` bytes.
  StreamResult<void> skip(std::size_t n, Deadline deadline);
  StreamResult<void> write(std::string_view bytes, Deadline deadline);

  // Everything written so far, when recording is on (tests read the command trace).
  void record(std::string* sink) { trace_ = sink; }

 private:
  explicit Stream(int fd) : fd_(fd) {}
  StreamResult<void> fill(Deadline deadline);
  // One read of at most `n` bytes into `into`, waiting up to the deadline; 0 never.
  StreamResult<std::size_t> receive(char* into, std::size_t n, Deadline deadline);
  StreamResult<void> wait(bool for_write, Deadline deadline);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  // What the server sent, with this thread's stop check asked at every piece; the bounds of
  // what a command may read are the IMAP and SMTP readers' own.
  tovira::platform::intake::Intake intake_{tovira::platform::intake::Bounds{}, &stop_requested};
  std::string buffer_;
  std::string* trace_ = nullptr;
};

}  // namespace tovira_app_server::mail
