// Awaiting an HTTP request from a coroutine. The coroutine resumes on its own executor
// (its strand) with the request's Result. If the awaiting task itself is cancelled (an
// aborted TaskHandle, the losing side of a select), the transfer is aborted, the wait
// lasts until no handler can run any more, and the coroutine unwinds with
// operation_aborted as every other wait of the async layer does; a cancelled
// Request::cancel token instead yields ErrorKind::cancelled as a value.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/task.hpp"
#include "platform/http/http.hpp"

namespace tovira::platform::http {

namespace detail {

struct AbortHook {
  Transfer transfer;
  std::shared_ptr<std::atomic<bool>> by_task;
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    by_task->store(true);
    transfer.abort();
  }
};

inline auto start_awaitable(Client& client, Request request, StreamHandlers handlers) {
  using Signature = void(boost::system::error_code, Expected<Response>);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      [&client](auto handler, Request request, StreamHandlers handlers) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto by_task = std::make_shared<std::atomic<bool>>(false);
        // Keeps the caller's io_context running while the transfer thread holds the handler.
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        auto done = [h = std::move(handler), work = std::move(work), by_task](Expected<Response> r) mutable {
          boost::asio::post(work, [h = std::move(h), r = std::move(r), by_task]() mutable {
            boost::asio::get_associated_cancellation_slot(h).clear();
            if (by_task->load()) {
              std::move(h)(boost::asio::error::operation_aborted, std::move(r));
            } else {
              std::move(h)(boost::system::error_code(), std::move(r));
            }
          });
        };
        Transfer transfer = client.start(std::move(request), std::move(handlers), std::move(done));
        // A completion already posted clears this slot on the caller's strand before it
        // resumes, so the hook never outlives the wait.
        if (slot.is_connected()) slot.template emplace<AbortHook>(AbortHook{std::move(transfer), std::move(by_task)});
      },
      boost::asio::use_awaitable, std::move(request), std::move(handlers));
}

}  // namespace detail

// Runs the request; body to handlers.on_chunk when set, else collected. The client must
// outlive the wait.
inline async::Task<Expected<Response>> send_async(Client& client, Request request, StreamHandlers handlers = {}) {
  co_return co_await detail::start_awaitable(client, std::move(request), std::move(handlers));
}

// Runs the request and collects the body under request.max_response_bytes.
inline async::Task<Expected<Response>> fetch_async(Client& client, Request request) {
  co_return co_await detail::start_awaitable(client, std::move(request), StreamHandlers{});
}

}  // namespace tovira::platform::http
