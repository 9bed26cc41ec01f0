/*
 * Turns the phone's selection of MCP servers into server rows that can be mounted, with an error
 * text for each member that fails. A member either names a stored connection, which load fetches
 * and read_text decodes, or carries its parameters itself, which read takes directly. Both kinds
 * then pass through validate, so a row is built from checked values alone. One bad member does not
 * stop the others: its error is filed under its name and the loop goes on.
 */
#include "agent_server/mcp/mobile.hpp"

#include <array>
#include <set>

#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace tovira_app_server::mcp::mobile {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
namespace purl = tovira::platform::url;
using tovira::platform::Result;

namespace {

// The order matters: the array form is matched to these keys by position. An array of two strings
// sets id and url and leaves headers empty and enabled false.
constexpr std::array<std::string_view, 4> kKeys = {"id", "url", "headers", "enabled"};
constexpr std::size_t kMaxUrlBytes = 4096;
constexpr std::size_t kMaxHeaders = 12;
constexpr std::size_t kMaxValueBytes = 8192;
constexpr std::size_t kMaxIdBytes = 80;

// Anything that is not id, url or headers is taken as the boolean, so a new entry in kKeys needs
// its own branch here. A failure can leave `out` half filled; read then drops it.
bool field(Saved& out, std::string_view key, const Json& v) {
  if (key == "id" || key == "url") {
    if (!v.is_string()) return false;
    (key == "id" ? out.id : out.url) = v.get<std::string>();
    return true;
  }
  if (key == "headers") {
    if (!v.is_object()) return false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_string()) return false;
      out.headers.emplace_back(it.key(), it.value().get<std::string>());
    }
    return true;
  }
  if (!v.is_boolean()) return false;
  out.enabled = v.get<bool>();
  return true;
}

// The characters HTTP allows in a header name. Space and colon are outside the set, so a name
// cannot run into its value.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool plain_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// The read has two levels: an outer failure is a store error, an empty inner value means the row
// is gone. The id inside the text must equal the requested one, so a text without an id, which
// decodes to an empty one, is refused too.
Result<Saved> read_saved(const std::filesystem::path& database, plugin_configs::Connection& conn, std::string_view id) {
  auto value = plugin_configs::read(database, conn, {kPlugin, id, kKey});
  if (!value) return std::unexpected(std::string(texts::kStore));
  if (!*value) return std::unexpected(std::string(texts::kRemoved));
  auto saved = Saved::read_text(**value);
  if (!saved || saved->id != id) return std::unexpected(std::string(texts::kStore));
  return std::move(*saved);
}

}  // namespace

std::optional<Saved> Saved::read(const Json& value) {
  Saved out;
  if (value.is_array()) {
    // A shorter array is accepted and the remaining members keep their defaults; a fifth element
    // has no key to belong to.
    if (value.size() > kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!field(out, kKeys[i], value[i])) return std::nullopt;
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::string_view key : kKeys)
      if (it.key() == key && !field(out, key, it.value())) return std::nullopt;
  }
  return out;
}

std::optional<Saved> Saved::read_text(std::string_view text) {
  // A key given twice leaves its meaning open: the whole text is refused.
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  return read(*parsed);
}

