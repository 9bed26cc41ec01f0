#include "agent_server/mail/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tovira_app_server::mail {

using tovira::platform::fail;
using tovira::platform::Result;

namespace {

thread_local std::function<bool()> stop_check;

// How long one wait sleeps before it looks at the stop check again.
constexpr int kStopSliceMs = 50;

int remaining_ms(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool wait_fd(int fd, short events, Deadline deadline) {
  while (true) {
    if (stop_check && stop_check()) return false;
    int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    if (stop_check) ms = std::min(ms, kStopSliceMs);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

}  // namespace

StopCheck::StopCheck(std::function<bool()> stopped) : previous_(std::exchange(stop_check, std::move(stopped))) {}

bool stop_requested() { return stop_check && stop_check(); }

StopCheck::~StopCheck() { stop_check = std::move(previous_); }

Result<std::shared_ptr<const TlsConfig>> TlsConfig::build(const Options& options) {
  auto config = std::shared_ptr<TlsConfig>(new TlsConfig());
  config->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!config->ctx_) return fail("TLS context could not be created");
  SSL_CTX_set_min_proto_version(config->ctx_, TLS1_2_VERSION);
  // A message of megabytes arrives in many records: read what the socket holds in one call
  // rather than each record's header and body on their own.
  SSL_CTX_set_read_ahead(config->ctx_, 1);
  SSL_CTX_set_default_read_buffer_len(config->ctx_, 64 * 1024);
  SSL_CTX_set_verify(config->ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(config->ctx_) != 1) return fail("system trust anchors could not be loaded");
  if (options.extra_ca_file &&
      SSL_CTX_load_verify_locations(config->ctx_, options.extra_ca_file->c_str(), nullptr) != 1)
    return fail("test CA could not be loaded");
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::process() {
  static std::once_flag once;
  static Result<std::shared_ptr<const TlsConfig>> built;
  std::call_once(once, [] { built = build({}); });
  return built;
}

TlsConfig::~TlsConfig() {
  if (ctx_) SSL_CTX_free(ctx_);
}

StreamResult<Stream> Stream::connect(const std::string& host, std::uint16_t port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    return std::unexpected(StreamFault::unresolved);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  bool timed_out = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    Stream stream(fd);
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) continue;
    if (rc != 0) {
      if (!wait_fd(fd, POLLOUT, deadline)) {
        timed_out = true;
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    return stream;
  }
  return std::unexpected(timed_out ? StreamFault::timeout : StreamFault::unreachable);
}

Stream::Stream(Stream&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      buffer_(std::move(o.buffer_)),
      trace_(o.trace_) {}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    this->~Stream();
    new (this) Stream(std::move(o));
  }
  return *this;
}

Stream::~Stream() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

StreamResult<void> Stream::wait(bool for_write, Deadline deadline) {
  if (!wait_fd(fd_, for_write ? POLLOUT : POLLIN, deadline)) return std::unexpected(StreamFault::timeout);
  return {};
}

StreamResult<void> Stream::start_tls(const TlsConfig& tls, const std::string& server_name, Deadline deadline) {
  // Bytes the server sent before the handshake would be read as plain text after it.
  if (!buffer_.empty()) return std::unexpected(StreamFault::tls);
  ssl_ = SSL_new(tls.context());
  if (!ssl_) return std::unexpected(StreamFault::tls);
  SSL_set_fd(ssl_, fd_);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  unsigned char addr[16];
  if (inet_pton(AF_INET, server_name.c_str(), addr) == 1 || inet_pton(AF_INET6, server_name.c_str(), addr) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) return std::unexpected(StreamFault::tls);
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0) != 1) return std::unexpected(StreamFault::tls);
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
  }
  while (true) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int err = SSL_get_error(ssl_, rc);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto waited = wait(err == SSL_ERROR_WANT_WRITE, deadline);
      if (!waited) return waited;
      continue;
    }
    return std::unexpected(StreamFault::tls);
  }
  if (SSL_get_verify_result(ssl_) != X509_V_OK) return std::unexpected(StreamFault::tls);
  return {};
}

StreamResult<std::size_t> Stream::receive(char* into, std::size_t n, Deadline deadline) {
  // Every piece read is counted, and the stop check is asked between pieces: a server that
  // sends faster than it is read, so that no read ever waits, still lets go at an interrupt.
  auto counted = [this](std::size_t got) -> StreamResult<std::size_t> {
    if (intake_.take(got) != tovira::platform::intake::Verdict::more) return std::unexpected(StreamFault::timeout);
    return got;
  };
  while (true) {
    if (ssl_) {
      int got = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (got > 0) return counted(static_cast<std::size_t>(got));
      int err = SSL_get_error(ssl_, got);
      ERR_clear_error();
      if (err == SSL_ERROR_ZERO_RETURN) return std::unexpected(StreamFault::closed);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto waited = wait(err == SSL_ERROR_WANT_WRITE, deadline);
        if (!waited) return std::unexpected(waited.error());
        continue;
      }
      // A peer that drops the connection without close_notify is closed, not broken.
      return std::unexpected(err == SSL_ERROR_SYSCALL ? StreamFault::closed : StreamFault::io);
    }
    ssize_t got = ::recv(fd_, into, n, 0);
    if (got > 0) return counted(static_cast<std::size_t>(got));
    if (got == 0) return std::unexpected(StreamFault::closed);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto waited = wait(false, deadline);
      if (!waited) return std::unexpected(waited.error());
      continue;
    }
    return std::unexpected(errno == ECONNRESET ? StreamFault::closed : StreamFault::io);
  }
}

