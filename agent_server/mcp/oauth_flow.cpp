// URL rules, keys, the flow's HTTP requests and the discovery of the authorization server.
#include "agent_server/mcp/oauth_flow.hpp"

#include <chrono>
#include <limits>
#include <regex>

#include "agent_server/mcp/oauth_texts.hpp"
#include "platform/http/awaitable.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

using tovira::platform::Result;

namespace tovira_app_server::mcp::oauth {

namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
namespace url = tovira::platform::url;
namespace text = tovira::platform::text;
namespace async = tovira::platform::async;

// Whole seconds since the Unix epoch. A clock set before 1970 gives 0, so callers never see a
// negative time.
std::int64_t now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return seconds.count() < 0 ? 0 : seconds.count();
}

namespace flow {

namespace {

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

bool loopback_host(const Url& parsed) {
  const std::string& host = parsed.host();
  if (text::ascii_lower(host) == "localhost") return true;
  if (parsed.host_type() == url::HostType::Ipv4) return (parsed.ipv4() >> 24) == 127;
  if (parsed.host_type() == url::HostType::Ipv6) {
    const auto& a = parsed.ipv6();
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] != 0) return false;
    return a[a.size() - 1] == 1;
  }
  return false;
}

// Removes every trailing slash: "/a//" becomes "/a", and "/" becomes the empty string, which lets
// well_known join paths without doubling a slash.
std::string trim_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// An optional list that is absent or null reads as empty, while a required one must be present as
// an array, though it may be empty. One element that is not a string refuses the whole list; it is
// not skipped.
Result<std::vector<std::string>> text_list(const json::Fields& fields, std::string_view name, bool required) {
  auto found = fields.get(name);
  if (!found) return failure(texts::kFormat);
  std::vector<std::string> out;
  if (!*found || (!required && (*found)->is_null())) {
    if (required) return failure(texts::kFormat);
    return out;
  }
  if (!(*found)->is_array()) return failure(texts::kFormat);
  for (const auto& item : **found) {
    auto s = json::as_str(item);
    if (!s) return failure(texts::kFormat);
    out.emplace_back(*s);
  }
  return out;
}

Result<json::Fields> object_fields(const json::Json& value) {
  if (!value.is_object()) return failure(texts::kFormat);
  auto fields = json::Fields::of(value, "struct");
  if (!fields) return failure(texts::kFormat);
  return std::move(*fields);
}

}  // namespace

// The rule each address must pass before discover contacts it or hands on an authorization or
// token endpoint. Plain http is accepted for loopback hosts alone. Login data or a fragment is
// refused with the same message as a wrong scheme.
Result<Url> safe_url(std::string_view input) {
  auto parsed = url::parse(text::trim(input));
  if (!parsed) return failure(texts::kBadUrl);
  bool ok = !parsed->host().empty() && parsed->username().empty() && parsed->password().empty() &&
            !parsed->fragment().has_value() &&
            (parsed->scheme() == "https" || (parsed->scheme() == "http" && loopback_host(*parsed)));
  if (!ok) return failure(texts::kNeedsHttps);
  return std::move(*parsed);
}

// Gives a resource one spelling, so that two addresses can be compared as strings. Only the root's
// slash is dropped: a path "/" goes, whereas "/mcp/" keeps its slash and differs from "/mcp". With
// query and fragment excluded, the root's href ends in that slash.
Result<std::string> resource_key(std::string_view input) {
  auto parsed = safe_url(input);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->query().has_value()) return failure(texts::kQuery);
  std::string key = parsed->href();
  if (parsed->pathname() == "/") key = trim_slashes(std::move(key));
  return key;
}

// Looser than resource_key: slashes are cut from any path, so issuers ending in "/tenant/" and
// "/tenant" compare equal.
Result<std::string> issuer_key(std::string_view input) { return resource_key(trim_slashes(std::string(input))); }

// For the path "/tenant" and the name "x", `inserted` gives "/.well-known/x/tenant" and `appended`
// gives "/tenant/.well-known/x". For a root path both give the same address. A query of the base
// is not carried over.
Url well_known(const Url& base, std::string_view name, Placement placement) {
  std::string path = trim_slashes(base.pathname());
  std::string document = "/.well-known/" + std::string(name);
  std::string full = placement == Placement::inserted ? document + path : path + document;
  // The origin of a parsed URL with a path that came from one always parses again.
  auto made = url::parse(base.origin() + full);
  return made ? std::move(*made) : base;
}

