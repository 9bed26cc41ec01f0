// Reading a request's params: one reader a params type walks, key by key, in the order its
// refusals must come. The same walk run over no value at all describes the params instead
// (describing()): each key read is recorded in a Shape with its kind and whether it is
// required, and every read gives a stand-in value, so one function both reads the params
// and declares them, and the two cannot drift apart.
//
// A params type offers `static rpc::Answer<P> read(rpc::Reader&)`. It reads every key it
// uses before it refuses anything that depends on their values, so the description it
// gives is whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent_server/rpc/rpc.hpp"
#include "agent_server/rpc/shape.hpp"
#include "platform/result/discard.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::rpc {

class Reader {
 public:
  // Reads `value` (the params, or one object inside them).
  explicit Reader(const Json& value) : value_(&value) {}
  // Describes into `described`: nothing is read, every read succeeds with a stand-in.
  explicit Reader(Shape& described);

  bool describing() const { return shape_ != nullptr; }
  // The value read (null while describing).
  const Json& value() const { return *value_; }

  // The member when it is a string; none when missing or of another kind.
  std::optional<std::string_view> text(std::string_view key);
  std::string_view text_or_empty(std::string_view key) { return text(key).value_or(""); }
  // The member, which must be a string: otherwise the params are refused with `refusal`.
  Answer<std::string_view> text(std::string_view key, std::string_view refusal);
  std::optional<bool> flag(std::string_view key);
  Answer<bool> flag(std::string_view key, std::string_view refusal);
  // The member when it is an integer within the signed 64-bit range.
  std::optional<int64_t> integer(std::string_view key);
  // The member when it is a non-negative integer.
  std::optional<uint64_t> count(std::string_view key);
  // The member as given, for the module that reads it itself; nullptr when missing.
  // `shape` says what the module takes there.
  const Json* member(std::string_view key, Shape shape = Shape::any(), bool required = false);
  // The params as a whole, read by a module's own record reader; `shape` is that record's.
  const Json& whole(Shape shape);
  // The member read as an object of its own (a missing member, or one of another kind,
  // reads as an object without members).
  Reader object(std::string_view key);

 private:
  Reader(const Json* value, Shape* shape) : value_(value), shape_(shape) {}
  const Json* get(std::string_view key) const;
  void note(std::string_view key, Kinds kinds, bool required);

  const Json* value_;
  Shape* shape_ = nullptr;
};

// Params a module reads with its own record reader, read by it while the binder reads them:
// what that reader refuses (missing members, members of another kind, an empty id) is the
// request's invalid params, never a failure of the work that would follow.
template <typename T>
Answer<void> readable(const tovira::platform::Result<T>& read) {
  if (!read) return std::unexpected(Error::invalid_params(read.error().message));
  return {};
}

// The shape a params type declares by its reading.
template <typename P>
requires requires(Reader& r) { P::read(r); }
Shape described() {
  Shape shape = Shape::of(kObject | kNull);
  Reader describing(shape);
  tovira::platform::discard(P::read(describing));  // a reading over no value, made for the shape it records
  return shape;
}

}  // namespace tovira_app_server::rpc
