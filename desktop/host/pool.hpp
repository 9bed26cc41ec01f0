// Answers a webview command from the blocking pool: the body runs there and its outcome
// (a value or an error text) is the command's answer. A body lost to an exception answers
// `lost`, so the page always hears back.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "desktop/host/host.hpp"
#include "desktop/host/texts.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_desktop {

template <typename F>
void answer_on_pool(DesktopHost& host, shell::Responder responder, F body, std::string lost = texts::kJobLost) {
  host.executor->spawn([&host, responder, body = std::move(body),
                        lost = std::move(lost)]() mutable -> tovira::platform::async::Task<void> {
    std::optional<std::invoke_result_t<F&>> result;
    try {
      result.emplace(co_await host.executor->spawn_blocking(std::move(body)));
    } catch (const std::exception&) {
      result.reset();
    }
    if (!result)
      responder.reject(lost);
    else if (*result)
      responder.resolve(**result);
    else
      responder.reject(result->error().message);
  });
}

}  // namespace tovira_desktop
