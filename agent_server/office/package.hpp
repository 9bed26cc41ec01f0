// Office packages written in memory: parts stored with fixed entry options (Deflate, the
// 1980-01-01 timestamp) so the same input gives the same bytes, and the XML text helpers
// every writer shares.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent_server/office/office.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::office {

inline constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// "{}" takes the next argument and "{N}" the N-th; no other format specifiers.
std::string format_list(std::string_view pattern, const std::vector<std::string>& args);
inline std::string text_of(std::string_view s) { return std::string(s); }
inline std::string text_of(const std::string& s) { return s; }
inline std::string text_of(const char* s) { return s; }
template <typename N>
requires std::is_integral_v<N> std::string text_of(N n) { return std::to_string(n); }
template <typename... A>
std::string format(std::string_view pattern, const A&... args) {
  return format_list(pattern, {text_of(args)...});
}

using Parts = std::vector<std::pair<std::string, std::string>>;

// A new package holding `parts` in order.
tovira::platform::Result<std::string> new_package(const Parts& parts);
// `existing` with the named entries replaced in place (new names follow the old entries in
// the given order) and the `removed` entries left out; every other entry keeps its stored,
// compressed bytes, and the archive comment stays.
tovira::platform::Result<std::string> patch_package(std::string_view existing, const Parts& parts,
                                                    const std::vector<std::string>& removed = {});

// Fails when the text is longer than `limit` bytes or holds a character XML forbids.
tovira::platform::Result<void> validate_xml_text(std::string_view text, std::size_t limit);
void escape_xml(std::string& out, std::string_view text);
// Appends what the reference named `name` (between "&" and ";") stands for: one of the
// five predefined entities, or a character reference to a character XML allows.
enum class Reference : uint8_t { Decoded, BadCharacter, UnknownEntity };
Reference decode_reference(std::string_view name, std::string& out);
// The content of one text run: text elements, tab and break elements.
void run_content(std::string& out, std::string_view prefix, std::string_view attributes, std::string_view text);
std::string core_properties(std::string_view title);
// Whether the last path component's extension (after its last dot, a leading dot alone
// giving none) is one of `allowed`, ignoring ASCII case.
bool extension_is(std::string_view path, std::initializer_list<std::string_view> allowed);

}  // namespace tovira_app_server::office
