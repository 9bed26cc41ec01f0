// Mail against Python's imaplib on the same Dovecot in the same run. Each figure is the
// median of interleaved rounds (ours, then imaplib, again and again), with the range of the
// rounds' ratios:
// - "list": one page of "email_list" (20 rows, no search text) over a mailbox of 800
//   messages, on a session logged in once, against imaplib sending the same EXAMINE, UID
//   SEARCH and UID FETCH. Ours also parses every header section and builds the JSON rows;
//   imaplib keeps the raw responses.
// - "search": "email_list" with a search text that no message matches, so the newest 500
//   are fetched in 10 batches of 50, against imaplib sending the same commands.
// - "read": one "email_read" of a 10 MiB message (one base64 attachment and a short text),
//   each read on a connection of its own, against imaplib connecting, logging in, selecting,
//   fetching the whole message with the same item and marking it seen. Ours also parses the
//   MIME tree and builds the description with its attachment index.
// The Dovecot the bench starts is stopped before it ends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
const std::string kReports = "报告";
constexpr std::size_t kLargeMessage = 10 * 1024 * 1024;
constexpr int kRounds = 7;

std::unique_ptr<DovecotServer> g_server;

// A message of 10 MiB: a short text part and one attachment of pseudo-random bytes, base64
// in lines of 76.
std::string large_message() {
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
  return message + tail;
}

DovecotServer& server() {
  if (!g_server) {
    g_server = std::make_unique<DovecotServer>();
    g_server->deliver_all(kArchive, tovira::testing::seeded_mailbox(800));
    g_server->deliver(kReports, large_message());
  }
  return *g_server;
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

std::string helper(const std::string& name) {
  return "python3 '" + (std::filesystem::path(TOVIRA_SOURCE_DIR) / "bench/helpers" / name).string() + "' 127.0.0.1 " +
         std::to_string(server().starttls_port()) + " '" + server().user() + "' '" + server().password() + "' '" +
         tovira::testing::test_certificates().ca_file.string() + "' ";
}

std::string quoted_folder(const std::string& folder) { return "'\"" + mail::encode_folder_name(folder) + "\"'"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Rounds of `n` calls of ours, each followed by the reference's mean over `n` of its own;
// the counters give the medians and the ratios' median and range.
void interleaved(benchmark::State& state, int n, const std::function<bool()>& ours,
                 const std::function<std::string(int)>& reference) {
  for (int i = 0; i < 3; ++i)
    if (!ours()) {
      state.SkipWithError("our call failed");
      return;
    }
  std::vector<double> mine, theirs, ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto started = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i)
        if (!ours()) {
          state.SkipWithError("our call failed");
          return;
        }
      double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() / n;
      double python = tovira::bench::reference_figure(reference(n));
      if (python <= 0) {
        state.SkipWithError("imaplib did not run");
        return;
      }
      mine.push_back(ns / 1e6);
      theirs.push_back(python / 1e6);
      ratios.push_back(ns / python);
    }
  }
  state.counters["ours_ms"] = median(mine);
  state.counters["imaplib_ms"] = median(theirs);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

void listing(benchmark::State& state, const std::string& text, int batches, const std::string& expect) {
  auto tls = mail::TlsConfig::build({tovira::testing::test_certificates().ca_file});
  if (!tls) {
    state.SkipWithError("no TLS configuration");
    return;
  }
  auto session = mail::connect_imap(server_account(), **tls, mail::Clock::now() + std::chrono::seconds(30));
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  mail::message::Query query;
  query.folder = kArchive;
  query.query = text;
  auto once = [&] {
    auto page = mail::message::list_on(*session, query, mail::Clock::now() + std::chrono::seconds(30));
    return page && page->find(expect) != std::string::npos;
  };
  interleaved(state, 40, once, [&](int n) {
    return helper("imaplib_list.py") + quoted_folder(kArchive) + " " + std::to_string(n) + " 20 " +
           std::to_string(batches);
  });
}

void BM_List(benchmark::State& state) { listing(state, "", 1, "\"uid\":781"); }
BENCHMARK(BM_List)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) { listing(state, "nothing-like-this", 10, "\"hasMore\":true"); }
BENCHMARK(BM_Search)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadTenMiB(benchmark::State& state) {
  auto tls = mail::TlsConfig::build({tovira::testing::test_certificates().ca_file});
  if (!tls) {
    state.SkipWithError("no TLS configuration");
    return;
  }
  mail::Account account = server_account();
  mail::message::Query query;
  query.folder = kReports;
  query.uid = 1;
  auto once = [&] {
    auto described = mail::message::read(account, query, *tls, mail::Clock::now() + std::chrono::seconds(60));
    return described && described->find("scan.tiff") != std::string::npos;
  };
  interleaved(state, 6, once, [&](int n) {
    return helper("imaplib_read.py") + quoted_folder(kReports) + " 1 " + std::to_string(mail::message::kRawLimit + 1) +
           " " + std::to_string(n);
  });
}
BENCHMARK(BM_ReadTenMiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_server.reset();  // every process the bench started ends with it
  return 0;
}
