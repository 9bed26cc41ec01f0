// The update download's cost per byte: a 64 MiB package streamed from a loopback server,
// hashed while it arrives, written to a temporary file and renamed into place; and the reuse
// check of a verified copy, which reads the file once through its digest.
#include <benchmark/benchmark.h>

#include "desktop/updater/updater.hpp"
#include "platform/crypto/crypto.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace up = tovira_desktop::updater;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;

struct Setup {
  tovira::testing::TempHome home;
  LoopbackHttpServer server;
  std::string bytes = std::string(64 * 1024 * 1024, 'p');
  up::Settings settings;
  up::Package package;
  Setup() {
    server.route("GET", "/pkg", [this](const RecordedRequest&) { return Reply::text(200, bytes); });
    settings.redirect_scheme = "http";
    package.name = "Tovira-1.0.0-desktop-linux-x64.deb";
    package.url = server.url("/pkg");
    package.sha256 = tovira::platform::crypto::sha256_hex(bytes);
    package.size = bytes.size();
  }
};

void BM_DownloadAndVerify(benchmark::State& state) {
  Setup s;
  auto client = up::client();
  auto folder = up::version_folder(s.home.path() / "cache", "1.0.0");
  if (!folder) state.SkipWithError(folder.error().message.c_str());
  for (auto _ : state) {
    auto r = up::download_from(*client, s.settings, s.package, s.package.url, *folder,
                               [](std::uint64_t, std::string_view) {});
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReuseCheck(benchmark::State& state) {
  Setup s;
  auto client = up::client();
  auto folder = up::version_folder(s.home.path() / "cache", "1.0.0");
  if (!folder) state.SkipWithError(folder.error().message.c_str());
  (void)up::download_from(*client, s.settings, s.package, s.package.url, *folder,
                          [](std::uint64_t, std::string_view) {});
  for (auto _ : state) benchmark::DoNotOptimize(up::cached_package(*folder, s.package));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_ReuseCheck)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
