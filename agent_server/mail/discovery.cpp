#include "agent_server/mail/discovery.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <sys/select.h>

#include <array>
#include <mutex>

#include "platform/text/text.hpp"

namespace tovira_app_server::mail::discovery {

namespace text = tovira::platform::text;
using Clock = std::chrono::steady_clock;

namespace {

struct Row {
  std::vector<std::string_view> suffixes;
  std::vector<std::string_view> whole_hosts;
  std::string_view server_domain;  // where the provider's own IMAP and SMTP hosts live
  std::string_view imap;
  std::string_view smtp;
  std::uint16_t port;
};

const std::array<Row, 9>& rows() {
  static const std::array<Row, 9> table{{
      {{"qiye.163.com", "qiye163mail.com"}, {}, "qiye.163.com", "imaphz.qiye.163.com", "smtphz.qiye.163.com", 465},
      {{"exmail.qq.com"},
       {"mxbiz1.qq.com", "mxbiz2.qq.com"},
       "exmail.qq.com",
       "imap.exmail.qq.com",
       "smtp.exmail.qq.com",
       465},
      {{"mxhichina.com", "qiye.aliyun.com"},
       {},
       "qiye.aliyun.com",
       "imap.qiye.aliyun.com",
       "smtp.qiye.aliyun.com",
       465},
      {{"feishu.cn"}, {}, "feishu.cn", "imap.feishu.cn", "smtp.feishu.cn", 465},
      {{"larksuite.com"}, {}, "larksuite.com", "imap.larksuite.com", "smtp.larksuite.com", 465},
      {{"google.com", "googlemail.com"}, {}, "gmail.com", "imap.gmail.com", "smtp.gmail.com", 465},
      {{"protection.outlook.com"}, {}, "office365.com", "outlook.office365.com", "smtp.office365.com", 587},
      {{"zoho.com"}, {}, "zoho.com", "imap.zoho.com", "smtp.zoho.com", 465},
      {{"zoho.com.cn"}, {}, "zoho.com.cn", "imap.zoho.com.cn", "smtp.zoho.com.cn", 465},
  }};
  return table;
}

constexpr std::array<std::string_view, 19> kKnownDomains{
    "qq.com",      "vip.qq.com", "foxmail.com", "163.com", "126.com",   "yeah.net",       "vip.163.com",
    "aliyun.com",  "sina.com",   "sohu.com",    "139.com", "gmail.com", "googlemail.com", "outlook.com",
    "hotmail.com", "live.com",   "icloud.com",  "me.com",  "yahoo.com"};

bool under(std::string_view host, std::string_view suffix) {
  return host == suffix ||
         (host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.');
}

std::string clean(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::ascii_lower(host);
}

// Reads a possibly compressed name at `pos` of a DNS message.
std::optional<std::string> read_name(const unsigned char* msg, int len, int& pos) {
  std::string name;
  int p = pos;
  bool jumped = false;
  for (int hops = 0; hops < 64; ++hops) {
    if (p >= len) return std::nullopt;
    int l = msg[p];
    if ((l & 0xc0) == 0xc0) {
      if (p + 1 >= len) return std::nullopt;
      if (!jumped) pos = p + 2;
      p = ((l & 0x3f) << 8) | msg[p + 1];
      jumped = true;
      continue;
    }
    if (l == 0) {
      if (!jumped) pos = p + 1;
      return name + ".";
    }
    if (p + 1 + l > len) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(msg + p + 1), static_cast<std::size_t>(l));
    p += 1 + l;
  }
  return std::nullopt;
}

struct Record {
  int type;
  std::string target;  // CNAME target or MX exchanger, absolute
};

std::vector<Record> answers(const std::string& abuf) {
  std::vector<Record> out;
  auto* msg = reinterpret_cast<const unsigned char*>(abuf.data());
  int len = static_cast<int>(abuf.size());
  if (len < 12) return out;
  int qd = (msg[4] << 8) | msg[5], an = (msg[6] << 8) | msg[7];
  int pos = 12;
  for (int i = 0; i < qd; ++i) {
    if (!read_name(msg, len, pos)) return {};
    pos += 4;
  }
  for (int i = 0; i < an; ++i) {
    if (!read_name(msg, len, pos) || pos + 10 > len) return out;
    int type = (msg[pos] << 8) | msg[pos + 1];
    int rdlen = (msg[pos + 8] << 8) | msg[pos + 9];
    pos += 10;
    if (pos + rdlen > len) return out;
    int rd = pos;
    if (type == ns_t_cname) {
      if (auto n = read_name(msg, len, rd)) out.push_back({type, *n});
    } else if (type == ns_t_mx && rdlen > 2) {
      rd += 2;
      if (auto n = read_name(msg, len, rd)) out.push_back({type, *n});
    }
    pos += rdlen;
  }
  return out;
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One channel per discovery, its queries driven here until they end or the deadline.
class Channel {
 public:
  Channel(const std::optional<std::vector<std::string>>& servers, bool system_config) {
    library_init();
    ares_options opts{};
    opts.timeout = 1500;
    opts.tries = 2;
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (!system_config) {
      opts.flags = ARES_FLAG_NOSEARCH;
      mask |= ARES_OPT_FLAGS;
    }
    ok_ = ares_init_options(&channel_, &opts, mask) == ARES_SUCCESS;
    if (ok_ && servers) {
      std::string csv;
      for (const auto& s : *servers) csv += (csv.empty() ? "" : ",") + s;
      ok_ = ares_set_servers_ports_csv(channel_, csv.c_str()) == ARES_SUCCESS;
    }
  }
  ~Channel() {
    if (channel_) ares_destroy(channel_);
  }
  bool ok() const { return ok_; }

  // The answer records of one query, or nullopt on failure.
  void query(const std::string& name, int type, std::optional<std::vector<Record>>* out) {
    ares_query(
        channel_, name.c_str(), ns_c_in, type,
        [](void* arg, int status, int, unsigned char* abuf, int alen) {
          auto* slot = static_cast<std::optional<std::vector<Record>>*>(arg);
          if (status == ARES_SUCCESS && abuf) *slot = answers(std::string(reinterpret_cast<char*>(abuf), alen));
        },
        out);
  }
  // Runs the queries until all ended or the deadline passed.
  void run(Clock::time_point deadline) {
    while (true) {
      fd_set r, w;
      FD_ZERO(&r);
      FD_ZERO(&w);
      int n = ares_fds(channel_, &r, &w);
      if (n == 0) return;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      timeval max{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      timeval tv{};
      timeval* t = ares_timeout(channel_, &max, &tv);
      ::select(n, &r, &w, nullptr, t);
      ares_process(channel_, &r, &w);
    }
  }

 private:
  ares_channel channel_ = nullptr;
  bool ok_ = false;
};

std::optional<std::string> alias_of(const std::optional<std::vector<Record>>& records, const std::string& name) {
  if (!records) return std::nullopt;
  std::optional<std::string> candidate;
  for (const auto& r : *records) {
    if (r.type != ns_t_cname || r.target == name) continue;
    candidate = clean(r.target);
  }
  return candidate;
}

std::optional<Servers> first_recognised(const std::optional<std::vector<Record>>& records, bool* had_mx) {
  if (!records) return std::nullopt;
  for (const auto& r : *records) {
    if (r.type != ns_t_mx) continue;
    *had_mx = true;
    if (auto s = from_mx(r.target)) return s;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Servers> from_mx(std::string_view host) {
  std::string h = clean(host);
  for (const auto& row : rows()) {
    bool match = false;
    for (auto s : row.suffixes) match |= under(h, s);
    for (auto w : row.whole_hosts) match |= h == w;
    if (match) return Servers{std::string(row.imap), std::string(row.smtp), row.port};
  }
  return std::nullopt;
}

bool known_address_domain(std::string_view domain) {
  for (auto d : kKnownDomains)
    if (d == domain) return true;
  return false;
}

bool trusted_alias_target(std::string_view host) {
  for (const auto& row : rows()) {
    if (under(host, row.server_domain)) return true;
    for (auto s : row.suffixes)
      if (under(host, s)) return true;
  }
  return false;
}

std::optional<Servers> discover(const std::string& domain, const Resolvers& resolvers,
                                std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string absolute = domain + ".";
  if (resolvers.system_available) {
    Channel system(resolvers.system_servers, !resolvers.system_servers);
    if (system.ok()) {
      std::optional<std::vector<Record>> imap, smtp;
      system.query("imap." + absolute, ns_t_cname, &imap);
      system.query("smtp." + absolute, ns_t_cname, &smtp);
      system.run(deadline);
      auto imap_target = alias_of(imap, "imap." + absolute);
      auto smtp_target = alias_of(smtp, "smtp." + absolute);
      // An alias is somebody else's word for where the password goes: only targets under
      // a known provider's domains are taken.
      if (imap_target && smtp_target && trusted_alias_target(*imap_target) && trusted_alias_target(*smtp_target))
        return Servers{*imap_target, *smtp_target, 465};
      std::optional<std::vector<Record>> mx;
      system.query(absolute, ns_t_mx, &mx);
      system.run(deadline);
      bool had_mx = false;
      if (auto found = first_recognised(mx, &had_mx)) return found;
      if (had_mx) return std::nullopt;
    }
  }
  if (Clock::now() >= deadline) return std::nullopt;
  Channel pub(std::vector<std::string>{resolvers.public_server}, false);
  if (!pub.ok()) return std::nullopt;
  std::optional<std::vector<Record>> mx;
  pub.query(absolute, ns_t_mx, &mx);
  pub.run(deadline);
  bool had_mx = false;
  return first_recognised(mx, &had_mx);
}

Result<Account> resolve(Account account, const Resolvers& resolvers) {
  if (text::trim(account.imap_host).empty() && text::trim(account.smtp_host).empty()) {
    std::string domain = text::ascii_lower(account.domain());
    if (!domain.empty() && !known_address_domain(domain) && settings::is_dns_name(domain)) {
      if (auto found = discover(domain, resolvers)) {
        account.imap_host = found->imap_host;
        account.smtp_host = found->smtp_host;
        if (account.smtp_port == 0) account.smtp_port = found->smtp_port;
      }
    }
  }
  return Account::normalize(std::move(account));
}

}  // namespace tovira_app_server::mail::discovery
