/*
 * Answers model API requests from a queue of replies that the test pushes. The HTTP server passes
 * each request to the shared state, which works out the protocol from the path, records the call,
 * takes the first queued reply that fits and turns it into an HTTP reply. A request that cannot be
 * served gets a JSON error and a line in the problem list. One mutex guards the queue, calls and
 * problems, since requests arrive on the server's side while the test pushes, waits and reads.
 */
#include "tests/support/scripted_model_server.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tovira::testing {

namespace {

std::filesystem::path fixture_path(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_absolute()) return p;
  return std::filesystem::path(TOVIRA_SOURCE_DIR) / "tests" / p;
}

// Which protocol an endpoint path belongs to, and the model a Gemini path names.
std::optional<WireProtocol> classify(std::string_view path, std::string& model) {
  if (path.ends_with("/chat/completions")) return WireProtocol::openai_chat;
  if (path.ends_with("/responses")) return WireProtocol::openai_responses;
  if (path.ends_with("/messages")) return WireProtocol::anthropic_messages;
  for (std::string_view verb : {":streamGenerateContent", ":generateContent"}) {
    if (!path.ends_with(verb)) continue;
    auto at = path.rfind("/models/");
    if (at == std::string_view::npos) return std::nullopt;
    // The 8 is the length of "/models/". In "/v1beta/models/gemini-pro:streamGenerateContent" the
    // marker is at 7 and the path has 47 characters, so 47 - 22 - 7 - 8 leaves the 10 of
    // "gemini-pro".
    auto name = path.substr(at + 8, path.size() - verb.size() - at - 8);
    model = std::string(name);
    return WireProtocol::gemini;
  }
  return std::nullopt;
}

// Takes the scripted reply over: a body of many megabytes is moved, never copied.
Reply as_reply(ScriptedReply&& s) {
  Reply r;
  r.status = s.status;
  r.headers = s.headers;
  bool has_type = false;
  for (const auto& [name, value] : r.headers) {
    // Header names are case-insensitive, so the name is lowered letter by letter before comparing;
    // a "content-type" the test set in any case suppresses the default.
    if (name.size() == 12 && std::equal(name.begin(), name.end(), "content-type", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      has_type = true;
    }
  }
  if (!has_type) {
    r.headers.emplace_back("Content-Type",
                           s.status >= 200 && s.status < 300 ? "text/event-stream" : "application/json");
  }
  r.body = std::move(s.body);
  r.chunk_size = s.chunk_size;
  r.chunk_delay = s.chunk_delay;
  r.head_delay = s.head_delay;
  r.stall_before_head = s.stall_before_head;
  r.stall_after = s.stall_after;
  r.close_after = s.close_after;
  return r;
}

// The client sees the same text that the test finds in the problem list.
Reply problem_reply(int status, const std::string& text) {
  nlohmann::json body = {{"error", {{"message", text}, {"type", "scripted_model_server"}}}};
  return Reply::json(status, body.dump());
}

}  // namespace

