#include "agent_server/mcp/server.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "agent_server/mcp/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::mcp {

namespace json = tovira::platform::json;
namespace purl = tovira::platform::url;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

constexpr std::size_t kMaxEnabled = 64;

// The keys of a row in positional order.
constexpr std::array<std::string_view, 11> kKeys = {
    "id", "label", "transport", "enabled", "url", "headers", "command", "args", "env", "oauth", "mobileConnection"};

bool has_control(std::string_view s) {
  // Code points below 32 and from 127 to 159 (U+0080..U+009F are C2 80..C2 9F in UTF-8).
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

Result<std::vector<std::pair<std::string, std::string>>> string_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string(texts::kRowInvalid));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return std::unexpected(std::string(texts::kRowInvalid));
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

}  // namespace

Result<Server> Server::parse(const Json& row) {
  const std::string invalid = texts::kRowInvalid;
  // A positional row lists the values in key order; an object names them.
  std::map<std::string_view, const Json*> found;
  if (row.is_array()) {
    if (row.size() > kKeys.size()) return std::unexpected(invalid);
    for (std::size_t i = 0; i < row.size(); ++i) found[kKeys[i]] = &row[i];
  } else if (row.is_object()) {
    for (auto key : kKeys)
      if (auto it = row.find(std::string(key)); it != row.end()) found[key] = &*it;
  } else {
    return std::unexpected(invalid);
  }
  auto at = [&](std::string_view k) -> const Json* {
    auto it = found.find(k);
    return it == found.end() ? nullptr : it->second;
  };
  Server s;
  const Json* id = at("id");
  const Json* label = at("label");
  const Json* transport = at("transport");
  const Json* enabled = at("enabled");
  if (!id || !id->is_string() || !label || !label->is_string() || !transport || !transport->is_string() || !enabled ||
      !enabled->is_boolean())
    return std::unexpected(invalid);
  s.id = id->get<std::string>();
  s.label = label->get<std::string>();
  auto t = transport->get<std::string>();
  if (t == "stdio")
    s.transport = Transport::Stdio;
  else if (t == "http")
    s.transport = Transport::Http;
  else
    return std::unexpected(invalid);
  s.enabled = enabled->get<bool>();
  if (const Json* v = at("url")) {
    if (!v->is_string()) return std::unexpected(invalid);
    s.url = v->get<std::string>();
  }
  if (const Json* v = at("headers")) {
    auto m = string_map(*v);
    if (!m) return std::unexpected(m.error());
    s.headers = std::move(*m);
  }
  if (const Json* v = at("command")) {
    if (!v->is_string()) return std::unexpected(invalid);
    s.command = v->get<std::string>();
  }
  if (const Json* v = at("args")) {
    if (!v->is_array()) return std::unexpected(invalid);
    for (const Json& a : *v) {
      if (!a.is_string()) return std::unexpected(invalid);
      s.args.push_back(a.get<std::string>());
    }
  }
  if (const Json* v = at("env")) {
    auto m = string_map(*v);
    if (!m) return std::unexpected(m.error());
    s.env = std::move(*m);
  }
  if (const Json* v = at("oauth")) {
    if (!v->is_boolean()) return std::unexpected(invalid);
    s.oauth = v->get<bool>();
  }
  if (const Json* v = at("mobileConnection")) {
    if (!v->is_string() && !v->is_null()) return std::unexpected(invalid);
  }
  if (s.id.empty() || s.id.size() > 128 || s.label.size() > 160 || has_control(s.id) || has_control(s.label))
    return std::unexpected(std::string(texts::kNameInvalid));
  return s;
}

std::string Server::name() const {
  auto trimmed = ptext::trim(label);
  return trimmed.empty() ? id : std::string(trimmed);
}

Result<purl::Url> endpoint(std::string_view address) {
  std::string_view text = ptext::trim(address);
  auto parsed = purl::parse(text);
  if (!parsed) {
    // An absolute address of another scheme is refused for its scheme, not as unreadable.
    auto colon = text.find("://");
    bool scheme =
        colon != std::string_view::npos && colon > 0 && std::all_of(text.begin(), text.begin() + colon, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    return std::unexpected(std::string(scheme ? texts::kAddressRefused : texts::kAddressInvalid));
  }
  const purl::Url& u = *parsed;
  if ((u.scheme() != "http" && u.scheme() != "https") || u.host().empty() || !u.username().empty() ||
      !u.password().empty() || u.fragment().has_value())
    return std::unexpected(std::string(texts::kAddressRefused));
  return u;
}

Fingerprint fingerprint(const Json& row) {
  auto digest = tovira::platform::crypto::sha256(json::dump(row));
  Fingerprint out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

Enabled enabled_servers(const std::vector<Json>& rows) {
  Enabled out;
  std::set<std::string> names, ids, dup_names, dup_ids;
  std::size_t considered = 0;
  for (const Json& row : rows) {
    const Json* enabled = row.is_object() ? json::get(row, "enabled") : nullptr;
    if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    if (++considered > kMaxEnabled) break;
    auto parsed = Server::parse(row);
    if (!parsed) {
      auto label = json::get_str(row, "label");
      out.errors[label ? std::string(*label) : std::string(texts::kSourceFile)] = parsed.error().message;
      continue;
    }
    std::string name = parsed->name();
    if (!names.insert(name).second) dup_names.insert(name);
    if (!ids.insert(parsed->id).second) dup_ids.insert(parsed->id);
    out.servers.emplace_back(std::move(*parsed), fingerprint(row));
  }
  std::vector<std::pair<Server, Fingerprint>> kept;
  for (auto& pair : out.servers) {
    std::string name = pair.first.name();
    if (dup_names.count(name) || dup_ids.count(pair.first.id)) {
      out.errors[name] = texts::kNameDuplicate;
      continue;
    }
    kept.push_back(std::move(pair));
  }
  out.servers = std::move(kept);
  return out;
}

}  // namespace tovira_app_server::mcp
