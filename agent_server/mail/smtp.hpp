// The SMTP half of the mail transport, our own small client: implicit TLS on 465 and
// required STARTTLS on every other port (never a plain session), AUTH PLAIN before LOGIN,
// EHLO with the loopback address literal. And the account test, IMAP and SMTP side by side.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/mail/settings.hpp"
#include "agent_server/mail/stream.hpp"

namespace tovira_app_server::mail {

inline constexpr std::chrono::seconds kSmtpTimeLimit{45};
inline constexpr std::chrono::seconds kTestTimeLimit{45};

// Why a message was not sent. Before its bytes begin to go out nothing can have been
// delivered: the server answered a step with a 4xx or 5xx reply (rejected), or the session
// broke, its TLS failed or its time ran out (unsent…). Once they began, a lost or unreadable
// reply leaves the outcome unknown: it may have been delivered after all (uncertain).
enum class SendFault { rejected, unsent, unsent_tls, unsent_timeout, uncertain };

// What the user is told of a message that was not sent, or may have been.
std::string_view send_fault_text(SendFault fault);

// A configured transport: no connection until it is used, one connection per use.
class SmtpTransport {
 public:
  SmtpTransport(const Account& account, std::shared_ptr<const TlsConfig> tls)
      : host_(account.smtp_host),
        port_(account.smtp_port),
        username_(account.username),
        password_(account.password),
        tls_(std::move(tls)) {}

  // Connect, EHLO, STARTTLS where the port needs it, AUTH, NOOP answered 250, QUIT.
  Result<void> test_connection() const;
  // Sends `message` (RFC 5322 bytes, CRLF line ends) from `from` to every recipient; any
  // refused recipient ends the transaction before DATA, so nothing is sent half.
  Result<void> send(const std::string& from, const std::vector<std::string>& recipients,
                    std::string_view message) const;
  // The same, telling a refusal from an unknown outcome.
  std::expected<void, SendFault> deliver(const std::string& from, const std::vector<std::string>& recipients,
                                         std::string_view message) const;

  std::chrono::milliseconds time_limit{kSmtpTimeLimit};

 private:
  std::string host_;
  std::uint16_t port_;
  std::string username_;
  std::string password_;
  std::shared_ptr<const TlsConfig> tls_;
};

Result<SmtpTransport> smtp(const Account& account, std::shared_ptr<const TlsConfig> tls);
Result<SmtpTransport> smtp(const Account& account);

// The account test: {"imap":{"ok":…[,"error":…]},"smtp":{…}} as JSON text. Both sides run
// at once, each within `limit`.
std::string test(const Account& account, const std::shared_ptr<const TlsConfig>& tls,
                 std::chrono::milliseconds limit = kTestTimeLimit);
std::string test(const Account& account);

}  // namespace tovira_app_server::mail
