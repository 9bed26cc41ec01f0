#include "agent_server/mail/discovery.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "agent_server/mail/desktop.hpp"
#include "agent_server/mail/mailbox.hpp"
#include "agent_server/mail/texts.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/support/temp_home.hpp"

namespace tovira_app_server::mail::discovery {
namespace {

// A DNS answerer on a loopback UDP port, from RFC 1035: each question gets the records set
// for its (name, type), in the order given, or an empty answer.
class LoopbackDns {
 public:
  struct Answer {
    int type;            // 5 CNAME, 15 MX
    std::string target;  // absolute name
  };
  LoopbackDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackDns() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  void set(const std::string& name, int type, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    records_[{name, type}] = std::move(answers);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int questions() const { return questions_; }

 private:
  static void put_name(std::string& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
      auto dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<char>(dot - start));
      out += name.substr(start, dot - start);
      start = dot + 1;
    }
    out.push_back('\0');
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      ++questions_;
      std::size_t pos = 12;
      std::string name;
      while (pos < static_cast<std::size_t>(n) && buf[pos] != 0) {
        int l = buf[pos];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + pos + 1), static_cast<std::size_t>(l));
        pos += 1 + static_cast<std::size_t>(l);
      }
      name += '.';
      std::size_t qend = pos + 5;
      int type = (buf[pos + 1] << 8) | buf[pos + 2];
      std::vector<Answer> found;
      {
        std::lock_guard lock(mutex_);
        auto it = records_.find({name, type});
        if (it != records_.end()) found = it->second;
      }
      std::string out(reinterpret_cast<char*>(buf), qend);
      out[2] = static_cast<char>(0x81);  // response, recursion desired
      out[3] = static_cast<char>(0x80);  // recursion available, no error
      out[6] = 0;
      out[7] = static_cast<char>(found.size());
      out[8] = out[9] = out[10] = out[11] = 0;
      for (const auto& a : found) {
        out += "\xc0\x0c";  // the question's name
        out.push_back(0);
        out.push_back(static_cast<char>(a.type));
        out += std::string("\x00\x01\x00\x00\x00\x3c", 6);
        std::string rdata;
        if (a.type == 15) rdata += std::string("\x00\x0a", 2);
        put_name(rdata, a.target);
        out.push_back(static_cast<char>(rdata.size() >> 8));
        out.push_back(static_cast<char>(rdata.size() & 0xff));
        out += rdata;
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::vector<Answer>> records_;
};

Resolvers both(const LoopbackDns& system, const LoopbackDns& pub) {
  Resolvers r;
  r.system_servers = std::vector<std::string>{system.server()};
  r.public_server = pub.server();
  return r;
}

TEST(MailDiscovery, AliasesOfAKnownProviderWinOverExchangers) {
  LoopbackDns system, pub;
  system.set("imap.corp.example.", 5, {{5, "IMAP.Exmail.QQ.com."}});
  system.set("smtp.corp.example.", 5, {{5, "smtp.exmail.qq.com."}});
  system.set("corp.example.", 15, {{15, "aspmx.l.google.com."}});
  EXPECT_EQ(discover("corp.example", both(system, pub)), (Servers{"imap.exmail.qq.com", "smtp.exmail.qq.com", 465}));
}

TEST(MailDiscovery, AliasesOutsideKnownProvidersAreNotTrusted) {
  LoopbackDns system, pub;
  system.set("imap.corp.example.", 5, {{5, "mail.attacker.example."}});
  system.set("smtp.corp.example.", 5, {{5, "mail.attacker.example."}});
  EXPECT_EQ(discover("corp.example", both(system, pub)), std::nullopt);
  // The account then keeps the fallback names of its own domain.
  Account a;
  a.address = "me@corp.example";
  a.password = "pw";
  auto resolved = resolve(a, both(system, pub));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->imap_host, "imap.corp.example");
}

TEST(MailDiscovery, ExchangersInAnswerOrderAndThePublicResolverOnlyWithoutAny) {
  LoopbackDns system, pub;
  system.set("a.example.", 15, {{15, "mx.unknown.example."}, {15, "corp-example.mail.protection.outlook.com."}});
  EXPECT_EQ(discover("a.example", both(system, pub)), (Servers{"outlook.office365.com", "smtp.office365.com", 587}));

  system.set("b.example.", 15, {{15, "mx.unknown.example."}});
  pub.set("b.example.", 15, {{15, "mx.zoho.com."}});
  EXPECT_EQ(discover("b.example", both(system, pub)), std::nullopt);
  EXPECT_EQ(pub.questions(), 0) << "an unknown exchanger is final";

  pub.set("c.example.", 15, {{15, "mx.zoho.com.cn."}});
  EXPECT_EQ(discover("c.example", both(system, pub)), (Servers{"imap.zoho.com.cn", "smtp.zoho.com.cn", 465}));
}

TEST(MailDiscovery, ResolveKeepsConfiguredServersAndSkipsKnownDomains) {
  LoopbackDns system, pub;
  system.set("d.example.", 15, {{15, "mx1.feishu.cn."}});
  Account a;
  a.address = "me@d.example";
  a.password = "pw";
  a.smtp_port = 465;
  auto found = resolve(a, both(system, pub));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->imap_host, "imap.feishu.cn");
  EXPECT_EQ(found->smtp_port, 465);

  a.imap_host = "imap.mine.example";
  int before = system.questions();
  auto configured = resolve(a, both(system, pub));
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->smtp_host, "smtp.d.example");
  EXPECT_EQ(system.questions(), before);

  Account gmail;
  gmail.address = "me@gmail.com";
  gmail.password = "pw";
  ASSERT_TRUE(resolve(gmail, both(system, pub)));
  EXPECT_EQ(system.questions(), before) << "no query for a known address domain";
}