std::string_view protocol_name(WireProtocol p) {
  switch (p) {
    case WireProtocol::openai_chat: return "openai_chat";
    case WireProtocol::openai_responses: return "openai_responses";
    case WireProtocol::anthropic_messages: return "anthropic_messages";
    case WireProtocol::gemini: return "gemini";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

// Only names the file; it is read when the reply is pushed.
ScriptedReply ScriptedReply::stream(std::string body_file, std::size_t chunk_size) {
  ScriptedReply r;
  r.body_file = std::move(body_file);
  r.chunk_size = chunk_size;
  return r;
}

ScriptedReply ScriptedReply::sse(std::string body, std::size_t chunk_size) {
  ScriptedReply r;
  r.body = std::move(body);
  r.chunk_size = chunk_size;
  return r;
}

// No content type is set here: as_reply picks application/json for a status outside 200 to 299.
ScriptedReply ScriptedReply::error(int status, std::string json_body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(json_body);
  return r;
}

std::string ModelCall::model() const {
  // Gemini carries the model in the path, so its body is not parsed.
  if (protocol == WireProtocol::gemini) return path_model;
  auto body = json();
  if (body.is_object() && body.contains("model") && body["model"].is_string()) return body["model"];
  return {};
}

// The last argument turns off exceptions: text that is not JSON gives a discarded value, which is
// not an object, so model() returns "" for it.
nlohmann::ordered_json ModelCall::json() const { return nlohmann::ordered_json::parse(request.body, nullptr, false); }

struct ScriptedModelServer::State {
  // A call as answered: the request itself stays where the HTTP server keeps every request
  // it read, for as long as it runs, and is copied only when a test asks for the calls. A
  // long conversation's request runs to megabytes, and copying it here cost the stand-in
  // provider a fresh allocation and its page faults before it could answer.
  struct Call {
    WireProtocol protocol;
    std::string path_model;
    const RecordedRequest* request;
    // Once bodies are forgotten, the request as the server records it: without its body.
    std::shared_ptr<const RecordedRequest> own;
  };
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ScriptedReply> script;
  std::vector<Call> calls;
  std::vector<std::string> problems;
  std::atomic<bool> keep_bodies{true};

  // Holds the lock from recording the call to taking the reply, so concurrent requests cannot take
  // the same one.
  Reply answer(const RecordedRequest& request) {
    std::string model;
    auto protocol = classify(request.path, model);
    std::lock_guard lock(mutex);
    // Call with the mutex held. Requests refused for path or method end here before being
    // recorded, so they count as problems but not as calls.
    auto note = [&](int status, std::string text) {
      problems.push_back(request.method + " " + request.target + ": " + text);
      changed.notify_all();
      return problem_reply(status, text);
    };
    if (!protocol) return note(404, "no model endpoint at this path");
    if (request.method != "POST") return note(405, "model endpoints take POST");
    // While bodies are kept, a pointer to the server's own record is enough. Otherwise the call
    // gets its own copy, as the server's record is not kept whole.
    if (keep_bodies.load()) {
      calls.push_back(Call{*protocol, std::move(model), &request, nullptr});
    } else {
      // The fields are given by position, with the empty braces in the body's place. The shared
      // pointer keeps the copy at one address, so the raw pointer stays valid when the vector
      // grows.
      auto own = std::make_shared<const RecordedRequest>(RecordedRequest{request.method,
                                                                         request.target,
                                                                         request.path,
                                                                         request.query,
                                                                         request.headers,
                                                                         {},
                                                                         request.connection,
                                                                         request.received});
      calls.push_back(Call{*protocol, std::move(model), own.get(), own});
    }
    // Waiters need the mutex to go on, so wait_for_calls returns only after this request has also
    // taken its reply or noted its problem.
    changed.notify_all();
    if (script.empty()) return note(500, "no scripted reply left");
    // An empty condition matches everything. The live request is searched, so this works after
    // forget_bodies too.
    auto fits = [&](const ScriptedReply& r) {
      return (r.when.empty() || request.body.find(r.when) != std::string::npos) &&
             (r.unless.empty() || request.body.find(r.unless) == std::string::npos);
    };
    // Replies passed over keep their place: with a reply for "A" ahead of one for "B", a request
    // holding only "B" takes the second and leaves the first queued.
    auto it = std::find_if(script.begin(), script.end(), fits);
    if (it == script.end()) return note(500, "no scripted reply fits this request");
    ScriptedReply next = std::move(*it);
    script.erase(it);
    // Checked after the reply has left the queue, so a request on the wrong endpoint uses it up.
    if (next.expect && *next.expect != *protocol) {
      return note(500, "the scripted reply is for " + std::string(protocol_name(*next.expect)) + ", not " +
                           std::string(protocol_name(*protocol)));
    }
    return as_reply(std::move(next));
  }
};

ScriptedModelServer::ScriptedModelServer() : ScriptedModelServer(Options{}) {}

ScriptedModelServer::ScriptedModelServer(Options options) : state_(std::make_shared<State>()) {
  LoopbackHttpServer::Options o;
  o.tls = options.tls;
  server_ = std::make_unique<LoopbackHttpServer>(o);
  // The handler holds its own reference to the state rather than to this object.
  server_->fallback([state = state_](const RecordedRequest& r) { return state->answer(r); });
}

ScriptedModelServer::~ScriptedModelServer() = default;

void ScriptedModelServer::push(ScriptedReply reply) {
  // The file is read before locking, so disk work does not hold up answers. It replaces any inline
  // body; an unreadable one fails the test, yet the reply is still queued with an empty body.
  if (!reply.body_file.empty()) reply.body = read_fixture(reply.body_file);
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

void ScriptedModelServer::push(std::vector<ScriptedReply> replies) {
  // Each reply is locked and appended on its own, so a request may be answered before the whole
  // list is in.
  for (auto& r : replies) push(std::move(r));
}

std::string ScriptedModelServer::base_url() const { return server_->base_url(); }

std::string ScriptedModelServer::url(WireProtocol protocol, std::string_view prefix, std::string_view model) const {
  std::string base = base_url() + std::string(prefix);
  switch (protocol) {
    case WireProtocol::openai_chat: return base + "/chat/completions";
    case WireProtocol::openai_responses: return base + "/responses";
    case WireProtocol::anthropic_messages: return base + "/messages";
    // Only Gemini uses model: "/v1" and "test-model" give
    // "/v1/models/test-model:streamGenerateContent?alt=sse" after the base.
    case WireProtocol::gemini: return base + "/models/" + std::string(model) + ":streamGenerateContent?alt=sse";
  }
  return base;
}

std::filesystem::path ScriptedModelServer::ca_file() { return LoopbackHttpServer::ca_file(); }

void ScriptedModelServer::forget_bodies() {
  // This side first: a request the server no longer keeps is never referred to.
  state_->keep_bodies.store(false);
  server_->keep_bodies(false);
}

std::vector<ModelCall> ScriptedModelServer::calls() const {
  std::lock_guard lock(state_->mutex);
  std::vector<ModelCall> out;
  out.reserve(state_->calls.size());
  // Copies each request in full, so the result stays valid after the server is gone.
  for (const auto& c : state_->calls) out.push_back(ModelCall{c.protocol, c.path_model, *c.request});
  return out;
}

std::size_t ScriptedModelServer::call_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls.size();
}

bool ScriptedModelServer::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The count includes calls that were recorded but got a 500. False if the timeout passes first.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->calls.size() >= count; });
}

std::size_t ScriptedModelServer::remaining() const {
  std::lock_guard lock(state_->mutex);
  return state_->script.size();
}

std::vector<std::string> ScriptedModelServer::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

LoopbackHttpServer& ScriptedModelServer::http() { return *server_; }

std::string ScriptedModelServer::read_fixture(const std::string& path) {
  auto full = fixture_path(path);
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    // A non-fatal failure: the test goes on with an empty string.
    ADD_FAILURE() << "cannot read fixture " << full;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tovira::testing
