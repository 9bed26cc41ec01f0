// The one table of the server's requests to the page that wait for an answer, by id: every
// kind of request (approvals, questions, configuration cards, the phone's attachment reads)
// is registered once with the reader that settles its answers, and each request asked is
// listed here while it waits. The page's answer frame finds its request by its id alone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace tovira_app_server::host_request {

class Calls {
 public:
  using Json = tovira::platform::json::Json;
  // Settles the answer to the request `id`: the answer frame's `result` and `error` (none
  // when not given, or given unreadable). The kind reads them into its own typed answer.
  using Settle =
      std::function<void(const std::string& id, const std::optional<Json>& result, const std::optional<Json>& error)>;

  // A kind of request, its ids beginning with `prefix` and "_". Without `settle` its
  // requests are not answered by answer frames (a configuration card has a method of its own).
  void kind(std::string prefix, Settle settle);

  // The request `id` of the kind `prefix` waits for its answer; it is over (answered,
  // withdrawn or timed out).
  void waiting(const std::string& id, std::string_view prefix);
  void over(const std::string& id);

  // The page's answer frame: true when it answers a request of the server's own, which is
  // then settled (or dropped, when it no longer waits); false for a frame that does not.
  bool answer(const Json& id, const std::optional<Json>& result, const std::optional<Json>& error) const;

 private:
  struct Kind {
    std::string prefix;  // with its "_"
    Settle settle;
  };
  const Kind* kind_of(std::string_view prefix) const;

  mutable std::mutex mutex_;
  std::vector<Kind> kinds_;
  std::map<std::string, std::string, std::less<>> waiting_;  // request id -> its kind's prefix
};

}  // namespace tovira_app_server::host_request
