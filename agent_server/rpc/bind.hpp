// The typed request layer: one table of methods per request table, each row a method name
// bound to a handler with its params type and its result type, and what the hosts need to
// know to serve it (its lane, whether it answers later). Each module binds its own rows
// into the table's Rows; the table gathers them once.
//
// The binder refuses params that give a key twice where the row asks for it (with the
// row's text; elsewhere the later value stands, as stored replies rely on), reads the params with the params type
// (InvalidParams with the type's own text when they do not fit), calls the handler and wraps its answer in the reply or
// error envelope. No handler builds an envelope or names a code: it answers a result or an Error.
//
// Adding a method: a params type with `static rpc::Answer<P> read(rpc::Reader&)` (read.hpp),
// a result type with `Json to_json() const` and `static rpc::Shape shape()` (or plain Json
// with the row's `answers(shape)`), a handler `rpc::Answer<R> handler(const Call&, P)`, and
// one row `rows.bind<P, R>("name", handler)` in the module's bind function. A handler whose
// outcome is more than a reply (an admitted turn, a queue change) returns the table's own
// outcome type; one that reaches outside services (the network, a search over every
// session) returns the table's deferred job, which the hosts run off their loops.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent_server/common/texts.hpp"
#include "agent_server/rpc/read.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "agent_server/rpc/shape.hpp"

namespace tovira_app_server::rpc {

// Where a host serves a request, relative to the frames around it.
enum class Lane : uint8_t {
  // In arrival order with the other frames of its session (`params.sessionId`; frames that
  // name none share one lane): two turns sent in a row are admitted in that order, and a
  // change is seen by the requests sent after it.
  Session,
  // At once, ordered with nothing: answers to waiting requests, cancels, and the requests
  // that reach outside services, which a long request never holds back.
  None,
  // After every frame before it and before every frame after it.
  All,
};

// A method that reads no params: whatever is given is ignored.
struct NoParams {
  static Answer<NoParams> read(Reader&) { return NoParams{}; }
};

// A method whose answer is the empty object: done, nothing more to say.
struct EmptyResult {
  Json to_json() const { return Json::object(); }
  static Shape shape() { return Shape::object({}); }
};

// A method's own result type gives `to_json`; a module that already answers JSON passes it
// on. The result is the binder's to give away, so a type that carries a large value may move
// it out (`to_json() &&`).
inline Json result_json(Json result) { return result; }
template <typename R>
requires requires(R&& r) { std::forward<R>(r).to_json(); }
Json result_json(R&& result) { return std::forward<R>(result).to_json(); }

template <typename R>
Shape result_shape() {
  if constexpr (requires { R::shape(); })
    return R::shape();
  else
    return Shape::any();
}

// A params type read by a module's own reader declares its shape with `shape()`, or the row
// declares it (`takes`).
template <typename P>
Shape params_shape() {
  if constexpr (requires(Reader & r) { P::read(r); })
    return described<P>();
  else if constexpr (requires { P::shape(); })
    return P::shape();
  else
    return Shape::any();
}

template <typename P>
Answer<P> read_params(const Json& params) {
  if constexpr (requires(Reader & r) { P::read(r); }) {
    Reader reader(params);
    return P::read(reader);
  } else {
    return P::from_json(params);
  }
}

// Whether a handler's answer is its table's deferred job (a table without one has none).
template <typename Call, typename A, typename = void>
struct is_deferred : std::false_type {};
template <typename Call, typename A>
struct is_deferred<Call, A, std::void_t<typename Call::Deferred>> : std::is_same<A, typename Call::Deferred> {};

// One row of a table. What every table's call offers the binder: `params`, `id` (the id as
// JSON), `repeated_keys` (the params gave a key twice) and `Out`, the table's outcome, made
// from an envelope by `Out::of_envelope` and, for a deferred job, by `Out::of_deferred`.
template <typename Call>
struct Method {
  using Out = typename Call::Out;
  std::string name;
  std::function<Out(const Call&)> run;
  // Whether the runtime offers the method at all (an optional service is there); a method
  // not offered is the table's to hand on.
  std::function<bool(const Call&)> offered;
  // A refusal that comes before the params are read (a service the method works on is off).
  std::function<std::optional<Error>(const Call&)> precondition;
  Lane lane = Lane::Session;
  bool later = false;  // the handler hands out a job that reaches outside
  // The refusal of params that give a key twice; none: the later value stands.
  std::optional<std::string> repeated_keys;
  Shape params;
  Shape result;

