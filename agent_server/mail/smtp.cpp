#include "agent_server/mail/smtp.hpp"

#include <future>
#include <nlohmann/json.hpp>

#include "agent_server/mail/imap.hpp"
#include "agent_server/mail/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::mail {

namespace text = tovira::platform::text;
using tovira::platform::fail;

namespace {

constexpr std::size_t kMaxReplyLine = 4096;
constexpr std::size_t kMaxReplyLines = 200;
constexpr std::string_view kEhlo = "EHLO [127.0.0.1]\r\n";

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after the code and separator
};

StreamResult<Reply> read_reply(Stream& stream, Deadline deadline) {
  Reply reply;
  while (true) {
    auto line = stream.read_line(deadline, kMaxReplyLine);
    if (!line) return std::unexpected(line.error());
    if (line->size() < 3 || reply.lines.size() >= kMaxReplyLines) return std::unexpected(StreamFault::io);
    int code = 0;
    for (int k = 0; k < 3; ++k) {
      char c = (*line)[k];
      if (c < '0' || c > '9') return std::unexpected(StreamFault::io);
      code = code * 10 + (c - '0');
    }
    if (reply.code != 0 && code != reply.code) return std::unexpected(StreamFault::io);
    reply.code = code;
    reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
    if (line->size() == 3 || (*line)[3] == ' ') return reply;
    if ((*line)[3] != '-') return std::unexpected(StreamFault::io);
  }
}

// Why a session could not be opened. The send tells a refusal from an unknown outcome, and
// the account test a certificate problem from a wrong password.
enum class Refused {
  reply,    // the server answered a step with a 4xx or 5xx reply
  tls,      // the TLS handshake or the certificate check failed
  timeout,  // the server did not answer within the time limit
  other,    // no connection, a lost or unreadable reply, nothing the client can use
};

Refused refused_by(StreamFault fault) { return fault == StreamFault::timeout ? Refused::timeout : Refused::other; }

class SmtpSession {
 public:
  SmtpSession(Stream stream, Deadline deadline) : stream_(std::move(stream)), deadline_(deadline) {}

  std::expected<Reply, Refused> exchange(std::string_view line) {
    if (auto written = stream_.write(line, deadline_); !written) return std::unexpected(refused_by(written.error()));
    auto reply = read_reply(stream_, deadline_);
    if (!reply) return std::unexpected(refused_by(reply.error()));
    return *reply;
  }
  std::expected<Reply, Refused> expect(std::string_view line, int code) {
    auto reply = TRY(exchange(line));
    if (reply.code != code) return std::unexpected(negative(reply.code) ? Refused::reply : Refused::other);
    return reply;
  }
  static bool negative(int code) { return code >= 400 && code <= 599; }
  Stream& stream() { return stream_; }
  Deadline deadline() const { return deadline_; }

 private:
  Stream stream_;
  Deadline deadline_;
};

std::vector<std::string> ehlo_keywords(const Reply& reply) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < reply.lines.size(); ++i) out.push_back(reply.lines[i]);
  return out;
}

bool offers(const std::vector<std::string>& keywords, std::string_view name) {
  for (const auto& k : keywords) {
    auto word = std::string_view(k).substr(0, k.find(' '));
    if (text::ascii_iequal(word, name)) return true;
  }
  return false;
}

std::vector<std::string> auth_mechanisms(const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  for (const auto& k : keywords) {
    auto words = text::split_whitespace(k);
    if (words.empty() || !text::ascii_iequal(words[0], "AUTH")) continue;
    for (std::size_t i = 1; i < words.size(); ++i) out.push_back(text::ascii_lower(words[i]));
  }
  return out;
}

bool valid_path_address(std::string_view address) {
  if (address.empty() || address.size() > 320) return false;
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>') return false;
  return address.find('@') != address.npos;
}

}  // namespace

Result<SmtpTransport> smtp(const Account& account, std::shared_ptr<const TlsConfig> tls) {
  if (!settings::is_server_name(account.smtp_host)) return fail(std::string(texts::kSmtpTlsConfig));
  return SmtpTransport(account, std::move(tls));
}

