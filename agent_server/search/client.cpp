// One search against one service: the request of its kind, the reply read under its caps,
// and the hits cleaned of the engine's key.
#include <atomic>
#include <mutex>

#include "agent_server/search/search.hpp"
#include "agent_server/search/texts.hpp"
#include "platform/http/awaitable.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace tovira_app_server::search::client {

namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace url = tovira::platform::url;
namespace async = tovira::platform::async;
using tovira::platform::Result;

namespace {

// Sends one query to the configured service and returns its hits as title, url and snippet,
// whichever provider answered. `search` checks its input, builds the provider's request, and
// collects the reply through handlers that share a locked `Reading` with it. The status is judged
// before the body, and the body must parse and pass `well_formed` before a hit is read. Each hit
// then goes through `normalise`, which drops or masks what contains the key.
constexpr std::size_t kMaxQueryChars = 2048;
constexpr std::size_t kMaxBodyBytes = 4'194'304;
constexpr std::size_t kMaxSnippetChars = 4000;
constexpr std::chrono::milliseconds kTotalTimeout{20'000};

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

// Guards the one `Options` object returned by `configured`; hold it for each read or write of that
// object.
std::mutex options_lock;
Options& configured() {
  static Options options;
  return options;
}

// Continues after the inserted text, so a replacement that contains the needle can't loop forever.
// An empty needle would match at every position and is returned early.
std::string replace_all(std::string s, std::string_view needle, std::string_view with) {
  if (needle.empty()) return s;
  std::size_t at = 0;
  while ((at = s.find(needle, at)) != std::string::npos) {
    s.replace(at, needle.size(), with);
    at += with.size();
  }
  return s;
}

// Rebuilds the query string so that `q`, `api_key` and `num` appear once, with this search's
// values. An endpoint ending in `?engine=bing&num=50`, with a count of 5, keeps `engine=bing` and
// ends in `num=5`.
std::string serpapi_url(const std::string& endpoint, std::string_view query, std::string_view key, int64_t count) {
  std::size_t q = endpoint.find('?');
  std::string base = endpoint.substr(0, q);
  url::FormPairs kept;
  if (q != std::string::npos)
    for (auto& [name, value] : url::form_decode(std::string_view(endpoint).substr(q + 1)))
      if (name != "q" && name != "num" && name != "api_key") kept.emplace_back(std::move(name), std::move(value));
  bool has_engine = false;
  // An `engine` with an empty value counts as none: it is left out below and "google" is used
  // instead.
  for (const auto& [name, value] : kept) has_engine = has_engine || (name == "engine" && !value.empty());
  url::FormPairs pairs;
  for (auto& p : kept)
    if (has_engine || p.first != "engine") pairs.push_back(std::move(p));
  if (!has_engine) pairs.emplace_back("engine", "google");
  pairs.emplace_back("q", std::string(query));
  pairs.emplace_back("api_key", std::string(key));
  pairs.emplace_back("num", std::to_string(count));
  return base + "?" + url::form_encode(pairs);
}

// The key Aliyun IQS is sent, without a "Bearer " the user may have pasted with it.
std::string iqs_key(const std::string& key) {
  // "Bearer abc" gives "abc", in any letter case. A key whose first word is something else is
  // returned whole, spaces included.
  std::size_t space = key.find(' ');
  if (space != std::string::npos && text::ascii_iequal(std::string_view(key).substr(0, space), "bearer"))
    return std::string(text::trim(std::string_view(key).substr(space + 1)));
  return key;
}

// Admits tab and printable ASCII alone. A line break in the key would otherwise end the header
// early and start another.
bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

const char* hits_member(Provider::Kind kind) {
  switch (kind) {
    case Provider::Kind::Tavily: return "results";
    case Provider::Kind::SerpApi: return "organic_results";
    case Provider::Kind::AliyunIqs: break;
  }
  return "pageItems";
}

constexpr const char* kHitTexts[] = {"title",   "url",     "link",     "content",
                                     "snippet", "summary", "mainText", "markdownText"};

// Whether the reply has the shape the client reads: hit lists of objects whose named members
// are texts.
bool well_formed(const Json& reply) {
  if (!reply.is_object()) return false;
  for (const char* member : {"results", "organic_results", "pageItems"}) {
    const Json* list = json::get(reply, member);
    // All three lists are checked whatever the provider; an absent or null one is fine, as a
    // service normally sends just its own.
    if (!list || list->is_null()) continue;
    if (!list->is_array()) return false;
    for (const Json& hit : *list) {
      // One malformed hit refuses the whole reply rather than being skipped.
      if (!hit.is_object()) return false;
      for (const char* t : kHitTexts)
        if (const Json* v = json::get(hit, t); v && !v->is_null() && !v->is_string()) return false;
    }
  }
  return true;
}

std::optional<std::string> text_member(const Json& hit, const char* name) {
  const Json* v = json::get(hit, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Returns nothing for a hit that can't be shown. `key` must not be empty: `find` matches an empty
// text at once, so every hit would be dropped.
std::optional<Json> normalise(const Json& hit, std::string_view key) {
  auto address = text_member(hit, "url");
  if (!address) address = text_member(hit, "link");
  if (!address) return std::nullopt;
  std::string trimmed(text::trim(*address));
  // An address holding the key is dropped, not masked, since a masked address would no longer lead
  // to the page.
  if (trimmed.find(key) != std::string::npos) return std::nullopt;
  auto parsed = url::parse(trimmed);
  if (!parsed) return std::nullopt;
  if ((parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty() ||
      !parsed->username().empty() || !parsed->password().empty())
    return std::nullopt;
  // The raw check above misses a key that is percent-encoded in the query, so the decoded values
  // are searched too.
  if (parsed->query())
    for (const auto& [name, value] : url::form_decode(*parsed->query()))
      if (value.find(key) != std::string::npos) return std::nullopt;
  std::string title = replace_all(std::string(text::trim(text_member(hit, "title").value_or(""))), key, texts::kHidden);
  std::string snippet;
  // The order is the preference: the first text that isn't blank wins, so a blank `snippet` falls
  // through to `summary`.
  for (const char* name : {"snippet", "summary", "content", "mainText", "markdownText"}) {
    auto v = text_member(hit, name);
    if (v && !text::trim(*v).empty()) {
      snippet = std::string(text::trim(*v));
      break;
    }
  }
  // Masked before it is cut; cutting first could split a key at the limit and leave a part that no
  // longer matches.
  snippet = replace_all(std::move(snippet), key, texts::kHidden);
  std::string_view cut = text::take_chars(snippet, kMaxSnippetChars);
  if (cut.size() < snippet.size()) snippet = std::string(cut) + texts::kTruncated;
  Json out = Json::object();
  out["title"] = std::move(title);
  out["url"] = std::move(trimmed);
  out["snippet"] = std::move(snippet);
  return out;
}

// Shared between the handlers and the waiting coroutine. `head` tells a reply that broke off after
// its status from one that never began.
struct Reading {
  std::mutex lock;
  int status = 0;
  bool head = false;
  bool too_large = false;
  std::string body;
};

}  // namespace

void set_options(Options options) {
  std::lock_guard guard(options_lock);
  configured() = std::move(options);
}

// The arguments are taken by value because the coroutine uses them after it has been suspended,
// when a caller's references might be gone.
async::Task<Result<Json>> search(Engine engine, std::string key, std::string query, int64_t count) {
  std::string q(text::trim(query));
  // The limit counts characters, not bytes, so a query in Chinese gets the same length as one in
  // English.
  if (q.empty() || text::char_count(q) > kMaxQueryChars) co_return fail(texts::kBadQuery);
  if (key.empty()) co_return fail(texts::kNoKey);
  auto provider = Provider::parse(engine.provider);
  if (!provider) co_return std::unexpected(provider.error());
  auto endpoint = provider->endpoint(engine.base_url);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // Zero or less means the default: 0 gives 5, 3 stays 3, and 25 becomes 10.
  int64_t effective = count <= 0 ? 5 : count > 10 ? 10 : count;
  http::ClientOptions options;
  {
    std::lock_guard guard(options_lock);
    options.extra_ca_file = configured().extra_ca_file;
  }
  // The process's shared client; a failed creation is tried again by the next search.
  auto shared = http::shared_client(options);
  if (!shared) co_return fail(texts::kNoClient);

  http::Request request;
  request.headers.push_back({"Accept", "application/json"});
  // The text to look for in the hits, which has to be the key as it was sent.
  std::string hidden = key;
  switch (provider->kind()) {
    case Provider::Kind::Tavily: {
      Json body = Json::object();
      body["api_key"] = key;
      body["query"] = q;
      body["max_results"] = effective;
      body["search_depth"] = "basic";
      body["include_answer"] = false;
      request.method = "POST";
      request.url = *endpoint;
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = json::dump(body);
      break;
    }
    case Provider::Kind::SerpApi:
      request.method = "GET";
      request.url = serpapi_url(*endpoint, q, key, effective);
      break;
    case Provider::Kind::AliyunIqs: {
      // With "Bearer " left on, a reply repeating the bare key would not match and would go
      // unmasked.
      hidden = iqs_key(key);
      if (hidden.empty() || !header_safe(hidden)) co_return fail(texts::kBadIqsKey);
      Json body = Json::object();
      body["query"] = q;
      body["engineType"] = "LiteAdvanced";
      body["contents"] =
          Json::object({{"mainText", true}, {"markdownText", false}, {"summary", false}, {"rerankScore", true}});
      body["advancedParams"] = Json::object({{"numResults", effective}});
      request.method = "POST";
      request.url = *endpoint;
      request.headers.push_back({"Authorization", "Bearer " + hidden, true});
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = json::dump(body);
      break;
    }
  }
  request.total_timeout = kTotalTimeout;
  // A request carrying the key isn't passed on to another address; a 3xx answer counts as a
  // refused status below.
  request.max_redirects = 0;
  request.max_response_bytes = kMaxBodyBytes;

  auto reading = std::make_shared<Reading>();
  http::StreamHandlers handlers;
  handlers.on_head = [reading](const http::ResponseHead& head) {
    std::lock_guard guard(reading->lock);
    reading->head = true;
    reading->status = head.status;
  };
  handlers.on_chunk = [reading](std::string_view piece) {
    // `status` is still 0 until the head has been handled, so this also refuses a piece that comes
    // before it.
    std::lock_guard guard(reading->lock);
    // The body of a refused status is never read.
    if (reading->status < 200 || reading->status > 299) return false;
    // A body of exactly the cap is accepted; the piece that would exceed it is dropped and ends
    // the reading.
    if (reading->body.size() + piece.size() > kMaxBodyBytes) {
      reading->too_large = true;
      return false;
    }
    reading->body.append(piece);
    return true;
  };
  auto sent = co_await http::send_async(**shared, std::move(request), std::move(handlers));
  std::string body;
  int status = 0;
  bool head = false, too_large = false;
  {
    std::lock_guard guard(reading->lock);
    body = std::move(reading->body);
    status = reading->status;
    head = reading->head;
    too_large = reading->too_large;
  }
  // A completed exchange has the final word on the status. This also makes sure that `sent` holds
  // an error wherever `head` is false below.
  if (sent) {
    head = true;
    status = sent->status;
  }
  // Comes before the transport errors: refusing a piece in `on_chunk` can make the send itself
  // fail, and the user should see the HTTP status instead.
  if (head && (status < 200 || status > 299))
    co_return std::unexpected(text::fill(texts::kHttpStatus, std::to_string(status)));
  // A declared length over the cap is refused before the head is handed on.
  if (too_large || (!sent && sent.error().kind == http::ErrorKind::too_large)) co_return fail(texts::kTooLarge);
  if (!head) co_return fail(sent.error().kind == http::ErrorKind::timeout ? texts::kTimedOut : texts::kNoConnection);
  // The head arrived with a good status but the transfer didn't finish, so a partial body is never
  // parsed.
  if (!sent) co_return fail(texts::kBodyFailed);

  auto reply = json::parse_strict(body);
  if (!reply || !well_formed(*reply)) co_return fail(texts::kMalformed);
  // A service can answer 200 and still report a failure in the body. Its own text isn't passed on,
  // just a fixed message.
  if (const Json* error = json::get(*reply, "error"); error && !error->is_null()) co_return fail(texts::kServiceError);
  Json results = Json::array();
  if (const Json* hits = json::get(*reply, hits_member(provider->kind())); hits && hits->is_array())
    for (const Json& hit : *hits) {
      // Counts accepted hits, so dropped ones don't use up the limit: with a limit of 5 and two of
      // eight hits dropped, five are still returned.
      if (static_cast<int64_t>(results.size()) >= effective) break;
      if (auto normal = normalise(hit, hidden)) results.push_back(std::move(*normal));
    }
  Json out = Json::object();
  out["provider"] = engine.provider;
  out["query"] = q;
  out["results"] = std::move(results);
  co_return out;
}

}  // namespace tovira_app_server::search::client
