// The JSON form of a method's params and result, as the request table declares it: which
// kinds of value a place may hold, an object's members (required or not) and an array's
// elements. The readers of the params write it as they read (read.hpp), the results give
// theirs, and the page's own types are checked against it, so neither side drifts alone.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace tovira_app_server::rpc {

using Json = tovira::platform::json::Json;

// The kinds of JSON value a place may hold, as a set.
enum Kind : uint16_t {
  kNull = 1,
  kBoolean = 2,
  kInteger = 4,
  kNumber = 8,  // any number, fractions included
  kString = 16,
  kArray = 32,
  kObject = 64,
  kAny = 127,
};
using Kinds = uint16_t;

struct Member;

struct Shape {
  Kinds kinds = kAny;
  // For an object: the members named, in the order they are read or written. `open`: the
  // object may carry members beyond these, passed on as they are.
  std::vector<Member> members;
  bool open = false;
  // For an array: what each element is; none when the elements may be anything.
  std::shared_ptr<const Shape> items;

  static Shape any();
  static Shape of(Kinds kinds);
  static Shape object(std::initializer_list<Member> members);
  static Shape open_object(std::initializer_list<Member> members);
  static Shape array_of(Shape items);
  // The same shape that may also be null.
  Shape or_null() const;

  // The member named `name`, added (optional, of any kind) when missing.
  Member& member(std::string_view name);
  // The check's own form: {"kinds":[...], "members":[{"name", "required", "shape"}], "open", "items"}.
  Json to_json() const;
};

struct Member {
  std::string name;
  Shape shape;
  bool required = false;
};

// Defined once `Member` is complete: a shape's members are values, which clang will not make
// or destroy of a type still being declared.
inline Shape Shape::any() { return Shape{}; }
inline Shape Shape::of(Kinds kinds) {
  Shape s;
  s.kinds = kinds;
  return s;
}

// A required member and an optional one, for declaring a shape in one expression.
Member required(std::string_view name, Shape shape);
Member optional(std::string_view name, Shape shape);

}  // namespace tovira_app_server::rpc
