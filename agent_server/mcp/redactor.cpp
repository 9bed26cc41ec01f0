#include "agent_server/mcp/redactor.hpp"

#include <algorithm>

#include "agent_server/mcp/server.hpp"
#include "agent_server/mcp/texts.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace tovira_app_server::mcp {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;

namespace {

constexpr std::size_t kMinSecret = 4;
constexpr std::size_t kMinArgument = 8;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool credential_name(std::string_view name) {
  std::string u = upper(name);
  for (const char* word : {"KEY", "TOKEN", "SECRET", "PASS"})
    if (u.find(word) != std::string::npos) return true;
  return false;
}

// The value, and after a "Bearer " or "Basic " scheme word also the credentials alone.
void add_value(std::vector<std::string>& out, const std::string& value) {
  out.push_back(value);
  auto space = value.find(' ');
  if (space == std::string::npos) return;
  std::string scheme = upper(std::string_view(value).substr(0, space));
  if (scheme == "BEARER" || scheme == "BASIC") out.push_back(value.substr(space + 1));
}

}  // namespace

Redactor Redactor::for_server(const Server& server, const std::optional<std::string>& bearer_token) {
  std::vector<std::string> candidates;
  if (!server.url.empty()) {
    if (auto u = tovira::platform::url::parse(ptext::trim(server.url)); u && u->query()) {
      // A part without '=' gives an empty value, which the length rule below drops.
      for (auto& [name, value] : tovira::platform::url::form_decode(*u->query()))
        candidates.push_back(std::move(value));
    }
  }
  for (const auto& [name, value] : server.headers) {
    std::string lower = ptext::to_lower(name);
    if (lower == "authorization" || lower == "cookie" || lower == "proxy-authorization" || credential_name(name))
      add_value(candidates, value);
  }
  for (const auto& [name, value] : server.env)
    if (credential_name(name)) add_value(candidates, value);
  std::vector<std::string> kept;
  for (auto& c : candidates)
    if (ptext::trim(c).size() >= kMinSecret) kept.push_back(std::move(c));
  for (const std::string& a : server.args) {
    if (!a.starts_with("--")) continue;
    auto eq = a.find('=');
    if (eq == std::string::npos) continue;
    std::string value = a.substr(eq + 1);
    if (ptext::trim(value).size() >= kMinArgument) kept.push_back(std::move(value));
  }
  if (bearer_token && !bearer_token->empty()) kept.push_back(*bearer_token);
  return of(std::move(kept));
}

Redactor Redactor::of(std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  std::sort(secrets.begin(), secrets.end());
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  Redactor r;
  if (secrets.empty()) return r;
  auto table = std::make_shared<Table>();
  table->list = std::move(secrets);
  for (std::size_t i = 0; i < table->list.size(); ++i)
    table->by_byte[static_cast<unsigned char>(table->list[i][0])].push_back(i);
  for (auto& bucket : table->by_byte)
    std::sort(bucket.begin(), bucket.end(),
              [&](std::size_t a, std::size_t b) { return table->list[a].size() > table->list[b].size(); });
  r.secrets_ = std::move(table);
  return r;
}

std::string Redactor::text(std::string_view in) const {
  if (empty()) return std::string(in);
  const Table& t = *secrets_;
  std::string out;
  out.reserve(in.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto& bucket = t.by_byte[static_cast<unsigned char>(in[i])];
    std::size_t hit = 0;
    for (std::size_t idx : bucket) {
      const std::string& s = t.list[idx];
      if (in.size() - i >= s.size() && in.compare(i, s.size(), s) == 0) {
        hit = s.size();
        break;
      }
    }
    if (hit == 0) {
      ++i;
      continue;
    }
    out.append(in.substr(copied, i - copied));
    out += texts::kMask;
    i += hit;
    copied = i;
  }
  out.append(in.substr(copied));
  return out;
}

bool Redactor::touches(std::string_view in) const {
  if (empty()) return false;
  return text(in) != in;
}

void Redactor::value(json::Json& v) const {
  if (empty()) return;
  if (v.is_string()) {
    v = text(v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    for (auto& e : v) value(e);
  } else if (v.is_object()) {
    json::Json rebuilt = json::Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      json::Json inner = std::move(it.value());
      value(inner);
      rebuilt[text(it.key())] = std::move(inner);
    }
    v = std::move(rebuilt);
  }
}

}  // namespace tovira_app_server::mcp
