// Sealed credentials: every secret this program keeps in a store of its own is written as
// "enc:v1:" + Base64(nonce ‖ AES-256-GCM ciphertext ‖ tag) under one 32-byte master key,
// taken from TOVIRA_MASTER_KEY or from `secret.key` beside the store. Values without the
// prefix are legacy plaintext and open unchanged. Nothing is cached: every call reads the
// key afresh, so a replaced key file takes effect at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/sqlite/sqlite.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::credentials {

using Path = std::filesystem::path;

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr const char* kKeyFileName = "secret.key";
inline constexpr const char* kMasterKeyVariable = "TOVIRA_MASTER_KEY";
// The sealed MCP OAuth credential file kept beside the application database.
inline constexpr const char* kOAuthFileName = "mcp-oauth.enc";

// The key file that belongs to a store: the store path with its file name replaced.
Path key_path(const Path& store);

// The version of what the readers of a store decrypt from it, for keeping what they read
// (sqlite::ReadCache): what was committed to the store, and the key file it is opened with.
std::string store_version(const Path& store);
// The key file's part of it alone: its state as a text.
std::string key_version(const Path& store);

// Seals `secret` under the master key; the empty secret seals to the empty string without
// touching the key. `allow_create` lets a missing key file be created.
tovira::platform::Result<std::string> seal_credential(const Path& store, std::string_view secret, bool allow_create);
// The secret of a sealed value; a value without the prefix is returned unchanged. Never
// creates a key file.
tovira::platform::Result<std::string> open_credential(const Path& store, std::string_view stored);

// The 32 key bytes: the environment variable when it is set and not blank (then final,
// even when invalid), else the key file, created when missing and `allow_create` is set.
tovira::platform::Result<std::string> load_key(const Path& store, bool allow_create);
// 64 hexadecimal digits, white space around them ignored.
tovira::platform::Result<std::string> parse_key(std::string_view text);

// Whether any probed column of the application database (providers.api_key,
// search_engine_configs.api_key, plugin_configs.value) already holds a sealed value.
tovira::platform::Result<bool> contains_encrypted_credentials(tovira::platform::sqlite::Connection& conn);

// Whether a write to the application database may create a new master key: only while
// no store that shares its key file holds a sealed value (the probed tables and the MCP
// OAuth file beside the database). Otherwise a lost key file must be restored, never
// silently replaced, or every sealed value made under it would become unopenable.
tovira::platform::Result<bool> may_create_key(tovira::platform::sqlite::Connection& conn, const Path& database);

}  // namespace tovira_app_server::credentials