Result<std::shared_ptr<http::Client>> http_client(const ClientSettings& settings) {
  http::ClientOptions options;
  options.extra_ca_file = settings.extra_ca_file;
  auto client = http::shared_client(options);
  if (!client) return failure(texts::kClient);
  return std::move(*client);
}

// Succeeds as soon as a response head has arrived, whatever its status; `unreachable` is the error
// when none did. The strings are taken by value because the coroutine outlives the caller's
// expression, but `client` is a reference and must live until the task ends.
async::Task<Result<Answer>> send(http::Client& client, std::string method, std::string target, Pairs headers,
                                 std::string body, std::string unreachable) {
  struct Seen {
    bool head = false;
    Answer answer;
  };
  // Shared between the handlers and this coroutine, so what arrived is still known when the
  // transfer itself ends in an error.
  auto seen = std::make_shared<Seen>();
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(target);
  for (auto& [name, value] : headers) request.headers.push_back({name, value, name == "Authorization"});
  request.body = std::move(body);
  request.total_timeout = kRequestLimit;
  // A redirect's target would not have passed safe_url, so none is followed.
  request.max_redirects = 0;
  // The flow bounds a 2xx body itself (below) and never reads any other: a cap of the
  // transport would end the answer first, with a failure that names no size at all.
  request.max_response_bytes = std::numeric_limits<std::uint64_t>::max();
  http::StreamHandlers handlers;
  handlers.on_head = [seen](const http::ResponseHead& head) {
    seen->head = true;
    seen->answer.status = head.status;
    seen->answer.headers = head.headers.items;
  };
  handlers.on_chunk = [seen](std::string_view piece) {
    Answer& a = seen->answer;
    // Only a 2xx body is ever read; the rest of a refusal is left on the wire.
    if (a.status < 200 || a.status > 299) return false;
    // Tested before appending, so the stored body never exceeds kMaxBody; one of exactly that size
    // is still accepted.
    if (a.body.size() + piece.size() > kMaxBody) {
      a.body_state = Answer::Body::too_large;
      return false;
    }
    a.body.append(piece);
    return true;
  };
  auto result = co_await http::send_async(client, std::move(request), std::move(handlers));
  if (!seen->head) co_return failure(unreachable);
  Answer answer = std::move(seen->answer);
  bool success = answer.status >= 200 && answer.status <= 299;
  // Stopping in on_chunk may itself surface as a transport error. So `failed` is set only for a
  // 2xx body not already marked too large, and a refusal keeps its plain status.
  if (!result && success && answer.body_state == Answer::Body::complete) answer.body_state = Answer::Body::failed;
  co_return answer;
}

// A request without headers or body. The address is copied out of `target` first, so the transfer
// does not depend on the caller's object.
async::Task<Result<Answer>> request(http::Client& client, std::string method, const Url& target) {
  std::string address = target.href();
  std::string unreachable = texts::kConnect;
  Pairs headers;
  std::string body;
  co_return co_await send(client, std::move(method), std::move(address), std::move(headers), std::move(body),
                          std::move(unreachable));
}

// Returns the body text without parsing it. The status is judged first because a refusal has an
// empty body that would otherwise look complete.
Result<std::string> json_body(const Answer& answer) {
  if (answer.status < 200 || answer.status > 299) {
    return std::unexpected(text::fill(texts::kStatus, std::to_string(answer.status)));
  }
  if (answer.body_state == Answer::Body::too_large) return failure(texts::kTooLarge);
  if (answer.body_state == Answer::Body::failed) return failure(texts::kRead);
  return answer.body;
}

