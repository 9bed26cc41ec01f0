// Script values to and from UTF-8 text and JSON, and the display text of a thrown value.
#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/Exception.h>

#include "agent_server/code_mode/engine/detail.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::code_mode::engine_detail {

bool to_utf8(JSContext* cx, JS::HandleString str, std::string& out) {
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return false;
  std::size_t length = JS::GetDeflatedUTF8StringLength(linear);
  out.resize(length);
  std::size_t written = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), length));
  out.resize(written);
  return true;
}

// ToString of any value; false with a pending exception (or a termination) on failure.
bool value_to_utf8(JSContext* cx, JS::HandleValue v, std::string& out) {
  JS::RootedString str(cx, JS::ToString(cx, v));
  if (!str) return false;
  return to_utf8(cx, str, out);
}

JSString* new_string(JSContext* cx, std::string_view text) {
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
}

// The script value the engine's JSON reader gives for the text of `value`: numbers as
// doubles, strings, arrays and plain objects whose members are own, writable, enumerable and
// configurable data properties. The value was read with a bound on its nesting, so the
// recursion is bounded too. False with the engine's exception pending.
bool json_value(JSContext* cx, const tovira::platform::json::Json& value, JS::MutableHandleValue out) {
  using Type = tovira::platform::json::Json::value_t;
  switch (value.type()) {
    case Type::null: out.setNull(); return true;
    case Type::boolean: out.setBoolean(value.get<bool>()); return true;
    case Type::number_integer: out.setNumber(static_cast<double>(value.get<int64_t>())); return true;
    case Type::number_unsigned: out.setNumber(static_cast<double>(value.get<uint64_t>())); return true;
    case Type::number_float: out.setNumber(value.get<double>()); return true;
    case Type::string: {
      JSString* s = new_string(cx, value.get_ref<const std::string&>());
      if (!s) return false;
      out.setString(s);
      return true;
    }
    case Type::array: {
      JS::RootedObject array(cx, JS::NewArrayObject(cx, value.size()));
      if (!array) return false;
      JS::RootedValue element(cx);
      uint32_t i = 0;
      for (const auto& item : value) {
        if (!json_value(cx, item, &element) || !JS_DefineElement(cx, array, i++, element, JSPROP_ENUMERATE))
          return false;
      }
      out.setObject(*array);
      return true;
    }
    case Type::object: {
      JS::RootedObject object(cx, JS_NewPlainObject(cx));
      if (!object) return false;
      JS::RootedValue member(cx);
      JS::RootedString key(cx);
      JS::RootedId id(cx);
      for (auto it = value.begin(); it != value.end(); ++it) {
        key = new_string(cx, it.key());
        if (!key || !JS_StringToId(cx, key, &id) || !json_value(cx, it.value(), &member) ||
            !JS_DefinePropertyById(cx, object, id, member, JSPROP_ENUMERATE))
          return false;
      }
      out.setObject(*object);
      return true;
    }
    default: break;
  }
  JS_ReportErrorASCII(cx, "the catalog holds a value JSON cannot");
  return false;
}

// A string property of an object, when present and a string.
bool string_property(JSContext* cx, JS::HandleObject obj, const char* name, std::optional<std::string>& out) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, obj, name, &v)) return false;
  if (v.isString()) {
    JS::RootedString s(cx, v.toString());
    std::string text;
    if (!to_utf8(cx, s, text)) return false;
    out = std::move(text);
  }
  return true;
}

// The display text of a thrown value.
std::string display_value(JSContext* cx, JS::HandleValue v) {
  if (v.isString()) {
    // The engine reports exhaustion of its heap with this atom.
    JS::RootedString s(cx, v.toString());
    std::string text;
    if (to_utf8(cx, s, text) && text == "out of memory") return text;
  }
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    if (JS_ErrorFromException(cx, obj)) {
      std::optional<std::string> message, stack;
      if (!string_property(cx, obj, "message", message)) JS_ClearPendingException(cx);
      if (!string_property(cx, obj, "stack", stack)) JS_ClearPendingException(cx);
      std::string out = "Error:";
      if (message && !message->empty()) out += " " + *message;
      if (stack && !stack->empty()) out += "\n" + *stack;
      return out;
    }
  }
  std::string printed;
  if (!value_to_utf8(cx, v, printed)) {
    JS_ClearPendingException(cx);
    printed = v.isSymbol() ? "Symbol()" : "[unprintable value]";
  }
  return tovira::platform::text::fill(texts::kNonErrorException, printed);
}

}  // namespace tovira_app_server::code_mode::engine_detail
