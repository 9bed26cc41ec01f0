// Provider records: one row of the `providers` table of the application database, read
// into memory. Reading never writes: the database is opened read-only and nothing is kept
// between calls. Routes, profiles and the public view of a record live in routes.hpp and
// list.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::providers {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

// Provider types that behave differently somewhere in this module.
namespace types {
inline constexpr std::string_view kOpenaiCompatible = "openai-compatible";
inline constexpr std::string_view kOpenai = "openai";
inline constexpr std::string_view kAzure = "azure";
inline constexpr std::string_view kOpenrouter = "openrouter";
inline constexpr std::string_view kClaude = "claude";
inline constexpr std::string_view kGemini = "gemini";
inline constexpr std::string_view kQwen = "qwen";
inline constexpr std::string_view kQwenGlobal = "qwen-global";
inline constexpr std::string_view kQwenTokenPlan = "qwen-token-plan";
inline constexpr std::string_view kKimi = "kimi";
inline constexpr std::string_view kChatgptPlan = "chatgpt-plan";
inline constexpr std::string_view kGithubCopilot = "github-copilot";
inline constexpr std::string_view kVertex = "vertex";
inline constexpr std::string_view kVertexClaude = "vertex-claude";
inline constexpr std::string_view kOllama = "ollama";
inline constexpr std::string_view kLmStudio = "lm-studio";
inline constexpr std::string_view kLocal = "local";
}  // namespace types

namespace protocols {
inline constexpr std::string_view kChat = "chat-completions";
inline constexpr std::string_view kResponses = "responses";
inline constexpr std::string_view kAnthropic = "anthropic-messages";
inline constexpr std::string_view kGemini = "gemini";
}  // namespace protocols

struct Provider {
  int64_t id = 0;
  int64_t revision = 1;
  std::string name;
  std::string type;
  std::string api_protocol = std::string(protocols::kChat);
  bool manual_routing = false;
  std::string base_url;  // as stored, not trimmed
  bool enabled = true;
  std::string api_key;  // sealed or legacy plaintext, as stored
  std::vector<std::string> models;
  Json model_metadata = Json::object();
  Json model_overrides = Json::object();
  Json capability_overrides = Json::object();

  // "local", "ollama" and "lm-studio": services on this machine or the local network,
  // which need no key.
  static bool is_local(std::string_view type);

  // The service behind the endpoint (routes.cpp).
  std::string profile() const;
  // The default endpoint for a protocol; empty when there is none.
  std::string default_endpoint(std::string_view protocol) const;
  // The capability route of one model: {apiProtocol, source, capabilities, evidence}.
  Json route(std::string_view model, const std::optional<std::string>& key) const;
  // The cached metadata carried over for this endpoint and key, stamped with their identity.
  Json catalog_metadata(std::string_view key) const;
  // The page's view of the record: never the key or any stored credential (list.cpp).
  Json public_view(const Path& database) const;

  friend bool operator==(const Provider&, const Provider&) = default;
};

// The identity that binds cached metadata to an endpoint and key: SHA-256 hex of
// type NUL base_url NUL key.
std::string identity(const Provider& provider, std::string_view key);

// Opens the application database read-only (never creates it), busy timeout 5 s.
tovira::platform::Result<tovira::platform::sqlite::Connection> open(const Path& database);

// A row that cannot be read into a record; each caller reports it in its own words.
struct RowError {};

// The optional-text reader: a missing column or NULL is empty, TEXT and BLOB must be
// UTF-8, numbers make the row unreadable.
std::expected<std::string, RowError> field(const tovira::platform::sqlite::Statement& row, std::string_view column);
std::expected<Provider, RowError> read_provider(const tovira::platform::sqlite::Statement& row);

// The row with this id through `sql` (a "SELECT * ... WHERE id = ?" statement); nullopt
// when there is none. Prepare, step and row failures are all a RowError.
std::expected<std::optional<Provider>, RowError> find(tovira::platform::sqlite::Connection& conn, int64_t id,
                                                      std::string_view sql = "SELECT * FROM providers WHERE id = ?");

// `message` with its "{}" replaced by `value`.
using tovira::platform::text::fill;

}  // namespace tovira_app_server::providers