// Consumes the object and builds a new one, so a caller sees either a fully normalised connection
// or an error. `address` is a view into url, which therefore must stay untouched until the checks
// are done.
Result<Saved> Saved::validate() && {
  std::string_view address = ptext::trim(url);
  auto parsed = purl::parse(address);
  // The test for a successful parse comes first because the later terms dereference it.
  // Placeholder brackets are sought in the typed text, not in href(), since URL parsing may
  // percent-encode them: a path like /mcp/<token> would then slip by.
  bool endpoint = parsed && address.size() <= kMaxUrlBytes && parsed->scheme() == "https" && !parsed->host().empty() &&
                  parsed->username().empty() && parsed->password().empty() && !parsed->fragment().has_value() &&
                  address.find_first_of("{}<>") == std::string_view::npos;
  if (!endpoint) return std::unexpected(std::string(texts::kEndpoint));
  if (headers.size() > kMaxHeaders) return std::unexpected(std::string(texts::kTooManyHeaders));
  static const std::set<std::string, std::less<>> managed = {
      "te",         "host",         "accept",        "upgrade",        "trailer",
      "connection", "content-type", "last-event-id", "content-length", "transfer-encoding"};
  std::vector<std::pair<std::string, std::string>> kept;
  std::set<std::string> seen;
  for (const auto& [raw_name, raw_value] : headers) {
    std::string_view name = ptext::trim(raw_name);
    std::string_view value = ptext::trim(raw_value);
    // The empty name needs its own test, as all_of is true for an empty range.
    if (name.empty() || !std::all_of(name.begin(), name.end(), token_char))
      return std::unexpected(std::string(texts::kBadHeader));
    std::string lower = ptext::ascii_lower(name);
    if (value.empty() || value.size() > kMaxValueBytes) return std::unexpected(std::string(texts::kBadHeader));
    // Tab and the bytes 32 to 126 pass. CR (13) and LF (10) do not, so a value cannot begin
    // another header line.
    for (char ch : value) {
      auto c = static_cast<unsigned char>(ch);
      if (c != '\t' && (c < 32 || c > 126)) return std::unexpected(std::string(texts::kBadHeader));
    }
    if (lower.starts_with("mcp-") || lower.starts_with("proxy-"))
      return std::unexpected(std::string(texts::kBadHeader));
    if (managed.contains(lower)) return std::unexpected(ptext::fill(texts::kManaged, lower));
    // Compared in lower case, so "X-Key" beside "x-key" counts as a duplicate. The set takes a
    // copy, which leaves `lower` free to be moved below.
    if (!seen.insert(lower).second) return std::unexpected(std::string(texts::kBadHeader));
    kept.emplace_back(std::move(lower), std::string(value));
  }
  Saved out;
  out.id = std::move(id);
  out.enabled = enabled;
  out.url = parsed->href();
  out.headers = std::move(kept);
  return out;
}

// The id is checked before the database is opened, so a malformed one costs no access and reports
// kInvalid, not a store error.
Result<Saved> load(const std::filesystem::path& database, std::string_view id) {
  if (!plain_id(id)) return std::unexpected(std::string(texts::kInvalid));
  auto conn = plugin_configs::open(database, false);
  if (!conn) return std::unexpected(std::string(texts::kStore));
  if (!*conn) return std::unexpected(std::string(texts::kRemoved));
  return read_saved(database, **conn, id);
}

std::pair<std::vector<Json>, std::map<std::string, std::string>> Mobile::rows(const Json& selection) const {
  std::vector<Json> rows;
  std::map<std::string, std::string> errors;
  if (!selection.is_object()) return {rows, errors};
  std::size_t taken = 0;
  // Failed members count towards the limit as well. Members past it get neither a row nor an
  // error.
  for (auto it = selection.begin(); it != selection.end() && taken < kMaxSelected; ++it, ++taken) {
    const std::string& name = it.key();
    const Json& value = it.value();
    const Json* named = value.is_object() ? json::get(value, "mobileConnection") : nullptr;
    Result<Saved> saved = std::unexpected(std::string(texts::kInvalid));
    if (named && named->is_string()) {
      // Without a database a well-formed id reports kRemoved and a malformed one kInvalid, the
      // same distinction load makes.
      if (database_)
        saved = load(*database_, named->get_ref<const std::string&>());
      else
        saved = plain_id(named->get_ref<const std::string&>()) ? std::unexpected(std::string(texts::kRemoved))
                                                               : std::unexpected(std::string(texts::kInvalid));
      if (saved && !saved->enabled) saved = std::unexpected(std::string(texts::kDisabled));
    } else if (auto inline_saved = Saved::read(value)) {
      // Parameters given with the turn are used whatever their own `enabled` says.
      saved = std::move(*inline_saved);
    }
    if (saved) saved = std::move(*saved).validate();
    if (!saved) {
      errors[name] = saved.error().message;
      continue;
    }
    Json headers = Json::object();
    for (auto& [header, text] : saved->headers) headers[header] = text;
    Json row = Json::object();
    // The row goes by the selection's member name, not by the id stored with the connection; that
    // reference stays in mobileConnection, which is null for plain inline parameters.
    row["id"] = name;
    row["label"] = name;
    row["enabled"] = true;
    row["transport"] = "http";
    row["url"] = saved->url;
    row["headers"] = std::move(headers);
    row["mobileConnection"] = named ? *named : Json();
    rows.push_back(std::move(row));
  }
  return {rows, errors};
}

}  // namespace tovira_app_server::mcp::mobile