TEST(MailDiscovery, ExchangerSuffixesMatchWholeLabels) {
  EXPECT_TRUE(from_mx("zoho.com"));
  EXPECT_FALSE(from_mx("notzoho.com"));
  EXPECT_EQ(from_mx("MX.ZOHO.COM.CN.")->imap_host, "imap.zoho.com.cn");
  EXPECT_TRUE(from_mx("mxbiz1.qq.com"));
  EXPECT_FALSE(from_mx("x.mxbiz1.qq.com"));
}

TEST(MailDiscovery, SilentServersEndWithinTheLimit) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // bound, never answers
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Resolvers r;
  r.system_servers = std::vector<std::string>{"127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  r.public_server = r.system_servers->front();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(discover("slow.example", r, std::chrono::milliseconds(800)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ::close(fd);
}

// The conversation mailbox of the desktop plugin: the account as stored keeps its unset
// servers, and resolving it for a call discovers them.
TEST(MailDiscovery, TheConversationMailboxResolvesUnsetServers) {
  using Json = tovira::platform::json::Json;
  tovira::testing::TempHome home;
  auto db = home.path() / "tovira.db";
  desktop::Desktop plugin(db);
  Json changes = {{"address", "bob@corp.example"}, {"password", "pw"}};
  auto saved = plugin.request_checked(tovira_app_server::mail::desktop::Desktop::Operation::SaveEmail,
                                      {{"uuid", desktop::kPluginUuid}, {"changes", changes}}, std::nullopt, false);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(Mailbox::desktop(db).has_value());  // switched off
  auto on = plugin.request_checked(tovira_app_server::mail::desktop::Desktop::Operation::Toggle,
                                   {{"uuid", desktop::kPluginUuid}, {"enabled", true}}, std::nullopt, false);
  ASSERT_TRUE(on) << on.error().message;
  auto mailbox = Mailbox::desktop(db);
  ASSERT_TRUE(mailbox);
  LoopbackDns system, pub;
  system.set("imap.corp.example.", 5, {{5, "imap.exmail.qq.com."}});
  system.set("smtp.corp.example.", 5, {{5, "smtp.exmail.qq.com."}});
  mailbox->resolvers = both(system, pub);
  auto stored = mailbox->account();
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->imap_host, "");
  auto resolved = mailbox->resolve(*stored);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->imap_host, "imap.exmail.qq.com");
  EXPECT_EQ(resolved->smtp_host, "smtp.exmail.qq.com");
  EXPECT_EQ(resolved->smtp_port, 465);
  EXPECT_EQ(resolved->imap_port, 993);

  // A conversation stays with its account: a switched-off plugin or a new address ends it.
  ASSERT_TRUE(plugin.request_checked(tovira_app_server::mail::desktop::Desktop::Operation::Toggle,
                                     {{"uuid", desktop::kPluginUuid}, {"enabled", false}}, std::nullopt, false));
  EXPECT_EQ(mailbox->account().error().message, texts::kPluginSwitchedOff);
  ASSERT_TRUE(plugin.request_checked(tovira_app_server::mail::desktop::Desktop::Operation::SaveEmail,
                                     {{"uuid", desktop::kPluginUuid}, {"changes", {{"address", "carol@corp.example"}}}},
                                     std::nullopt, false));
  ASSERT_TRUE(plugin.request_checked(tovira_app_server::mail::desktop::Desktop::Operation::Toggle,
                                     {{"uuid", desktop::kPluginUuid}, {"enabled", true}}, std::nullopt, false));
  EXPECT_EQ(mailbox->account().error().message, texts::kMailboxChanged);
}

// Servers that DNS named are shown to the user before any password goes to them.
TEST(MailDiscovery, TheAccountTestShowsDiscoveredServersWithoutLoggingIn) {
  LoopbackDns system, pub;
  system.set("imap.corp.example.", 5, {{5, "imap.exmail.qq.com."}});
  system.set("smtp.corp.example.", 5, {{5, "smtp.exmail.qq.com."}});
  desktop::Saved saved;
  saved.fields = {{"address", "bob@corp.example"}, {"password", "pw"}};
  auto report = desktop::probe(saved, nullptr, both(system, pub));
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->dump(),
            R"({"ok":false,"discovered":true,"imapHost":"imap.exmail.qq.com","imapPort":993,)"
            R"("smtpHost":"smtp.exmail.qq.com","smtpPort":465,"error":"已自动发现邮件服务器：收信 )"
            R"(imap.exmail.qq.com:993 · 发信 smtp.exmail.qq.com:465。请核对并保存为账号设置后再测试连接",)"
            R"("errorKey":"已自动发现邮件服务器：收信 {} · 发信 {}。请核对并保存为账号设置后再测试连接",)"
            R"("errorArgs":["imap.exmail.qq.com:993","smtp.exmail.qq.com:465"]})");
  // Servers saved as the account's own are no discovery: nothing is asked of DNS and the
  // test goes to them (here a closed loopback port).
  std::string closed = std::to_string(tovira::testing::free_loopback_port());
  saved.fields["imap_host"] = "127.0.0.1";
  saved.fields["smtp_host"] = "127.0.0.1";
  saved.fields["imap_port"] = closed;
  saved.fields["smtp_port"] = closed;
  int asked = system.questions();
  auto tested = desktop::probe(saved, nullptr, both(system, pub));
  ASSERT_TRUE(tested);
  EXPECT_FALSE(tested->contains("discovered"));
  EXPECT_EQ((*tested)["imapHost"], "127.0.0.1");
  EXPECT_EQ(system.questions(), asked);
}

}  // namespace
}  // namespace tovira_app_server::mail::discovery
