#include "agent_server/mail/settings.hpp"

#include <arpa/inet.h>

#include <array>

#include "agent_server/mail/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::mail {

namespace text = tovira::platform::text;
using tovira::platform::fail;

namespace {

struct Provider {
  std::array<std::string_view, 3> domains;
  std::string_view imap_host;
  std::string_view smtp_host;
  std::uint16_t smtp_port;
};

// The providers whose own servers an address of theirs defaults to.
constexpr std::array<Provider, 6> kProviders{{
    {{"qq.com", "vip.qq.com", "foxmail.com"}, "imap.qq.com", "smtp.qq.com", 465},
    {{"icloud.com", "me.com", ""}, "imap.mail.me.com", "smtp.mail.me.com", 587},
    {{"outlook.com", "hotmail.com", "live.com"}, "outlook.office365.com", "smtp.office365.com", 587},
    {{"gmail.com", "googlemail.com", ""}, "imap.gmail.com", "smtp.gmail.com", 465},
    {{"yahoo.com", "", ""}, "imap.mail.yahoo.com", "smtp.mail.yahoo.com", 465},
    {{"vip.163.com", "", ""}, "imap.vip.163.com", "smtp.vip.163.com", 465},
}};

const Provider* provider_for(std::string_view domain) {
  for (const auto& p : kProviders)
    for (auto d : p.domains)
      if (!d.empty() && d == domain) return &p;
  return nullptr;
}

bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

// A local part, an at sign and a domain (split at the last at sign); no white space or
// control characters anywhere, and a domain that is a host name or a bracketed address.
bool is_address(std::string_view address) {
  auto at = address.rfind('@');
  if (at == address.npos || at == 0 || at + 1 == address.size()) return false;
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string_view local = address.substr(0, at);
  if (local.find_first_of("<>()[],;:\\\"") != local.npos && !(local.front() == '"' && local.back() == '"'))
    return false;
  std::string_view domain = address.substr(at + 1);
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']')
    return settings::is_ip_address(domain.substr(1, domain.size() - 2));
  return settings::is_dns_name(domain);
}

}  // namespace

std::string Account::domain() const {
  auto at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

namespace settings {

bool is_dns_name(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == s.npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    if (dot == s.npos) break;
    start = dot + 1;
  }
  // An all-numeric name is an address attempt, not a host name.
  auto last = s.substr(s.rfind('.') == s.npos ? 0 : s.rfind('.') + 1);
  return last.find_first_not_of("0123456789") != last.npos;
}

bool is_ip_address(std::string_view s) {
  std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool is_server_name(std::string_view s) { return is_ip_address(s) || is_dns_name(s); }

Result<std::string> host(std::string_view configured, std::string_view default_host) {
  std::string_view h = text::trim(configured);
  if (h.empty()) h = default_host;
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.size() > 253 || !is_server_name(h)) return fail(std::string(texts::kInvalidServer));
  return text::ascii_lower(h);
}

}  // namespace settings

Result<Account> Account::normalize(Account a) {
  a.address = std::string(text::trim(a.address));
  if (a.address.size() > 320 || !is_address(a.address)) return fail(std::string(texts::kInvalidAddress));
  a.name = std::string(text::trim(a.name));
  a.username = std::string(text::trim(a.username));
  if (a.username.empty()) a.username = a.address;
  if (a.name.size() > 256 || a.username.size() > 512 || a.password.size() > 4096 || has_line_break_or_nul(a.name) ||
      has_line_break_or_nul(a.username) || has_line_break_or_nul(a.password))
    return fail(std::string(texts::kInvalidLogin));

  std::string domain = text::ascii_lower(a.domain());
  const Provider* p = provider_for(domain);
  std::string default_imap = p ? std::string(p->imap_host) : "imap." + domain;
  std::string default_smtp = p ? std::string(p->smtp_host) : "smtp." + domain;
  std::uint16_t provider_port = p ? p->smtp_port : 465;

  a.imap_host = TRY(settings::host(a.imap_host, default_imap));
  a.smtp_host = TRY(settings::host(a.smtp_host, default_smtp));
  if (a.imap_port == 0) a.imap_port = 993;
  if (a.smtp_port == 0) a.smtp_port = a.smtp_host == default_smtp ? provider_port : 465;
  if (a.password.empty()) return fail(std::string(texts::kPasswordMissing));
  return a;
}

}  // namespace tovira_app_server::mail