Result<SmtpTransport> smtp(const Account& account) {
  auto tls = TlsConfig::process();
  if (!tls) return fail(std::string(texts::kSmtpTlsConfig));
  return smtp(account, *tls);
}

namespace {

// Connected, greeted, secured and authenticated, or why not.
std::expected<SmtpSession, Refused> open_session(const std::string& host, std::uint16_t port,
                                                 const std::string& username, const std::string& password,
                                                 const TlsConfig& tls, Deadline deadline) {
  auto stream = Stream::connect(host, port, deadline);
  if (!stream) return std::unexpected(refused_by(stream.error()));
  SmtpSession session(std::move(*stream), deadline);
  // A handshake that ran out of time is a time-out; any other failure of it is the TLS's.
  auto secured = [&]() -> std::expected<void, Refused> {
    auto started = session.stream().start_tls(tls, host, deadline);
    if (!started) return std::unexpected(started.error() == StreamFault::timeout ? Refused::timeout : Refused::tls);
    return {};
  };
  if (port == 465) TRY(secured());
  auto greeting = read_reply(session.stream(), deadline);
  if (!greeting) return std::unexpected(refused_by(greeting.error()));
  if (greeting->code != 220)
    return std::unexpected(SmtpSession::negative(greeting->code) ? Refused::reply : Refused::other);
  auto ehlo = TRY(session.expect(kEhlo, 250));
  auto keywords = ehlo_keywords(ehlo);
  if (port != 465) {
    // Never a plain-text session: a server without STARTTLS is refused.
    if (!offers(keywords, "STARTTLS")) return std::unexpected(Refused::other);
    TRY(session.expect("STARTTLS\r\n", 220));
    TRY(secured());
    ehlo = TRY(session.expect(kEhlo, 250));
    keywords = ehlo_keywords(ehlo);
  }
  auto mechanisms = auth_mechanisms(keywords);
  auto listed = [&](std::string_view m) {
    return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end();
  };
  if (username.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
      password.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return std::unexpected(Refused::other);
  namespace b64 = tovira::platform::base64;
  if (listed("plain")) {
    std::string token = std::string(1, '\0') + username + std::string(1, '\0') + password;
    TRY(session.expect("AUTH PLAIN " + b64::encode(token) + "\r\n", 235));
  } else if (listed("login")) {
    TRY(session.expect("AUTH LOGIN\r\n", 334));
    TRY(session.expect(b64::encode(username) + "\r\n", 334));
    TRY(session.expect(b64::encode(password) + "\r\n", 235));
  } else {
    return std::unexpected(Refused::other);
  }
  return session;
}

}  // namespace

Result<void> SmtpTransport::test_connection() const {
  auto deadline = Clock::now() + time_limit;
  auto session = open_session(host_, port_, username_, password_, *tls_, deadline);
  // A certificate the client cannot trust is no matter of the password.
  if (!session && session.error() == Refused::tls) return fail(std::string(texts::kSmtpTlsFailed));
  if (!session) return fail(std::string(texts::kSmtpFailed));
  if (!session->expect("NOOP\r\n", 250)) return fail(std::string(texts::kSmtpFailed));
  if (!session->expect("QUIT\r\n", 221)) return fail(std::string(texts::kSmtpFailed));
  return {};
}

Result<void> SmtpTransport::send(const std::string& from, const std::vector<std::string>& recipients,
                                 std::string_view message) const {
  if (!deliver(from, recipients, message)) return fail(std::string(texts::kSmtpFailed));
  return {};
}

std::expected<void, SendFault> SmtpTransport::deliver(const std::string& from,
                                                      const std::vector<std::string>& recipients,
                                                      std::string_view message) const {
  // Nothing has gone out yet: a bad envelope is a refusal, never an unknown outcome.
  if (!valid_path_address(from) || recipients.empty()) return std::unexpected(SendFault::rejected);
  for (const auto& r : recipients)
    if (!valid_path_address(r)) return std::unexpected(SendFault::rejected);
  auto deadline = Clock::now() + time_limit;
  // Until the message's own bytes go out, the server holds nothing it could deliver: a step
  // answered with a negative reply was refused, any other failure left the message unsent.
  auto unsent = [](Refused why) {
    switch (why) {
      case Refused::reply: return SendFault::rejected;
      case Refused::tls: return SendFault::unsent_tls;
      case Refused::timeout: return SendFault::unsent_timeout;
      case Refused::other: break;
    }
    return SendFault::unsent;
  };
  auto session = TRY_MAP(open_session(host_, port_, username_, password_, *tls_, deadline), unsent);
  auto step = [&](std::string_view line, std::initializer_list<int> wanted,
                  bool sending) -> std::expected<void, SendFault> {
    auto reply = session.exchange(line);
    if (!reply) return std::unexpected(sending ? SendFault::uncertain : unsent(reply.error()));
    for (int code : wanted)
      if (reply->code == code) return {};
    if (SmtpSession::negative(reply->code)) return std::unexpected(SendFault::rejected);
    return std::unexpected(sending ? SendFault::uncertain : SendFault::unsent);
  };
  TRY(step("MAIL FROM:<" + from + ">\r\n", {250}, false));
  for (const auto& r : recipients) TRY(step("RCPT TO:<" + r + ">\r\n", {250, 251}, false));
  TRY(step("DATA\r\n", {354}, false));
  // Dot-stuffing: a line that starts with a dot gets a second one.
  std::string body;
  body.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') body.push_back('.');
    body.push_back(c);
    line_start = c == '\n';
  }
  if (!body.ends_with("\r\n")) body += "\r\n";
  body += ".\r\n";
  // From here on the server may have taken the message, whatever it answers or fails to.
  TRY(step(body, {250}, true));
  tovira::platform::discard(session.exchange("QUIT\r\n"));  // the message is accepted; a lost QUIT changes nothing
  return {};
}