  Method& needs(std::function<bool(const Call&)> check) {
    offered = std::move(check);
    return *this;
  }
  Method& refuses(std::function<std::optional<Error>(const Call&)> check) {
    precondition = std::move(check);
    return *this;
  }
  Method& served(Lane where) {
    lane = where;
    return *this;
  }
  // Refuse params that give a key twice, with this text.
  Method& repeats(std::string_view refusal) {
    repeated_keys = std::string(refusal);
    return *this;
  }
  // The params' shape, for params a module reads with its own reader.
  Method& takes(Shape shape) {
    params = std::move(shape);
    return *this;
  }
  // The result's shape, for a handler that answers plain JSON.
  Method& answers(Shape shape) {
    result = std::move(shape);
    return *this;
  }
  // Params a host reads before the table does (the desktop's own members of a request).
  Method& also_reads(Member member) {
    params.members.push_back(std::move(member));
    return *this;
  }
};

// The rows a table gathers from its modules' bind functions.
template <typename Call>
class Rows {
 public:
  using Out = typename Call::Out;

  template <typename P, typename R, typename F>
  Method<Call>& bind(std::string_view name, F handler) {
    Method<Call>& row = rows_.emplace_back();
    row.name = std::string(name);
    row.params = params_shape<P>();
    row.result = result_shape<R>();
    using Answered = std::invoke_result_t<F&, const Call&, P&&>;
    if constexpr (is_deferred<Call, Answered>::value) {
      row.later = true;
      row.lane = Lane::None;
    }
    row.run = [handler = std::move(handler), &row](const Call& c) -> Out {
      if (c.repeated_keys && row.repeated_keys)
        return Out::of_envelope(failure(c.id, ErrorCode::InvalidParams, *row.repeated_keys));
      if (row.precondition)
        if (auto refused = row.precondition(c)) return Out::of_envelope(failure_of(c.id, *refused));
      auto params = read_params<P>(c.params);
      if (!params) return Out::of_envelope(failure_of(c.id, params.error()));
      auto answered = handler(c, std::move(*params));
      if constexpr (std::is_same_v<decltype(answered), Out>) {
        return answered;
      } else if constexpr (is_deferred<Call, decltype(answered)>::value) {
        return Out::of_deferred(c.id, std::move(answered));
      } else {
        return Out::of_envelope(envelope(c.id, std::move(answered)));
      }
    };
    return row;
  }

  std::deque<Method<Call>>& rows() { return rows_; }

 private:
  template <typename R>
  static Json envelope(const Json& id, Answer<R> answered) {
    if (!answered) return failure_of(id, answered.error());
    return reply(id, result_json(std::move(*answered)));
  }

  std::deque<Method<Call>> rows_;
};

// One request table: the rows its modules bound, found by name (compared exactly).
template <typename Call>
class Methods {
 public:
  // `bind` adds every module's rows; a name bound twice is a broken table.
  explicit Methods(const std::function<void(Rows<Call>&)>& bind) {
    bind(rows_);
    for (const auto& row : rows_.rows()) {
      if (!index_.emplace(row.name, &row).second) tovira::platform::fatal("a method is bound twice");
      order_.push_back(&row);
    }
  }
  Methods(const Methods&) = delete;
  Methods& operator=(const Methods&) = delete;

  const Method<Call>* find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }
  // The rows in the order they were bound.
  const std::vector<const Method<Call>*>& rows() const { return order_; }
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const auto* row : order_) out.push_back(row->name);
    return out;
  }

 private:
  Rows<Call> rows_;
  std::map<std::string, const Method<Call>*, std::less<>> index_;
  std::vector<const Method<Call>*> order_;
};

}  // namespace tovira_app_server::rpc
