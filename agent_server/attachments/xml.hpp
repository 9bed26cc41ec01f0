// A pull reader over one XML part in memory (libxml2's text reader): start, end and empty
// elements, text, and a DOCTYPE, with local names and raw attribute values. No network, no
// external entities, no DTD loading; a DOCTYPE is reported so callers can refuse it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "platform/result/result.hpp"

namespace tovira_app_server::attachments::xml {

enum class Event { Start, Empty, End, Text, Doctype, Other, Done };

class Reader {
 public:
  explicit Reader(std::string_view bytes);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // The next event, or the parser's own error text.
  tovira::platform::Result<Event> next();
  // The element's name after the first ":" (the whole name without one).
  std::string_view local_name() const;
  std::string_view qualified_name() const;
  // Text or CDATA content of a Text event, line ends normalised to LF.
  std::string_view text() const;
  // An attribute's value by its exact qualified name, references resolved.
  std::optional<std::string> attribute(const char* name) const;
  // The value of the first attribute whose local name is `local` and that has a prefix.
  std::optional<std::string> prefixed_attribute(std::string_view local) const;
  int depth() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovira_app_server::attachments::xml
