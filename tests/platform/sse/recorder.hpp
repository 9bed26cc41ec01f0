// Helpers shared by the event-stream tests: an event recorder, chunked feeding, and a
// second, deliberately naive implementation of the framing rules used as an oracle.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sse/sse.hpp"

namespace tovira::testing::sse {

struct Ev {
  std::string type, data, id;
  bool operator==(const Ev&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.type << "|" << e.data << "|" << e.id << "}";
}

// What a whole stream produced: its events, then how it ended.
struct Outcome {
  std::vector<Ev> events;
  bool flushed = false;
  bool dropped = false;
  std::optional<platform::sse::ErrorKind> error;
  std::optional<std::uint64_t> retry;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.events.size() << " events [";
  for (const auto& e : o.events) os << e;
  os << "] flushed=" << o.flushed << " dropped=" << o.dropped;
  if (o.error) os << " error=" << static_cast<int>(*o.error);
  return os;
}

// Feeds `pieces` in order, then finishes.
inline Outcome run(const std::vector<std::string_view>& pieces, platform::sse::Limits limits = {}) {
  platform::sse::Parser parser(limits);
  Outcome out;
  auto sink = [&](const platform::sse::Event& e) {
    out.events.push_back({std::string(e.type), std::string(e.data), std::string(e.id)});
  };
  for (auto piece : pieces) {
    auto r = parser.feed(piece, sink);
    if (!r) {
      out.error = r.error().kind;
      return out;
    }
  }
  auto end = parser.finish(sink);
  if (!end) {
    out.error = end.error().kind;
    return out;
  }
  out.flushed = end->flushed_event;
  out.dropped = end->dropped_partial_event;
  out.retry = parser.retry();
  return out;
}

inline Outcome run_whole(std::string_view s) { return run({s}); }

inline Outcome run_bytes(std::string_view s, platform::sse::Limits limits = {}) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < s.size(); ++i) pieces.push_back(s.substr(i, 1));
  return run(pieces, limits);
}

// The rules applied to a whole input at once, written for clarity rather than speed and
// sharing no code with the parser. No caps.
inline Outcome reference(std::string s) {
  Outcome out;
  if (s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
  std::vector<std::string> lines;
  std::string cur;
  bool terminated = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      terminated = true;
    } else {
      cur += c;
      terminated = false;
    }
  }
  std::string data, type, id;
  bool have_data = false;
  auto dispatch = [&] {
    if (have_data) out.events.push_back({type.empty() ? "message" : type, data, id});
    data.clear();
    type.clear();
    have_data = false;
  };
  for (const auto& l : lines) {
    if (l.empty()) {
      dispatch();
      continue;
    }
    if (l[0] == ':') continue;
    auto colon = l.find(':');
    std::string field = colon == std::string::npos ? l : l.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : l.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (field == "data") {
      data = have_data ? data + "\n" + value : value;
      have_data = true;
    } else if (field == "event") {
      type = value;
    } else if (field == "id") {
      if (value.find('\0') == std::string::npos) id = value;
    } else if (field == "retry") {
      bool digits = !value.empty() && value.size() < 19;
      for (char d : value) digits = digits && d >= '0' && d <= '9';
      if (digits) out.retry = std::stoull(value);
    }
  }
  if (!terminated) {
    out.dropped = true;
  } else if (have_data) {
    dispatch();
    out.flushed = true;
  }
  return out;
}

}  // namespace tovira::testing::sse
