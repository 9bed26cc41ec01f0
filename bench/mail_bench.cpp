// Mail: one page of "email_list" (20 rows, no search text) over a real Dovecot mailbox of
// 800 messages, on a session logged in once, against Python's imaplib sending the same
// EXAMINE, UID SEARCH and UID FETCH to the same server in the same run (the ratio is
// reported). Ours also parses every header section and builds the JSON rows; imaplib keeps
// the raw responses.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent_server/mail/imap.hpp"
#include "agent_server/mail/message.hpp"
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

// The mean of one imaplib page in nanoseconds, over `count` pages.
double imaplib_page_ns(std::int64_t count) {
  const auto& certs = tovira::testing::test_certificates();
  std::string folder = "\"" + mail::encode_folder_name(kArchive) + "\"";
  std::string command =
      "python3 '" + (std::filesystem::path(TOVIRA_SOURCE_DIR) / "bench/helpers/imaplib_list.py").string() +
      "' 127.0.0.1 " + std::to_string(server().starttls_port()) + " '" + server().user() + "' '" + server().password() +
      "' '" + certs.ca_file.string() + "' '" + folder + "' " + std::to_string(count) + " 20";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[64] = {};
  bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::atof(line) : 0;
}

void BM_ListOnePageAgainstImaplib(benchmark::State& state) {
  auto tls = mail::TlsConfig::build({tovira::testing::test_certificates().ca_file});
  if (!tls) {
    state.SkipWithError("no TLS configuration");
    return;
  }
  mail::Account account;
  account.address = account.username = server().user();
  account.password = server().password();
  account.imap_host = "127.0.0.1";
  account.imap_port = server().starttls_port();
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
  double ours = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() /
                static_cast<double>(state.iterations());
  double python = imaplib_page_ns(state.iterations());
  state.counters["ours_ms"] = ours / 1e6;
  state.counters["imaplib_ms"] = python / 1e6;
  state.counters["ratio"] = python > 0 ? ours / python : 0;
}
BENCHMARK(BM_ListOnePageAgainstImaplib)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
