#include "agent_server/rpc/shape.hpp"

namespace tovira_app_server::rpc {

Shape Shape::object(std::initializer_list<Member> members) {
  Shape s = of(kObject);
  s.members.assign(members.begin(), members.end());
  return s;
}

Shape Shape::open_object(std::initializer_list<Member> members) {
  Shape s = object(members);
  s.open = true;
  return s;
}

Shape Shape::array_of(Shape items) {
  Shape s = of(kArray);
  s.items = std::make_shared<const Shape>(std::move(items));
  return s;
}

Shape Shape::or_null() const {
  Shape s = *this;
  s.kinds |= kNull;
  return s;
}

Member& Shape::member(std::string_view name) {
  for (auto& m : members)
    if (m.name == name) return m;
  members.push_back(Member{std::string(name), Shape::of(0), false});
  return members.back();
}

Json Shape::to_json() const {
  static constexpr std::pair<Kind, const char*> kNames[] = {
      {kNull, "null"},     {kBoolean, "boolean"}, {kInteger, "integer"}, {kNumber, "number"},
      {kString, "string"}, {kArray, "array"},     {kObject, "object"},
  };
  Json out = Json::object();
  Json kinds = Json::array();
  if (this->kinds == kAny) {
    kinds.push_back("any");
  } else {
    for (const auto& [kind, name] : kNames)
      if (this->kinds & kind) kinds.push_back(name);
  }
  out["kinds"] = std::move(kinds);
  if (!members.empty() || (this->kinds & kObject)) {
    Json list = Json::array();
    for (const auto& m : members)
      list.push_back(Json::object({{"name", m.name}, {"required", m.required}, {"shape", m.shape.to_json()}}));
    out["members"] = std::move(list);
    out["open"] = open;
  }
  if (items) out["items"] = items->to_json();
  return out;
}

Member required(std::string_view name, Shape shape) { return Member{std::string(name), std::move(shape), true}; }
Member optional(std::string_view name, Shape shape) { return Member{std::string(name), std::move(shape), false}; }

}  // namespace tovira_app_server::rpc
