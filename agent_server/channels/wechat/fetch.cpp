#include "agent_server/channels/wechat/fetch.hpp"

#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/select.hpp"
#include "platform/http/awaitable.hpp"

namespace tovira_app_server::channels::wechat {

namespace async = tovira::platform::async;
namespace http = tovira::platform::http;

namespace {

// Filled on the client's transfer thread and read once the request has completed.
struct Progress {
  std::mutex mutex;
  bool head = false;
  int status = 0;
  bool reading = false;
  bool too_large = false;
  std::string body;
};

std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
  auto value = headers.get("content-length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

async::Task<Fetched> exchange(http::Client& client, http::Request request, std::uint64_t cap,
                              bool (*read_status)(int)) {
  auto progress = std::make_shared<Progress>();
  http::StreamHandlers handlers;
  handlers.on_head = [progress, cap, read_status](const http::ResponseHead& head) {
    std::lock_guard lock(progress->mutex);
    progress->head = true;
    progress->status = head.status;
    progress->reading = read_status(head.status);
    if (progress->reading) {
      auto length = declared_length(head.headers);
      if (length && *length > cap) {
        progress->too_large = true;
        progress->reading = false;
      }
    }
  };
  handlers.on_chunk = [progress, cap](std::string_view chunk) {
    std::lock_guard lock(progress->mutex);
    if (!progress->reading) return false;
    if (progress->body.size() + chunk.size() > cap) {
      progress->too_large = true;
      progress->reading = false;
      return false;
    }
    progress->body.append(chunk);
    return true;
  };
  request.max_response_bytes = cap + 1;
  auto response = co_await http::send_async(client, std::move(request), std::move(handlers));
  std::lock_guard lock(progress->mutex);
  Fetched out;
  out.head = progress->head;
  out.status = progress->status;
  out.too_large = progress->too_large;
  // A transfer stopped on purpose (a refused status or size) is not a read failure.
  out.failed = !response.has_value() && out.head && read_status(out.status) && !out.too_large;
  if (!response && response.error().kind == http::ErrorKind::too_large) {
    // The client refuses an announced length over the cap before handing over the head.
    out.head = true;
    out.status = out.status == 0 ? 200 : out.status;
    out.too_large = true;
    out.failed = false;
  }
  out.body = std::move(progress->body);
  co_return out;
}

}  // namespace

async::Task<Fetched> fetch_capped(http::Client& client, http::Request request, std::uint64_t cap,
                                  bool (*read_status)(int), async::CancellationToken token) {
  auto work = exchange(client, std::move(request), cap, read_status);
  auto raced = co_await async::select(std::move(token), std::move(work));
  if (!raced.is_done()) {
    Fetched stopped;
    stopped.cancelled = true;
    co_return stopped;
  }
  co_return std::move(raced).value();
}

}  // namespace tovira_app_server::channels::wechat
