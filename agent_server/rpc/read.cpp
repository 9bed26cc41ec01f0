#include "agent_server/rpc/read.hpp"

namespace tovira_app_server::rpc {

namespace json = tovira::platform::json;

namespace {

// What a describing read hands out: a value that passes the checks a reader makes of a
// given member, so the walk goes on to the next key.
const Json& stand_in() {
  static const Json value;
  return value;
}

constexpr std::string_view kStandInText = "-";

}  // namespace

Reader::Reader(Shape& described) : value_(&stand_in()), shape_(&described) {}

const Json* Reader::get(std::string_view key) const { return json::get(*value_, key); }

void Reader::note(std::string_view key, Kinds kinds, bool required) {
  Member& m = shape_->member(key);
  m.shape.kinds |= kinds;
  m.required = m.required || required;
}

std::optional<std::string_view> Reader::text(std::string_view key) {
  if (describing()) {
    note(key, kString, false);
    return kStandInText;
  }
  return json::get_str(*value_, key);
}

Answer<std::string_view> Reader::text(std::string_view key, std::string_view refusal) {
  if (describing()) {
    note(key, kString, true);
    return kStandInText;
  }
  auto v = json::get_str(*value_, key);
  if (!v) return std::unexpected(Error::invalid_params(refusal));
  return *v;
}

std::optional<bool> Reader::flag(std::string_view key) {
  if (describing()) {
    note(key, kBoolean, false);
    return true;
  }
  const Json* v = get(key);
  return v ? json::as_bool(*v) : std::nullopt;
}

Answer<bool> Reader::flag(std::string_view key, std::string_view refusal) {
  if (describing()) {
    note(key, kBoolean, true);
    return true;
  }
  const Json* v = get(key);
  auto b = v ? json::as_bool(*v) : std::nullopt;
  if (!b) return std::unexpected(Error::invalid_params(refusal));
  return *b;
}

std::optional<int64_t> Reader::integer(std::string_view key) {
  if (describing()) {
    note(key, kInteger, false);
    return 1;
  }
  const Json* v = get(key);
  return v ? json::as_i64(*v) : std::nullopt;
}

std::optional<uint64_t> Reader::count(std::string_view key) {
  if (describing()) {
    note(key, kInteger, false);
    return 1;
  }
  const Json* v = get(key);
  return v ? json::as_u64(*v) : std::nullopt;
}

const Json* Reader::member(std::string_view key, Shape shape, bool required) {
  if (describing()) {
    Member& m = shape_->member(key);
    Kinds kinds = m.shape.kinds | shape.kinds;
    m.shape = std::move(shape);
    m.shape.kinds = kinds;
    m.required = m.required || required;
    return &stand_in();
  }
  return get(key);
}

const Json& Reader::whole(Shape shape) {
  if (describing()) {
    Kinds kinds = shape_->kinds;
    *shape_ = std::move(shape);
    if (kinds) shape_->kinds |= kinds & kNull;
    return stand_in();
  }
  return *value_;
}

Reader Reader::object(std::string_view key) {
  if (describing()) {
    Member& m = shape_->member(key);
    m.shape.kinds |= kObject;
    return Reader(&stand_in(), &m.shape);
  }
  const Json* v = get(key);
  return Reader(v && v->is_object() ? v : &stand_in(), nullptr);
}

}  // namespace tovira_app_server::rpc
