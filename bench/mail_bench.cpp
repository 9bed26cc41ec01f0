// Mail against Python's imaplib on the same Dovecot in the same run (ratios reported):
// - one page of "email_list" (20 rows, no search text) over a mailbox of 800 messages, on a
//   session logged in once, against imaplib sending the same EXAMINE, UID SEARCH and UID
//   FETCH. Ours also parses every header section and builds the JSON rows; imaplib keeps
//   the raw responses.
// - one "email_read" of a 10 MiB message (one base64 attachment and a short text), each
//   read on a connection of its own, against imaplib connecting, logging in, selecting,
//   fetching the whole message with the same item and marking it seen. Ours also parses
//   the MIME tree and builds the description with its attachment index; ours_fetch_ms is
//   our transport alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent_server/mail/imap.hpp"
#include "agent_server/mail/message.hpp"
#include "bench/helpers/reference_run.hpp"
#include "platform/base64/base64.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"

namespace {

namespace mail = tovira_app_server::mail;
using tovira::testing::DovecotServer;

const std::string kArchive = "归档/2026";

DovecotServer& server() {
  static DovecotServer* s = [] {
    auto* made = new DovecotServer();
    made->deliver_all(kArchive, tovira::testing::seeded_mailbox(800));
    return made;
  }();
  return *s;
}

// The account of the test server's user, over STARTTLS on 127.0.0.1.
mail::Account server_account() {
  mail::Account account;
  account.address = account.username = server().user();
  account.password = server().password();
  account.imap_host = "127.0.0.1";
  account.imap_port = server().starttls_port();
  return account;
}

// The mean of one imaplib page in nanoseconds, over `count` pages.
double imaplib_page_ns(std::int64_t count) {
  const auto& certs = tovira::testing::test_certificates();
  std::string folder = "\"" + mail::encode_folder_name(kArchive) + "\"";
  std::string command =
      "python3 '" + (std::filesystem::path(TOVIRA_SOURCE_DIR) / "bench/helpers/imaplib_list.py").string() +
      "' 127.0.0.1 " + std::to_string(server().starttls_port()) + " '" + server().user() + "' '" + server().password() +
      "' '" + certs.ca_file.string() + "' '" + folder + "' " + std::to_string(count) + " 20";
  return tovira::bench::reference_figure(command);
}

void BM_ListOnePageAgainstImaplib(benchmark::State& state) {
  auto tls = mail::TlsConfig::build({tovira::testing::test_certificates().ca_file});
  if (!tls) {
    state.SkipWithError("no TLS configuration");
    return;
  }
  mail::Account account = server_account();
  auto session = mail::connect_imap(account, **tls, mail::Clock::now() + std::chrono::seconds(30));
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  mail::message::Query query;
  query.folder = kArchive;
  auto once = [&] { return mail::message::list_on(*session, query, mail::Clock::now() + std::chrono::seconds(30)); };
  for (int i = 0; i < 20; ++i) (void)once();
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto page = once();
    if (!page || page->find("\"uid\":781") == std::string::npos) {
      state.SkipWithError("the page is wrong");
      return;
    }
  }
  double ours = tovira::bench::mean_ns_since(started, state);
  double python = imaplib_page_ns(state.iterations());
  state.counters["ours_ms"] = ours / 1e6;
  state.counters["imaplib_ms"] = python / 1e6;
  state.counters["ratio"] = python > 0 ? ours / python : 0;
}
BENCHMARK(BM_ListOnePageAgainstImaplib)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(300);

const std::string kReports = "报告";
constexpr std::size_t kLargeMessage = 10 * 1024 * 1024;

// A message of 10 MiB: a short text part and one attachment of pseudo-random bytes, base64
// in lines of 76, delivered once as UID 1 of its own folder.
std::size_t large_message_size() {
  static std::size_t size = [] {
    std::string header =
        "From: Carol <carol@example.org>\r\nTo: alice@example.test\r\nSubject: scans\r\n"
        "Message-ID: <scan1@example.org>\r\nDate: Mon, 28 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "扫描件见附件\r\n--b\r\nContent-Type: image/tiff\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"scan.tiff\"\r\n\r\n";
    const std::string tail = "--b--\r\n";
    // 78 bytes per line of 57 raw bytes: as many lines as fit in 10 MiB.
    std::size_t lines = (kLargeMessage - header.size() - tail.size()) / 78;
    std::string raw(lines * 57, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& c : raw) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::string encoded = tovira::platform::base64::encode(raw);
    std::string message = header;
    message.reserve(kLargeMessage);
    for (std::size_t at = 0; at < encoded.size(); at += 76) message += encoded.substr(at, 76) + "\r\n";
    message += tail;
    server().deliver(kReports, message);
    return message.size();
  }();
  return size;
}

// The mean of one imaplib read in nanoseconds, over `count` reads.
double imaplib_read_ns(std::int64_t count) {
  const auto& certs = tovira::testing::test_certificates();
  std::string folder = "\"" + mail::encode_folder_name(kReports) + "\"";
  std::string command = "python3 '" +
                        (std::filesystem::path(TOVIRA_SOURCE_DIR) / "bench/helpers/imaplib_read.py").string() +
                        "' 127.0.0.1 " + std::to_string(server().starttls_port()) + " '" + server().user() + "' '" +
                        server().password() + "' '" + certs.ca_file.string() + "' '" + folder + "' 1 " +
                        std::to_string(mail::message::kRawLimit + 1) + " " + std::to_string(count);
  return tovira::bench::reference_figure(command);
}

void BM_ReadTenMiBAgainstImaplib(benchmark::State& state) {
  auto tls = mail::TlsConfig::build({tovira::testing::test_certificates().ca_file});
  if (!tls) {
    state.SkipWithError("no TLS configuration");
    return;
  }
  state.counters["message_bytes"] = static_cast<double>(large_message_size());
  mail::Account account = server_account();
  mail::message::Query query;
  query.folder = kReports;
  query.uid = 1;
  auto once = [&] { return mail::message::read(account, query, *tls, mail::Clock::now() + std::chrono::seconds(60)); };
  for (int i = 0; i < 3; ++i) (void)once();
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto described = once();
    if (!described || described->find("scan.tiff") == std::string::npos) {
      state.SkipWithError(described ? "the description is wrong" : described.error().message.c_str());
      return;
    }
  }
  double ours = tovira::bench::mean_ns_since(started, state);
  // The transport alone (connect, log in, SELECT, FETCH; no parse, no STORE), to tell where
  // the difference lies.
  auto fetch_started = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < state.iterations(); ++i)
    (void)mail::message::load(account, query, true, *tls, mail::Clock::now() + std::chrono::seconds(60));
  double fetch = tovira::bench::mean_ns_since(fetch_started, state);
  double python = imaplib_read_ns(state.iterations());
  state.counters["ours_ms"] = ours / 1e6;
  state.counters["ours_fetch_ms"] = fetch / 1e6;
  state.counters["imaplib_ms"] = python / 1e6;
  state.counters["ratio"] = python > 0 ? ours / python : 0;
}
BENCHMARK(BM_ReadTenMiBAgainstImaplib)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
