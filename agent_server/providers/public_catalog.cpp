/*
 * Downloads two public model lists, folds them into one catalog looked up by lower-cased model
 * name, and writes the capabilities it finds into one provider's row. `auto_mark` reads the
 * provider, loads the catalog and only then calls `save`, so no write transaction is open during
 * the slow downloads. Because the row may change meanwhile, `save` reads it again under the write
 * lock and goes on only if it still equals the snapshot. A complete catalog is cached for the
 * process under a mutex, while one missing a source is used once and carries a note saying why.
 */
#include "agent_server/providers/public_catalog.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::providers::public_catalog {

namespace json = tovira::platform::json;
namespace http = tovira::platform::http;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A missing key, a null or the string "true" all count as false.
bool is_true(const Json& object, std::string_view key) {
  const Json* v = json::get(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

uint64_t window_of(const Json* v) {
  if (!v) return 0;
  auto n = json::as_i64(*v);
  if (n && *n >= 0) return static_cast<uint64_t>(*n);
  // Reached by values too large for a signed 64-bit integer. Negative numbers fall through to 0,
  // which the catalog treats as an unknown window.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  return 0;
}

// `wanted` must already be lower case, since only the list items are folded.
bool holds(const Json* list, std::string_view wanted) {
  if (!list || !list->is_array()) return false;
  for (const Json& item : *list)
    if (item.is_string() && ascii_lower(item.get_ref<const std::string&>()) == wanted) return true;
  return false;
}

// Takes what follows the last slash: "a/b/model-x" becomes "model-x". A key ending in a slash
// gives an empty string, which `add` has to rule out.
std::string short_key(std::string_view key) {
  std::size_t slash = key.rfind('/');
  return std::string(text::trim(slash == std::string_view::npos ? key : key.substr(slash + 1)));
}

Result<Json> download(http::Client& client, const std::string& url) {
  http::Request request;
  request.url = url;
  request.headers.push_back({"accept", "application/json", false});
  request.total_timeout = kDownloadLimit;
  request.max_redirects = 10;
  // One byte above the handler's own limit, so a body of exactly `kMaxDocumentBytes` fits both,
  // and an overrun can be noticed by the handler, which sets `too_large`.
  request.max_response_bytes = kMaxDocumentBytes + 1;
  int status = 0;
  bool too_large = false;
  std::string body;
  http::StreamHandlers handlers;
  // The handlers hold references to the locals above, so they must not run after `send` has
  // returned.
  handlers.on_head = [&](const http::ResponseHead& head) { status = head.status; };
  handlers.on_chunk = [&](std::string_view chunk) {
    // The body of an error response is not collected; the status alone makes the message.
    if (status < 200 || status > 299) return false;
    if (body.size() + chunk.size() > kMaxDocumentBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto sent = client.send(std::move(request), std::move(handlers));
  // The order of these checks picks the most precise message: a refused chunk may also make `send`
  // fail, so status and size are looked at before `sent`. A status still 0 means no response head
  // arrived, hence the connect message instead of the read one.
  if (status != 0 && (status < 200 || status > 299))
    return failure(fill(texts::kCatalogStatus, std::to_string(status)));
  if (too_large) return failure(texts::kCatalogTooLarge);
  if (!sent) return failure(status != 0 ? texts::kCatalogRead : texts::kCatalogConnect);
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return failure(texts::kCatalogFormat);
  return std::move(*parsed);
}

// Sources are part of the key, so a catalog is only reused for the places it came from.
struct Cached {
  std::chrono::steady_clock::time_point at;
  std::string sources;
  std::shared_ptr<const Catalog> catalog;
};
std::mutex cache_mutex;  // held across the downloads: concurrent markings share one load
std::optional<Cached> cache;

std::string sources_key(const Sources& s) {
  return s.models_dev_url + '\n' + s.models_dev_label + '\n' + s.litellm_cdn_url + '\n' + s.litellm_raw_url;
}

}  // namespace

// Tells whether an entry says anything at all; both merge functions drop those that don't.
bool Entry::any() const {
  return context_window > 0 || vision || audio_input || audio_output || image_output || non_chat || reasoning || tools;
}

// Facts only accumulate: windows of 128000 and 200000 give 200000, and a flag once set is never
// cleared. The result therefore does not depend on the order in which the sources are merged.
void Entry::merge(const Entry& o) {
  context_window = std::max(context_window, o.context_window);
  vision |= o.vision;
  audio_input |= o.audio_input;
  audio_output |= o.audio_output;
  image_output |= o.image_output;
  non_chat |= o.non_chat;
  reasoning |= o.reasoning;
  tools |= o.tools;
}

void Catalog::add(std::string_view name, const Entry& entry) {
  std::string key = text::to_lower(text::trim(name));
  if (key.empty()) return;
  std::string short_name = short_key(key);
  // "Vendor/Model-X" is filed under "vendor/model-x" and "model-x". The short name thus gathers
  // the union of what different vendors list for it. The comparison avoids merging twice when
  // there is no slash.
  if (!short_name.empty() && short_name != key) entries[short_name].merge(entry);
  entries[key].merge(entry);
}

// Tries the full name first, then the part after the last slash, so a vendor prefix the catalog
// doesn't know still finds the model. The pointer refers into `entries` and must not outlive the
// catalog.
const Entry* Catalog::find(std::string_view name) const {
  std::string key = text::to_lower(text::trim(name));
  if (auto it = entries.find(key); it != entries.end()) return &it->second;
  if (auto it = entries.find(short_key(key)); it != entries.end()) return &it->second;
  return nullptr;
}

void Catalog::merge_litellm(const Json& table) {
  if (!table.is_object()) return;
  for (const auto& [name, member] : table.items()) {
    // "sample_spec" is the table's template entry, not a model.
    if (name == "sample_spec" || !member.is_object()) continue;
    Entry e;
    std::string mode;
    if (auto m = json::get_str(member, "mode")) mode = ascii_lower(*m);
    // For the modes named here the kind of model follows from the mode, and the vision and audio
    // flags are not read. A missing or other mode, such as "chat", goes to the last branch, which
    // reads them.
    if (mode == "rerank" || mode == "embedding" || mode == "moderation" || mode == "completion" ||
        mode == "video_generation") {
      e.non_chat = true;
    } else if (mode == "image_edit" || mode == "image_generation") {
      e.non_chat = e.image_output = true;
    } else if (mode == "audio_speech") {
      e.non_chat = e.audio_output = true;
    } else if (mode == "audio_transcription") {
      e.non_chat = e.audio_input = true;
    } else {
      e.vision = is_true(member, "supports_vision");
      e.audio_input = is_true(member, "supports_audio_input");
      e.audio_output = is_true(member, "supports_audio_output");
    }
    e.context_window = window_of(json::get(member, "max_input_tokens"));
    e.reasoning = is_true(member, "supports_reasoning");
    e.tools = is_true(member, "supports_function_calling");
    // An entry without facts is left out, so a lookup misses it instead of finding an empty match.
    if (e.any()) add(name, e);
  }
}

void Catalog::merge_models_dev(const Json& document) {
  if (!document.is_object()) return;
  for (const auto& [provider, value] : document.items()) {
    const Json* models = value.is_object() ? json::get(value, "models") : nullptr;
    if (!models || !models->is_object()) continue;
    for (const auto& [name, model] : models->items()) {
      if (!model.is_object()) continue;
      Entry e;
      // Each level may be missing or of another type; the null pointer is passed on and `holds`
      // answers false for it.
      const Json* modalities = json::get(model, "modalities");
      const Json* input = modalities && modalities->is_object() ? json::get(*modalities, "input") : nullptr;
      const Json* output = modalities && modalities->is_object() ? json::get(*modalities, "output") : nullptr;
      e.vision = holds(input, "image");
      e.audio_input = holds(input, "audio");
      e.audio_output = holds(output, "audio");
      e.image_output = holds(output, "image");
      const Json* limit = json::get(model, "limit");
      e.context_window = limit && limit->is_object() ? window_of(json::get(*limit, "context")) : 0;
      e.reasoning = is_true(model, "reasoning");
      e.tools = is_true(model, "tool_call");
      if (!e.any()) continue;
      add(name, e);
      // The id may differ from the member name, so the entry is filed under both. If they are
      // equal, the second merge changes nothing.
      if (auto id = json::get_str(model, "id")) add(*id, e);
    }
  }
}

Result<std::shared_ptr<const Catalog>> load(const Sources& sources) {
  std::lock_guard guard(cache_mutex);
  std::string key = sources_key(sources);
  // Taken before the downloads, so the cache age counts from the start of the load. The steady
  // clock keeps it independent of changes to the system time.
  auto now = std::chrono::steady_clock::now();
  if (cache && cache->sources == key && now - cache->at < kCacheAge) return cache->catalog;

  http::ClientOptions options;
  options.extra_ca_file = sources.extra_ca_file;
  auto shared = http::shared_client(options);
  if (!shared) return failure(texts::kCatalogClient);
  http::Client* client = shared->get();

  Result<Json> models_dev = failure("");
  // The thread writes `models_dev` through a reference, so nothing may read that variable or leave
  // the function before `join`; destroying a joinable thread ends the process.
  std::thread other([&] { models_dev = download(*client, sources.models_dev_url); });
  Result<Json> litellm = download(*client, sources.litellm_cdn_url);
  // The second address is tried only when the first fails. If both fail, the message keeps both
  // reasons, joined by " / ".
  if (!litellm) {
    std::string first = litellm.error().message;
    litellm = download(*client, sources.litellm_raw_url);
    if (!litellm) litellm = failure(first + " / " + litellm.error().message);
  }
  other.join();

  auto catalog = std::make_shared<Catalog>();
  std::vector<std::string> problems;
  if (models_dev)
    catalog->merge_models_dev(*models_dev);
  else
    problems.push_back(fill(texts::kCatalogSourceFailed, {sources.models_dev_label, models_dev.error().message}));
  if (litellm)
    catalog->merge_litellm(*litellm);
  else
    problems.push_back(fill(texts::kCatalogLitellm, litellm.error().message));
  std::string joined;
  for (const auto& p : problems) joined += (joined.empty() ? "" : texts::kCatalogProblemSeparator) + p;
  // One failed source is tolerated as long as the other gave entries. The problem text may be
  // empty here, when both documents arrived but held nothing usable.
  if (catalog->entries.empty()) return failure(fill(texts::kCatalogEmpty, joined));
  catalog->note = joined;
  // A partial catalog serves this call only; the next one downloads again.
  if (problems.empty()) cache = Cached{now, key, catalog};
  return std::shared_ptr<const Catalog>(catalog);
}

// Keeps a failed read apart from an id that has no row, each with its own message.
Result<Provider> get_provider(sqlite::Connection& conn, int64_t id) {
  auto found = find(conn, id, "SELECT * FROM providers WHERE id=?");
  if (!found) return failure(texts::kReadFailed);
  if (!*found) return failure(fill(texts::kMissingProviderId, std::to_string(id)));
  return std::move(**found);
}

Result<Json> save(const Path& database, const Provider& snapshot, std::string_view key, const Catalog& catalog) {
  auto conn = mutations::open_write(database, false);
  if (!conn) return failure(texts::kMarkSave);
  // An immediate transaction takes the write lock before the row is read, so no other connection
  // can change it between the comparison and the update.
  auto tx = sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate);
  if (!tx) return failure(texts::kMarkSave);
  auto row = get_provider(*conn, snapshot.id);
  if (!row) return failure(texts::kMarkChanged);
  auto opened = credentials::open_credential(database, row->api_key);
  // Compares the whole record, not just the models, and the opened key as well: the metadata
  // written below is bound to this endpoint and key.
  if (!opened || *opened != key || *row != snapshot) return failure(texts::kMarkChanged);
  // Must come before the update, which names columns an older table may lack.
  auto columns = mutations::ensure_columns(*conn);
  if (!columns) return std::unexpected(columns.error());

  static constexpr std::string_view kGuesses[] = {
      "-tts",           "tts-",   "speech-0", "text-to-speech", "-asr",   "asr-", "whisper", "transcribe",
      "speech-to-text", "-image", "image-",   "imagen",         "dall-e", "flux", "wan2",    "stable-diffusion",
      "z-image",        "-vl",    "vision"};
  int64_t matched = 0, unmatched = 0, guessed = 0;
  Json supplemental = Json::object();
  std::vector<std::string> models;
  for (const std::string& entry_text : row->models) {
    mutations::ModelEntry entry = mutations::split_model(entry_text);
    std::string name(text::trim(entry.name));
    const Entry* found = catalog.find(name);
    if (!found) {
      std::size_t slash = entry.name.rfind('/');
      std::string tail = text::to_lower(slash == std::string::npos ? entry.name : entry.name.substr(slash + 1));
      bool guess = false;
      // The guess only decides which counter goes up; the entry is stored unchanged either way.
      // For "acme/my-tts-1" the tail "my-tts-1" contains "-tts", so it counts as guessed.
      for (auto g : kGuesses) guess = guess || tail.find(g) != std::string::npos;
      ++(guess ? guessed : unmatched);
      models.push_back(entry_text);
      continue;
    }
    ++matched;
    // One source may report image input while the other marks the model as not for chat; the
    // vision mark is then withheld.
    bool vision = found->vision && !found->non_chat;
    // Only positive findings are recorded, so a missing key means unknown, not unsupported.
    Json caps = Json::object();
    if (vision) caps["vision"] = "supported";
    if (found->audio_input) caps["audioInput"] = "supported";
    if (found->reasoning) caps["reasoning"] = "supported";
    if (found->tools) caps["tools"] = "supported";
    if (found->context_window > 0) caps["contextWindow"] = found->context_window;
    supplemental[name] = std::move(caps);
    // The user's own window and marks stay; the catalog only adds to them.
    entry.context_window = std::max(entry.context_window, found->context_window);
    entry.vision = entry.vision || vision;
    entry.stt = entry.stt || found->audio_input;
    entry.tts = entry.tts || found->audio_output;
    entry.image = entry.image || found->image_output;
    // With a catalog window of 128000, an entry holding 32000 is raised to 128000, while one
    // holding 200000 keeps its value.
    models.push_back(mutations::format_model(entry));
  }
  Json metadata = row->catalog_metadata(key);
  // Replaces the earlier supplemental data as a whole, so models no longer in the list don't
  // linger there.
  metadata["supplemental"] = std::move(supplemental);
  metadata["supplementalAt"] = tovira::platform::time::system_clock().now_ms();
  if (!conn->execute("UPDATE providers SET models=?, model_metadata=? WHERE id=?", json::dump(Json(models)),
                     json::dump(metadata), row->id))
    return failure(texts::kMarkSave);
  if (!tx->commit()) return failure(texts::kMarkSave);
  // Brings the record in memory up to what was committed, so the reply shows the new state without
  // another read.
  row->models = std::move(models);
  row->model_metadata = std::move(metadata);
  Json reply = Json::object();
  reply["provider"] = row->public_view(database);
  reply["matched"] = matched;
  reply["unmatched"] = unmatched;
  reply["guessed"] = guessed;
  reply["note"] = catalog.note;
  return reply;
}

Result<Json> auto_mark(const Path& database, int64_t id, const Sources& sources) {
  auto conn = TRY(open(database));
  Provider provider = TRY(get_provider(conn, id));
  // Opened before the download, so a key that cannot be opened ends the call without any network
  // traffic.
  std::string key = TRY(credentials::open_credential(database, provider.api_key));
  auto catalog = TRY(load(sources));
  // The local shared pointer keeps the catalog alive during the save, even if another call
  // replaces the cached one.
  return save(database, provider, key, *catalog);
}

}  // namespace tovira_app_server::providers::public_catalog
