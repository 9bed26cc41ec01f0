// The typed request layer: one table of methods per request table, each row a method name
// bound to a handler with its params type and its result type. The binder decodes the
// params (InvalidParams with the params type's own text when they do not fit), refuses a
// key given twice where the row asks for it, calls the handler and wraps its answer in the
// reply or error envelope. A name no row holds is the table's to refuse or hand on.
//
// Adding a method: write a params struct with `static rpc::Answer<P> from_json(const Json&)`
// (or take rpc::Params, the raw object, while a module still reads it itself), a handler
// `rpc::Answer<R> handler(const Call&, const P&)` (R is Json, or a struct with
// `Json to_json() const`), and add one row `bind<P, R>("name", handler)` to the table. A
// handler whose outcome is more than a reply (an admitted turn, a queue change) returns the
// table's own outcome type instead. A method that reaches outside services (the network, a
// search over every session) takes `{.later = true}` and answers with a deferred job.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent_server/rpc/rpc.hpp"

namespace tovira_app_server::rpc {

// How a row is served.
struct Options {
  // Answered off the host's reading loop: the handler only takes the request and hands out
  // a job that reaches outside; hosts ask `later` before they queue the frame.
  bool later = false;
  // Refuse a key given twice anywhere in the frame's bytes, with this text (the frame
  // decoder itself keeps the later value).
  const char* repeated_keys = nullptr;
};

// The params object as given, for modules that still read their own params.
struct Params {
  const Json* value = nullptr;
  const Json& json() const { return *value; }
  static Answer<Params> from_json(const Json& params) { return Params{&params}; }
};

// A method that reads no params: whatever is given is ignored.
struct NoParams {
  static Answer<NoParams> from_json(const Json&) { return NoParams{}; }
};

// A method whose answer is the empty object: done, nothing more to say.
struct EmptyResult {
  Json to_json() const { return Json::object(); }
};

// A method's own result type gives `to_json`; a module that already answers JSON passes it on.
// The result is the binder's to give away, so a type that carries a large value may move it
// out (`to_json() &&`).
inline Json result_json(Json result) { return result; }
template <typename R>
requires requires(R&& r) { std::forward<R>(r).to_json(); }
Json result_json(R&& result) { return std::forward<R>(result).to_json(); }

// What every table's call offers the binder: `params`, `id` (the id as JSON), `bytes` (the
// frame as received, empty when the host decoded it from something else) and `Out`, the
// table's outcome, made from an envelope by `Out::of_envelope`.
template <typename Call>
struct Method {
  using Out = typename Call::Out;
  std::string_view name;
  std::function<Out(const Call&)> run;
  Options options;
};

template <typename Params, typename Result, typename Call, typename F>
Method<Call> bind_row(std::string_view name, F handler, Options options = {}) {
  using Out = typename Call::Out;
  auto run = [handler = std::move(handler), options](const Call& c) -> Out {
    if (options.repeated_keys && !c.bytes.empty() && !tovira::platform::json::parse_strict(c.bytes))
      return Out::of_envelope(failure(c.id, ErrorCode::InvalidParams, options.repeated_keys));
    auto params = Params::from_json(c.params);
    if (!params) return Out::of_envelope(failure_of(c.id, params.error()));
    auto answered = handler(c, std::move(*params));
    if constexpr (std::is_same_v<decltype(answered), Out>) {
      return answered;
    } else {
      if (!answered) return Out::of_envelope(failure_of(c.id, answered.error()));
      return Out::of_envelope(reply(c.id, result_json(std::move(*answered))));
    }
  };
  return Method<Call>{name, std::move(run), options};
}

// One request table. Names are compared exactly; the first row of a name answers it.
template <typename Call>
class Methods {
 public:
  Methods(std::initializer_list<Method<Call>> rows) : rows_(rows) {}
  const Method<Call>* find(std::string_view name) const {
    for (const auto& row : rows_)
      if (row.name == name) return &row;
    return nullptr;
  }
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const auto& row : rows_) out.push_back(row.name);
    return out;
  }

 private:
  std::vector<Method<Call>> rows_;
};

}  // namespace tovira_app_server::rpc