// Reads the first usable Bearer challenge; later ones are ignored, even if that one names neither
// parameter. A header with bytes outside tab and printable ASCII is passed over.
std::map<std::string, std::string> challenge_params(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::string> out;
  // Group 1 is the name, group 2 a quoted value, group 3 a bare one. A name must follow the start
  // or a comma, so "error_scope=x" is not read as scope. From scope="a b", resource_metadata=x
  // come the values "a b" and "x".
  static const std::regex pattern(
      R"re((?:^|,)[ \t]*(resource_metadata|scope)[ \t]*=[ \t]*(?:"([^"\\]*)"|([^, \t]+)))re", std::regex::icase);
  for (const auto& [name, value] : headers) {
    if (text::ascii_lower(name) != "www-authenticate") continue;
    bool visible = true;
    for (unsigned char c : value)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) visible = false;
    if (!visible) continue;
    auto space = value.find(' ');
    if (space == std::string::npos || text::ascii_lower(std::string_view(value).substr(0, space)) != "bearer") continue;
    // Must be a named string that outlives the loop, as the matches point into it.
    std::string params = value.substr(space + 1);
    for (auto it = std::sregex_iterator(params.begin(), params.end(), pattern); it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      out[text::ascii_lower(m[1].str())] = m[2].matched ? m[2].str() : m[3].str();
    }
    break;
  }
  return out;
}

// Checks the shape of the document only. Whether it describes the right resource, and whether its
// server list is empty, is decided in discover.
Result<ProtectedResource> parse_protected_resource(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return failure(texts::kFormat);
  auto fields = TRY(object_fields(*parsed));
  ProtectedResource doc;
  auto resource = fields.string("resource");
  if (!resource) return failure(texts::kFormat);
  doc.resource = std::move(*resource);
  doc.authorization_servers = TRY(text_list(fields, "authorization_servers", true));
  doc.scopes_supported = TRY(text_list(fields, "scopes_supported", false));
  return doc;
}

Result<AuthorizationServer> parse_authorization_server(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return failure(texts::kFormat);
  auto fields = TRY(object_fields(*parsed));
  AuthorizationServer doc;
  // These three are required, and the first that cannot be read ends the parse. The pointers write
  // straight into `doc`, which is dropped on failure.
  for (auto [name, target] :
       {std::pair{"issuer", &doc.issuer}, std::pair{"authorization_endpoint", &doc.authorization_endpoint},
        std::pair{"token_endpoint", &doc.token_endpoint}}) {
    auto value = fields.string(name);
    if (!value) return failure(texts::kFormat);
    *target = std::move(*value);
  }
  auto registration = fields.opt_string("registration_endpoint");
  if (!registration) return failure(texts::kFormat);
  doc.registration_endpoint = std::move(*registration);
  doc.scopes_supported = TRY(text_list(fields, "scopes_supported", false));
  // Left out, this list is empty, which discover treats as no support for S256.
  doc.code_challenge_methods_supported = TRY(text_list(fields, "code_challenge_methods_supported", false));
  doc.token_endpoint_auth_methods_supported = TRY(text_list(fields, "token_endpoint_auth_methods_supported", false));
  auto iss = fields.opt_bool("authorization_response_iss_parameter_supported");
  if (!iss) return failure(texts::kFormat);
  // An absent flag means false, but one that cannot be read refuses the document.
  doc.authorization_response_iss_parameter_supported = iss->value_or(false);
  return doc;
}

