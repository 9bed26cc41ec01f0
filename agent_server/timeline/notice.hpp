// A notification on its way to the page. Most are JSON values; a streamed "item/delta"
// comes already printed, since thousands of them go out per answer and building, printing
// and freeing a JSON tree for each was most of what a delta cost. A consumer that wants the
// value still gets it: the same tree is built on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace tovira_app_server::timeline {

using Json = tovira::platform::json::Json;

// One "item/delta" notification of a turn:
// {"jsonrpc":"2.0","method":"item/delta","params":{"itemId","delta","sessionId","turnId"}}.
// Borrowed for one call; `text` is its compact text (see print_delta).
struct Delta {
  std::string_view session_id;
  std::string_view turn_id;
  std::string_view item_id;
  std::string_view piece;
  std::string_view text;
};

// Replaces `out` with the compact text of that notification: the very bytes the JSON printer
// gives for the value delta_json builds.
void print_delta(std::string& out, std::string_view item_id, std::string_view piece, std::string_view session_id,
                 std::string_view turn_id);
// The same in two steps, for a turn that prints many: its common end, printed once, and
// each delta with that end.
std::string delta_tail(std::string_view session_id, std::string_view turn_id);
void print_delta(std::string& out, std::string_view item_id, std::string_view piece, std::string_view tail);

// The notification as a JSON value.
Json delta_json(const Delta& delta);

// A notification lent to a sink for the duration of one call: a JSON value, or a delta in
// its printed form. It converts to the value, so a sink written for JSON values takes it as
// it is.
class Notice {
 public:
  Notice(const Json& value) noexcept : value_(&value) {}  // NOLINT: implicit on purpose
  explicit Notice(const Delta& delta) noexcept : delta_(&delta) {}
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  // The value (for a delta, built once on first use).
  const Json& json() const;
  operator const Json&() const { return json(); }  // NOLINT: implicit on purpose

  // The printed text when it came printed; a consumer that writes text uses it as it is.
  std::optional<std::string_view> printed() const {
    if (delta_) return delta_->text;
    return std::nullopt;
  }
  // Appends the compact text (the printed one, or the value printed now) to `out`.
  void print_to(std::string& out) const;
  // The delta it stands for, if it is one.
  const Delta* delta() const { return delta_; }

 private:
  const Json* value_ = nullptr;
  const Delta* delta_ = nullptr;
  mutable std::optional<Json> built_;
};

}  // namespace tovira_app_server::timeline
