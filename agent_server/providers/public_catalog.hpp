// Public capability catalog: marks a provider's configured models from two public model
// catalogs (the LiteLLM model table and an open model-metadata catalog), merged into one
// name-keyed map, downloaded at most once every six hours and shared by every provider
// of the process. The marks never replace what the user wrote: an entry's own window and
// flags are kept and only added to, and the found capabilities go into the row's metadata
// as "supplemental" evidence, below the user's overrides.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent_server/providers/provider.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::providers::public_catalog {

inline constexpr std::size_t kMaxDocumentBytes = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds kDownloadLimit{45};
inline constexpr std::chrono::seconds kCacheAge{21600};

// Where the two catalogs come from; tests point them at servers of their own.
struct Sources {
  std::string models_dev_url = "https://models.dev/api.json";
  std::string models_dev_label = "models.dev";
  std::string litellm_cdn_url = "https://cdn.jsdelivr.net/gh/BerriAI/litellm@main/model_prices_and_context_window.json";
  std::string litellm_raw_url =
      "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";
  std::optional<Path> extra_ca_file;
};

struct Entry {
  uint64_t context_window = 0;
  bool vision = false;
  bool audio_input = false;
  bool audio_output = false;
  bool image_output = false;
  bool non_chat = false;
  bool reasoning = false;
  bool tools = false;

  bool any() const;
  // Larger window, every flag OR-ed: an entry is never weakened.
  void merge(const Entry& other);
};

struct Catalog {
  std::string note;
  std::unordered_map<std::string, Entry> entries;

  void add(std::string_view name, const Entry& entry);
  void merge_litellm(const Json& table);
  void merge_models_dev(const Json& document);
  // By the trimmed, lower-cased name, then by its last "/" segment.
  const Entry* find(std::string_view name) const;
};

// Blocking (the downloads run on threads of their own, joined here).
tovira::platform::Result<std::shared_ptr<const Catalog>> load(const Sources& sources);
tovira::platform::Result<Provider> get_provider(tovira::platform::sqlite::Connection& conn, int64_t id);
// Blocking; writes the marks if the row is still the snapshot.
tovira::platform::Result<Json> save(const Path& database, const Provider& snapshot, std::string_view key,
                                    const Catalog& catalog);
// The whole "provider/autoMark" operation (blocking).
tovira::platform::Result<Json> auto_mark(const Path& database, int64_t id, const Sources& sources);

}  // namespace tovira_app_server::providers::public_catalog