// Goes from the resource to its metadata, from there to the issuer, and from the issuer to the
// authorization server's metadata; each step uses only what the previous one verified. `key` must
// already be in the form resource_key produces, since it is compared with that form below.
async::Task<Result<Discovery>> discover(http::Client& client, std::string key, std::string hint) {
  auto server = safe_url(key);
  if (!server) co_return std::unexpected(server.error());
  std::map<std::string, std::string> challenge;
  {
    std::string method = "GET";
    // Sent without credentials to provoke a challenge. A failed probe is not an error: it leaves
    // the challenge empty and the search continues at the well-known address.
    auto probe = co_await request(client, std::move(method), *server);
    if (probe && (probe->status == 401 || probe->status == 403)) challenge = challenge_params(probe->headers);
    // The hint fills in only when the server named no metadata address itself. Either one still
    // has to pass safe_url.
    if (!challenge.contains("resource_metadata") && !hint.empty()) challenge["resource_metadata"] = hint;
  }

  Result<Answer> metadata = failure(texts::kConnect);
  if (auto given = challenge.find("resource_metadata"); given != challenge.end()) {
    auto address = safe_url(given->second);
    if (!address) co_return std::unexpected(address.error());
    std::string method = "GET";
    metadata = co_await request(client, std::move(method), *address);
  } else {
    Url first = well_known(*server, "oauth-protected-resource", Placement::inserted);
    std::string method = "GET";
    metadata = co_await request(client, std::move(method), first);
    // For the path "/mcp", the first try ends in "oauth-protected-resource/mcp" and the second
    // drops "/mcp". At the root both would be the same address, so there is no second try.
    // Statuses other than 404 are final.
    if (metadata && metadata->status == 404 && server->pathname() != "/") {
      auto root = url::parse(server->origin() + "/");
      Url fallback = well_known(root ? *root : *server, "oauth-protected-resource", Placement::inserted);
      std::string again = "GET";
      metadata = co_await request(client, std::move(again), fallback);
    }
  }
  if (!metadata) co_return std::unexpected(metadata.error());
  auto resource_body = json_body(*metadata);
  if (!resource_body) co_return std::unexpected(resource_body.error());
  auto resource = parse_protected_resource(*resource_body);
  if (!resource) co_return std::unexpected(resource.error());
  auto named = resource_key(resource->resource);
  if (!named) co_return std::unexpected(named.error());
  // Without this match, metadata written for another resource could choose the authorization
  // server for this one.
  if (*named != key) co_return failure(texts::kResourceMismatch);
  if (resource->authorization_servers.empty()) co_return failure(texts::kNoServers);
  // Only the first listed server is considered; if it fails, the others are not tried.
  auto issuer_text = issuer_key(resource->authorization_servers.front());
  if (!issuer_text) co_return std::unexpected(issuer_text.error());
  auto issuer = safe_url(*issuer_text);
  if (!issuer) co_return std::unexpected(issuer.error());

  Url oauth_document = well_known(*issuer, "oauth-authorization-server", Placement::inserted);
  std::string method = "GET";
  auto answer = co_await request(client, std::move(method), oauth_document);
  // The OpenID document goes after the issuer's path, not before it, and is asked for only on a
  // 404. Any other failure is reported as it stands.
  if (answer && answer->status == 404) {
    Url openid = well_known(*issuer, "openid-configuration", Placement::appended);
    std::string again = "GET";
    answer = co_await request(client, std::move(again), openid);
  }
  if (!answer) co_return std::unexpected(answer.error());
  auto server_body = json_body(*answer);
  if (!server_body) co_return std::unexpected(server_body.error());
  auto doc = parse_authorization_server(*server_body);
  if (!doc) co_return std::unexpected(doc.error());
  auto stated = issuer_key(doc->issuer);
  if (!stated) co_return std::unexpected(stated.error());
  // Both sides go through issuer_key, because href() writes a root issuer with a slash that the
  // document may omit. The document must name the issuer it was fetched for.
  auto expected = issuer_key(issuer->href());
  if (!expected || *stated != *expected) co_return failure(texts::kIssuerMismatch);
  // Nothing from remote metadata is ever opened or called unless it passes the URL rule.
  for (const std::string* endpoint : {&doc->authorization_endpoint, &doc->token_endpoint})
    if (auto checked = safe_url(*endpoint); !checked) co_return std::unexpected(checked.error());
  bool s256 = false;
  for (const auto& m : doc->code_challenge_methods_supported) s256 = s256 || m == "S256";
  if (!s256) co_return failure(texts::kNoPkce);

  Discovery found;
  // The scope from the challenge takes precedence. Otherwise all supported scopes are joined by
  // spaces: "a" and "b" give "a b", and an empty list gives an empty scope.
  if (auto scope = challenge.find("scope"); scope != challenge.end()) {
    found.scope = scope->second;
  } else {
    for (std::size_t i = 0; i < doc->scopes_supported.size(); ++i) {
      if (i > 0) found.scope += ' ';
      found.scope += doc->scopes_supported[i];
    }
  }
  // Moved last, since the loop above still reads the scopes from `doc`.
  found.server = std::move(*doc);
  co_return found;
}

}  // namespace flow
}  // namespace tovira_app_server::mcp::oauth
