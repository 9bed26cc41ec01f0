// A fake model provider on 127.0.0.1 speaking the four wire protocols' endpoints:
// OpenAI chat completions ("…/chat/completions"), OpenAI Responses ("…/responses"),
// Anthropic Messages ("…/messages") and Gemini ("…/models/{model}:streamGenerateContent",
// also ":generateContent"). Each request takes the next scripted reply, whatever the
// endpoint, and is recorded with its body and headers. Fixture files hold the raw body
// bytes exactly as a provider sends them.
//
//   ScriptedModelServer models;
//   models.push(ScriptedReply::stream("platform/sse/fixtures/anthropic_messages.sse"));
//   models.push(ScriptedReply::error(529, R"({"type":"error","error":{"type":"overloaded_error"}})"));
//   ... point the provider's base URL at models.base_url() + "/v1" and run a turn ...
//   EXPECT_EQ(models.calls().at(0).json()["model"], "claude-sonnet-4-5");
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tests/support/loopback_http_server.hpp"

namespace tovira::testing {

enum class WireProtocol { openai_chat, openai_responses, anthropic_messages, gemini };

std::string_view protocol_name(WireProtocol p);

struct ScriptedReply {
  int status = 200;
  // Content-Type defaults to text/event-stream for a 2xx reply, application/json otherwise.
  HeaderList headers;
  // The body from a fixture file (absolute, or relative to the source tree's tests/
  // directory), else `body` as given.
  std::string body_file;
  std::string body;
  // Delivery, as in Reply: pieces of chunk_size bytes (0: all at once), delays, stalls,
  // an early close.
  std::size_t chunk_size = 0;
  std::chrono::milliseconds chunk_delay{0};
  std::chrono::milliseconds head_delay{0};
  bool stall_before_head = false;
  std::optional<std::size_t> stall_after;
  std::optional<std::size_t> close_after;
  // For turns that run side by side: when set, the reply answers only a request whose body
  // contains `when` and lacks `unless`; the first fitting reply of the script is taken.
  std::string when;
  std::string unless;
  // When set, a request on another protocol's endpoint gets a 500 and is noted in problems().
  std::optional<WireProtocol> expect;

  // A 200 event stream from a fixture file.
  static ScriptedReply stream(std::string body_file, std::size_t chunk_size = 0);
  // A 200 event stream given inline.
  static ScriptedReply sse(std::string body, std::size_t chunk_size = 0);
  // A JSON error reply.
  static ScriptedReply error(int status, std::string json_body);
  ScriptedReply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ScriptedReply& expecting(WireProtocol p) {
    expect = p;
    return *this;
  }
};

struct ModelCall {
  WireProtocol protocol;
  // Gemini: the model named in the path ("" for the other protocols).
  std::string path_model;
  RecordedRequest request;
  // Gemini: the model named in the path; otherwise the body's "model" field ("" if none or
  // when the body is not JSON). Read from the body only when asked: bodies of long
  // conversations run to megabytes, and parsing each one as it arrives would count the
  // stand-in provider's work as the turn's.
  std::string model() const;
  // The body as JSON, keys in the order sent (a discarded value when it is not JSON).
  nlohmann::ordered_json json() const;
};

class ScriptedModelServer {
 public:
  struct Options {
    bool tls = false;
  };

  ScriptedModelServer();
  explicit ScriptedModelServer(Options options);
  ~ScriptedModelServer();
  ScriptedModelServer(const ScriptedModelServer&) = delete;
  ScriptedModelServer& operator=(const ScriptedModelServer&) = delete;

  // Appends to the script. A fixture file that cannot be read fails the current test.
  void push(ScriptedReply reply);
  void push(std::vector<ScriptedReply> replies);

  // "http://127.0.0.1:PORT"; any path prefix before the endpoint is accepted.
  std::string base_url() const;
  // A full endpoint URL under `prefix` (e.g. "/v1", "/v1beta"); Gemini gets "?alt=sse".
  std::string url(WireProtocol protocol, std::string_view prefix = "/v1", std::string_view model = "test-model") const;
  static std::filesystem::path ca_file();

  // Drops each request's body once it is answered (LoopbackHttpServer::keep_bodies): calls()
  // and http().requests() then give every later request without its body, and model() only
  // a Gemini path's model. For benches that never read the bodies back.
  void forget_bodies();

  std::vector<ModelCall> calls() const;
  std::size_t call_count() const;
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const;
  // Scripted replies not yet taken.
  std::size_t remaining() const;
  // Requests the script did not expect: unknown endpoints, wrong methods, wrong protocol,
  // or none left. Tests usually end with EXPECT_TRUE(server.problems().empty()).
  std::vector<std::string> problems() const;

  // The server underneath, for connection-level reports (client closes, exchanges).
  LoopbackHttpServer& http();

  // The bytes of a fixture file (path as for ScriptedReply::body_file); fails the test if
  // it cannot be read.
  static std::string read_fixture(const std::string& path);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace tovira::testing
