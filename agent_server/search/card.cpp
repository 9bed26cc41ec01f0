// The draft of a search configuration card: the engine as it would be saved, the key to test
// it with, and the row it replaces. A stored key is kept only for the same provider and the
// same origin, so it is never sent to another service or another host.
#include "agent_server/search/search.hpp"
#include "agent_server/search/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::search {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

// Builds a draft from the card's values laid over the stored row, settles which key goes with it,
// and later saves it. `prepare` resolves the address before it looks at any key, so a bad provider
// or address ends the draft first. `save` then uses the row and values that `prepare` left in the
// draft, together with the outcome of the caller's check.
constexpr std::size_t kMaxKeyBytes = 16384;

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

}  // namespace

Result<CardDraft> CardDraft::prepare(const Path& database, std::optional<int64_t> target, const Json& values) {
  CardDraft draft;
  // The starting provider for a new card; a stored row or a typed value replaces it.
  draft.engine.provider = "tavily";
  if (target) {
    auto conn = read_store(database);
    if (!conn) return std::unexpected(conn.error());
    if (!*conn) return fail(texts::kNoEngine);
    auto row = read_engine(**conn, *target);
    if (!row) return std::unexpected(row.error());
    // Copied before the move on the next line: `engine` takes the card's edits while `stored`
    // keeps the row as it was, for the comparison below.
    draft.engine = *row;
    draft.stored = std::move(*row);
  }
  if (auto p = json::get_str(values, "provider")) draft.engine.provider = std::string(text::trim(*p));
  if (auto b = json::get_str(values, "baseUrl")) draft.engine.base_url = std::string(text::trim(*b));
  auto provider = client::Provider::parse(draft.engine.provider);
  if (!provider) return std::unexpected(provider.error());
  auto endpoint = provider->endpoint(draft.engine.base_url);
  if (!endpoint) return std::unexpected(endpoint.error());

  auto typed = json::get_str(values, "apiKey");
  std::string_view typed_key = typed ? text::trim(*typed) : std::string_view();
  if (!typed_key.empty()) {
    // Measured in bytes after trimming, so pasted blanks around a key don't count.
    if (typed_key.size() > kMaxKeyBytes) return fail(texts::kKeyTooLong);
    draft.key = std::string(typed_key);
  } else if (!draft.stored || draft.stored->api_key.empty()) {
    auto k = draft.engine.key(database);
    if (!k) return std::unexpected(k.error());
    draft.key = std::move(*k);
  } else {
    auto stored_provider = client::Provider::parse(draft.stored->provider);
    if (!stored_provider) return std::unexpected(stored_provider.error());
    auto stored_endpoint = stored_provider->endpoint(draft.stored->base_url);
    if (!stored_endpoint) return std::unexpected(stored_endpoint.error());
    // Compares resolved endpoints, not the typed text. An empty address and the provider's default
    // written out count as the same; a new path keeps the key, but a new scheme, host or port asks
    // for it again.
    if (draft.engine.provider != draft.stored->provider ||
        client::origin_of(*endpoint) != client::origin_of(*stored_endpoint))
      return fail(texts::kKeyAgain);
    auto k = draft.stored->key(database);
    if (!k) return std::unexpected(k.error());
    draft.key = std::move(*k);
  }
  draft.values = values.is_object() ? values : Json::object();
  return draft;
}

// Callable on an rvalue only, as it writes into the draft's `values`; a draft is meant to be saved
// once.
Result<void> CardDraft::save(const Path& database, bool verified, bool enable, bool make_default) && {
  values["id"] = engine.id;
  bool was_enabled = stored && stored->enabled;
  // An unverified engine is saved as disabled even if it was enabled before. A verified one stays
  // on when it was on, and making it the default also enables it.
  values["enabled"] = verified && (enable || make_default || was_enabled);
  auto saved = save_checked(database, values, stored.has_value(), stored, verified && make_default);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace tovira_app_server::search
