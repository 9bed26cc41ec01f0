#include "tests/fuzz/support/model_stream.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_server/chat_model/reading.hpp"
#include "platform/json/json.hpp"
#include "tests/fuzz/support/target.hpp"

namespace tovira::fuzz {

namespace cm = tovira_app_server::chat_model;
using Json = tovira::platform::json::Json;

namespace {

struct Reading {
  std::vector<std::string> deltas;
  bool ok = false;
  std::string result;  // the round's calls and output, or the error's text

  bool operator==(const Reading&) const = default;
};

Reading read(cm::WireProtocol protocol, const Json& body, std::string_view stream, std::uint8_t seed, bool timed_out) {
  Reading r;
  cm::TokenUsage usage;
  auto collect = [&](const cm::StreamDelta& d) {
    const char* tag = d.kind == cm::StreamDelta::Kind::Text     ? "T:"
                      : d.kind == cm::StreamDelta::Kind::Hidden ? "H:"
                                                                : "R:";
    r.deltas.push_back(tag + std::string(d.text));
  };
  cm::StreamReading reading(protocol, body, usage, collect);
  std::optional<cm::StreamReading::Outcome> outcome;
  for (auto piece : chunks(stream, seed)) {
    outcome = reading.feed(piece);
    if (outcome) break;
  }
  // A Gemini answer waiting for its usage ends either way: its grace passes, or the body ends.
  if (!outcome) outcome = timed_out && reading.in_grace() ? reading.grace_over() : reading.end_of_body();
  r.ok = outcome->has_value();
  if (r.ok) {
    Json round = Json::object();
    round["calls"] = cm::tool_calls::to_json((*outcome)->tool_calls);
    round["output"] = Json((*outcome)->output);
    round["normal"] = (*outcome)->ended_normally;
    r.result = tovira::platform::json::dump(round);
    // A call the model gave no id gets a random one: the readings differ only there.
    constexpr std::string_view prefix = cm::native::kGeminiCallPrefix;
    for (auto at = r.result.find(prefix); at != std::string::npos; at = r.result.find(prefix, at + 1))
      r.result.replace(at + prefix.size(), std::min<std::size_t>(32, r.result.size() - at - prefix.size()), "id");
  } else {
    r.result = outcome->error().message();
  }
  (void)usage.settle();
  return r;
}

}  // namespace

void read_model_stream(cm::WireProtocol protocol, std::string_view input) {
  Bytes bytes(input);
  std::uint8_t choice = bytes.byte();
  // The request decides what a response may hold: tools offered or not, a reasoning summary
  // asked for or not.
  Json body = Json::object();
  if (choice & 1) body["tools"] = Json::array({Json{{"type", "function"}}});
  if (choice & 2) body["reasoning"] = Json{{"summary", "auto"}};
  std::string_view stream = bytes.rest();
  bool timed_out = choice & 0x80;
  Reading whole = read(protocol, body, stream, 0, timed_out);
  Reading cut = read(protocol, body, stream, static_cast<std::uint8_t>((choice >> 2) % 31 + 1), timed_out);
  if (whole != cut) {
    auto show = [](const char* label, const Reading& r) {
      std::fprintf(stderr, "%s: %s %s\n", label, r.ok ? "round" : "error", r.result.c_str());
      for (const auto& d : r.deltas) std::fprintf(stderr, "  delta %s\n", d.c_str());
    };
    show("whole", whole);
    show("in pieces", cut);
    std::abort();
  }
}

}  // namespace tovira::fuzz