std::string_view send_fault_text(SendFault fault) {
  switch (fault) {
    case SendFault::rejected: return texts::kSendRejected;
    case SendFault::unsent: return texts::kNotSent;
    case SendFault::unsent_tls: return texts::kNotSentTls;
    case SendFault::unsent_timeout: return texts::kNotSentTimeout;
    case SendFault::uncertain: break;
  }
  return texts::kSendUncertain;
}

std::string test(const Account& account, const std::shared_ptr<const TlsConfig>& tls, std::chrono::milliseconds limit) {
  auto started = Clock::now();
  auto deadline = started + limit;
  // Each side is bounded by the deadline inside every read and write, so both end by it.
  auto imap_side = std::async(std::launch::async, [&]() -> Result<void> {
    auto session = TRY(connect_imap(account, *tls, deadline));
    auto inbox = imap_string("INBOX");
    auto opened = session.command("EXAMINE", {*inbox}, {}, deadline);
    if (!opened || opened->status != "OK") return fail(std::string(texts::kInboxOpenFailed));
    return {};
  });
  auto smtp_side = std::async(std::launch::async, [&]() -> Result<void> {
    auto transport = TRY(smtp(account, tls));
    transport.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return transport.test_connection();
  });
  auto verdict = [&](Result<void> outcome) {
    nlohmann::ordered_json v;
    v["ok"] = outcome.has_value();
    if (!outcome) v["error"] = Clock::now() >= deadline ? std::string(texts::kTimedOut) : outcome.error().message;
    return v;
  };
  nlohmann::ordered_json out;
  out["imap"] = verdict(imap_side.get());
  out["smtp"] = verdict(smtp_side.get());
  return out.dump();
}

std::string test(const Account& account) {
  auto tls = TlsConfig::process();
  if (!tls) {
    nlohmann::ordered_json failed{{"ok", false}, {"error", std::string(texts::kImapTlsFailed)}};
    nlohmann::ordered_json out{{"imap", failed},
                               {"smtp", {{"ok", false}, {"error", std::string(texts::kSmtpTlsConfig)}}}};
    return out.dump();
  }
  return test(account, *tls);
}

}  // namespace tovira_app_server::mail
