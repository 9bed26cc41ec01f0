// The Code Mode catalog: a turn's tools under unique script names, with their parallel-read
// flags, the searches scripts and the model run over them, and the definitions offered to
// the model in place of the folded tools. Immutable once built; copies share it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::code_mode {

using Json = tovira::platform::json::Json;

struct Entry {
  std::string script_name;
  Json definition;  // name (the raw name), description, parameters
  bool parallel_read = false;
};

class Catalog {
 public:
  Catalog();
  // Builds from the session's tool definitions; `parallel_read` is asked with raw names.
  static Catalog make(std::vector<Json> definitions, const std::function<bool(std::string_view)>& parallel_read);

  // exec, wait, tool_search, tool_describe and read_tool_output's definition as given.
  static std::vector<Json> definitions(const Json& read_tool_output_definition);

  // The answer of tool_search / tool_describe; nullopt for any other name.
  std::optional<tovira::platform::Result<std::string>> discover(std::string_view name, const Json& arguments) const;

  Json summary() const;
  // The summary as compact JSON text, written once when the catalog is built.
  const std::string& summary_text() const { return *summary_text_; }
  std::vector<std::string> names() const;
  bool contains(std::string_view raw_name) const;
  bool parallel_read(std::string_view raw_name) const;
  const std::vector<Entry>& entries() const { return *entries_; }
  const Entry* by_script_name(std::string_view name) const;

 private:
  explicit Catalog(std::shared_ptr<const std::vector<Entry>> e);
  std::shared_ptr<const std::vector<Entry>> entries_;
  std::shared_ptr<const std::string> summary_text_;
};

}  // namespace tovira_app_server::code_mode
