#include "agent_server/code_mode/process/worker.hpp"

#include <csignal>
#include <cstring>
#include <unistd.h>

#include "agent_server/code_mode/engine/engine.hpp"
#include "agent_server/code_mode/process/frames.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::code_mode::process {

namespace {
constexpr uint64_t kMaxBudgetMs = 30000;
constexpr std::size_t kSourceCap = 1048576;
constexpr std::size_t kErrorCap = 1048576;
}  // namespace

bool is_worker_command(int argc, char** argv) {
  return argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], texts::kWorkerFlag) == 0;
}

std::expected<void, std::string> run_worker(int in_fd, int out_fd) {
  FrameReader reader;
  auto line = read_frame(in_fd, reader);
  if (!line) return std::unexpected(line.error());
  auto init = parse_initialization(*line);
  if (!init) return std::unexpected(init.error());
  auto summary = tovira::platform::json::parse(init->summary_json);
  if (init->source.size() > kSourceCap || !summary || !summary->is_array())
    return std::unexpected(std::string(texts::kInvalidInitialization));

  RunParams params;
  params.source = init->source;
  params.catalog_json = init->summary_json;
  params.hard_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  params.budget = std::chrono::milliseconds(std::min(init->budget_ms, kMaxBudgetMs));
  // This process holds nothing but the cell, so its malloc heap is the cell's, plus the frames
  // it builds and reads on the cell's behalf: a media request of the largest allowed size is
  // copied out of the engine and escaped into a frame, and a reply of up to a frame is read.
  params.malloc_cap = kEngineMemoryLimit + 3 * kFrameCap;
  params.host = [in_fd, out_fd, &reader](Request request) -> Reply {
    auto frame = encode(Packet(std::move(request)));
    if (!frame) return std::unexpected(frame.error());
    if (auto w = write_all(out_fd, *frame); !w) return std::unexpected(w.error());
    auto reply_line = read_frame(in_fd, reader);
    if (!reply_line) return std::unexpected(reply_line.error());
    auto reply = parse_reply(*reply_line);
    if (!reply) return std::unexpected(reply.error());
    return std::move(*reply);
  };
  auto outcome = execute(std::move(params));
  if (!outcome) outcome = std::unexpected(std::string(limit_text(outcome.error(), kErrorCap)));
  auto frame = encode(Packet(Finished{std::move(outcome)}));
  if (!frame) return std::unexpected(frame.error());
  return write_all(out_fd, *frame);
}

}  // namespace tovira_app_server::code_mode::process

namespace tovira_app_server::code_mode {

std::optional<int> run_code_worker(int argc, char** argv) {
  if (!process::is_worker_command(argc, argv)) return std::nullopt;
  std::signal(SIGPIPE, SIG_IGN);
  auto done = process::run_worker(STDIN_FILENO, STDOUT_FILENO);
  return done ? 0 : 1;
}

}  // namespace tovira_app_server::code_mode
