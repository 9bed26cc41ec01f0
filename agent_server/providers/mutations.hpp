// Provider changes: the field rules (names, protocols, endpoints, the DashScope token
// plan, capability overrides), the model entry strings, and the one write path of a
// `providers` row with its table definition and the upgrade of older tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/providers/provider.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::providers::mutations {

// ---- field rules -----------------------------------------------------------------------

// Non-empty and without white space around it.
tovira::platform::Result<void> valid_name(std::string_view name);
// One of "chat-completions", "responses", "anthropic-messages", "gemini" (exact).
bool valid_protocol(std::string_view protocol);
bool local(std::string_view type);
// http(s), a host, no credentials, query or fragment; with `local`, plain http only to a
// private or loopback host.
tovira::platform::Result<void> validate_endpoint(std::string_view base_url, bool local);
// The DashScope token plan: its own https endpoint and its own key form, and the two
// never mixed with the pay-as-you-go service.
tovira::platform::Result<void> validate_bailian(std::string_view type, std::string_view base_url,
                                                const std::optional<std::string>& key);
// A capability override object (keys and values of the override table).
tovira::platform::Result<void> validate_capabilities(const Json& value);

// The DashScope endpoints and key form the token-plan rule compares with.
namespace bailian {
inline constexpr std::string_view kTokenPlanHost = "coding.dashscope.aliyuncs.com";
inline constexpr std::string_view kMainlandHost = "dashscope.aliyuncs.com";
inline constexpr std::string_view kInternationalHost = "dashscope-intl.aliyuncs.com";
inline constexpr std::string_view kModelServiceSuffix = "maas.aliyuncs.com";
inline constexpr std::string_view kTokenPlanKeyPrefix = "sk-sp-";
}  // namespace bailian

// ---- model entry strings: name[#marks][@context] ---------------------------------------

struct ModelEntry {
  std::string name;
  uint64_t context_window = 0;
  bool vision = false;
  bool stt = false;
  bool tts = false;
  bool image = false;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

ModelEntry split_model(std::string_view entry);
std::string format_model(const ModelEntry& entry);
// Drops nameless entries and folds names equal under Unicode lower-casing into the first
// (largest context window, union of marks), in order of first appearance.
std::vector<std::string> merge_models(const std::vector<std::string>& entries);

// ---- the providers table ---------------------------------------------------------------

// Read-write connection, busy timeout 5 s; with `create` the directory and the file are
// created when missing.
tovira::platform::Result<tovira::platform::sqlite::Connection> open_write(const Path& database, bool create);
// Adds the columns older tables lack; rows of a table from before routing modes that had
// chosen a protocol by hand become "manual".
tovira::platform::Result<void> ensure_columns(tovira::platform::sqlite::Connection& conn);
std::string sql_error();

// Creates (`update` off) or changes (`update` on) one provider from the page's change
// record and answers its public view. `account` is the sign-in path that may set the
// connection of a subscription provider.
tovira::platform::Result<Json> save(const std::optional<Path>& database, const Json& params, bool update, bool account);
tovira::platform::Result<Json> save_account_provider(const std::optional<Path>& database, const Json& params,
                                                     bool update);
// Removes the row named by `id`; a missing row, table or database is no error.
tovira::platform::Result<void> delete_provider(const std::optional<Path>& database, const Json& params);

}  // namespace tovira_app_server::providers::mutations
