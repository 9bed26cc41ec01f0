// What the engine's own files share beside its public header: the conversions between
// script values and UTF-8 text or JSON, and the process memory readings and bound a run
// is held to. SpiderMonkey types appear here, so only the engine's files include it.
#pragma once

#include <jsapi.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::code_mode::engine_detail {

// --- values -----------------------------------------------------------------------------

bool to_utf8(JSContext* cx, JS::HandleString str, std::string& out);
// ToString of any value; false with a pending exception (or a termination) on failure.
bool value_to_utf8(JSContext* cx, JS::HandleValue v, std::string& out);
JSString* new_string(JSContext* cx, std::string_view text);
// The script value the engine's JSON reader gives for the text of `value`: numbers as
// doubles, strings, arrays and plain objects whose members are own, writable, enumerable and
// configurable data properties. The value was read with a bound on its nesting, so the
// recursion is bounded too. False with the engine's exception pending.
bool json_value(JSContext* cx, const tovira::platform::json::Json& value, JS::MutableHandleValue out);
// A string property of an object, when present and a string.
bool string_property(JSContext* cx, JS::HandleObject obj, const char* name, std::optional<std::string>& out);
// The display text of a thrown value.
std::string display_value(JSContext* cx, JS::HandleValue v);

// --- memory -----------------------------------------------------------------------------

std::size_t malloc_in_use();
// Private writable memory the process holds now (the kernel's data_vm, which RLIMIT_DATA
// bounds), in bytes.
std::optional<std::size_t> private_writable_bytes();
// Bounds the process's private writable memory to what it holds plus `headroom`; `held` is
// what it held when it was read ahead of the run, if it was.
tovira::platform::Result<void> bound_process_memory(std::size_t headroom, std::optional<std::size_t> held);

}  // namespace tovira_app_server::code_mode::engine_detail