StreamResult<void> Stream::fill(Deadline deadline) {
  char chunk[16384];
  auto got = receive(chunk, sizeof chunk, deadline);
  if (!got) return std::unexpected(got.error());
  buffer_.append(chunk, *got);
  return {};
}

StreamResult<std::string> Stream::read_line(Deadline deadline, std::size_t max) {
  std::size_t scanned = 0;
  while (true) {
    auto lf = buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::size_t end = lf > 0 && buffer_[lf - 1] == '\r' ? lf - 1 : lf;
      if (end > max) return std::unexpected(StreamFault::too_long);
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, lf + 1);
      return line;
    }
    if (buffer_.size() > max + 1) return std::unexpected(StreamFault::too_long);
    scanned = buffer_.size();
    auto filled = fill(deadline);
    if (!filled) return std::unexpected(filled.error());
  }
}

StreamResult<std::size_t> Stream::read_line_bounded(std::string& out, std::string& tail, std::size_t keep,
                                                    std::size_t limit, Deadline deadline) {
  constexpr std::size_t kTail = 32;
  std::size_t length = 0;  // bytes of the line consumed so far
  std::size_t kept = 0;
  std::string carry;  // the last bytes consumed, for `tail`
  auto consume = [&](std::string_view piece) {
    std::size_t take = std::min(piece.size(), keep - kept);
    out.append(piece.substr(0, take));
    kept += take;
    length += piece.size();
    if (piece.size() >= kTail) {
      carry.assign(piece.substr(piece.size() - kTail));
    } else {
      carry.append(piece);
      if (carry.size() > kTail) carry.erase(0, carry.size() - kTail);
    }
  };
  while (true) {
    auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      consume(std::string_view(buffer_).substr(0, lf));
      buffer_.erase(0, lf + 1);
      if (!carry.empty() && carry.back() == '\r') {
        carry.pop_back();
        --length;
        if (kept > length) {
          out.pop_back();
          --kept;
        }
      }
      if (length > limit) return std::unexpected(StreamFault::too_long);
      tail += carry;
      return length;
    }
    // A trailing CR stays behind: it may end the line once the LF arrives.
    std::size_t usable = buffer_.size() - (!buffer_.empty() && buffer_.back() == '\r' ? 1 : 0);
    consume(std::string_view(buffer_).substr(0, usable));
    buffer_.erase(0, usable);
    if (length > limit) return std::unexpected(StreamFault::too_long);
    auto filled = fill(deadline);
    if (!filled) return std::unexpected(filled.error());
  }
}

StreamResult<void> Stream::read_into(std::string& out, std::size_t n, Deadline deadline) {
  std::size_t from_buffer = std::min(n, buffer_.size());
  out.append(buffer_, 0, from_buffer);
  buffer_.erase(0, from_buffer);
  std::size_t start = out.size();
  std::size_t left = n - from_buffer;
  if (left == 0) return {};
  // Read straight into the string's own storage, which is neither zeroed first nor copied.
  // The size is kept here: the library may hand the operation its larger new capacity.
  StreamResult<void> outcome;
  const std::size_t want = start + left;
  out.resize_and_overwrite(want, [&](char* data, std::size_t) {
    std::size_t at = start;
    while (at < want) {
      auto got = receive(data + at, want - at, deadline);
      if (!got) {
        outcome = std::unexpected(got.error());
        return at;
      }
      at += *got;
    }
    return at;
  });
  return outcome;
}

StreamResult<void> Stream::skip(std::size_t n, Deadline deadline) {
  std::size_t from_buffer = std::min(n, buffer_.size());
  buffer_.erase(0, from_buffer);
  n -= from_buffer;
  char chunk[16384];
  while (n > 0) {
    auto got = receive(chunk, std::min(n, sizeof chunk), deadline);
    if (!got) return std::unexpected(got.error());
    n -= *got;
  }
  return {};
}

StreamResult<void> Stream::write(std::string_view bytes, Deadline deadline) {
  if (trace_) trace_->append(bytes);
  while (!bytes.empty()) {
    if (ssl_) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto waited = wait(err == SSL_ERROR_WANT_WRITE, deadline);
        if (!waited) return waited;
        continue;
      }
      return std::unexpected(StreamFault::io);
    }
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto waited = wait(true, deadline);
      if (!waited) return waited;
      continue;
    }
    return std::unexpected(StreamFault::io);
  }
  return {};
}

}  // namespace tovira_app_server::mail
