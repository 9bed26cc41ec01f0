/*
 * Holds the element bindings of a read until an action uses them. remember drops what the session
 * had, makes an id, writes tokens into the state JSON by matching each element's index with a
 * binding, and queues the entry. take goes the other way: it splits a token, finds the entry that
 * fits the caller and moves the bound data into a command. The deque is used without a lock, so
 * calls on one object must not overlap.
 */
#include "desktop/computer/atspi/element_snapshots.hpp"

#include "desktop/computer/atspi/texts.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira_desktop::computer::element_snapshots {

using tovira::platform::fail;
namespace json = tovira::platform::json;
namespace texts = accessibility::texts;

namespace {

constexpr std::size_t kMaxEntries = 12;
constexpr auto kLifetime = std::chrono::seconds(120);

// Gives nothing for an empty string, a lone "+" or any non-digit; "7" and "+7" both give 7. The
// test before the multiplication refuses a number that would overflow instead of letting it wrap
// onto another element's index.
std::optional<std::size_t> token_index(std::string_view digits) {
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t d = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

Snapshots::Snapshots()
    : now_([] { return std::chrono::steady_clock::now(); }),
      random_([](std::size_t n) -> std::optional<std::string> { return tovira::platform::crypto::random_bytes(n); }) {}

Snapshots::Snapshots(Now now, Random random) : now_(std::move(now)), random_(std::move(random)) {}

void Snapshots::expire() {
  auto now = now_();
  std::erase_if(entries_, [&](const Entry& e) {
    // The cast cuts off fractions, so an entry aged 119.9 seconds counts as 119 and stays.
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.created) >= kLifetime;
  });
}

Result<Json> Snapshots::remember(const std::string& session, uint32_t pid, uint32_t window_id, Snapshot snapshot) {
  if (session.empty()) return std::move(snapshot.state);
  auto now = now_();
  std::erase_if(entries_, [&](const Entry& e) {
    return e.session == session || std::chrono::duration_cast<std::chrono::seconds>(now - e.created) >= kLifetime;
  });
  // The session's earlier entry is already gone here, so a read without bindings still ends the
  // older tokens.
  if (snapshot.bindings.empty()) return std::move(snapshot.state);
  auto bytes = random_(16);
  if (!bytes || bytes->size() != 16) return fail(texts::kNoSnapshotId);
  static const char kHex[] = "0123456789abcdef";
  // Sixteen bytes become 32 hex digits. None is a colon, so take can split the token at the first
  // one.
  std::string id;
  for (unsigned char b : *bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  Json& state = snapshot.state;
  if (state.is_object()) {
    Json& elements = state["elements"];
    if (elements.is_array()) {
      for (Json& element : elements) {
        const Json* index = json::get(element, "element_index");
        auto number = index ? json::as_u64(*index) : std::nullopt;
        if (!number) continue;
        for (const Bound& bound : snapshot.bindings) {
          if (bound.index != *number) continue;
          element["element_token"] = id + ":" + std::to_string(bound.index);
          element["can_click"] = bound.click;
          element["can_set_value"] = bound.edit;
          break;
        }
      }
    }
    state["snapshot_id"] = id;
  }
  // Entries are appended in order of creation, so the front is the oldest.
  if (entries_.size() >= kMaxEntries) entries_.pop_front();
  entries_.push_back(Entry{session, id, std::move(snapshot.bindings), now_(), pid, window_id});
  return std::move(state);
}

Result<Command> Snapshots::take(const std::string& session, const ElementTarget& target,
                                const ElementOperation& operation) {
  expire();
  std::string_view token = target.element_token;
  auto colon = token.find(':');
  if (colon == std::string_view::npos) return fail(texts::kStaleToken);
  std::string_view id = token.substr(0, colon);
  auto index = token_index(token.substr(colon + 1));
  if (!index) return fail(texts::kStaleToken);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.session == session && e.snapshot_id == id && e.pid == target.pid && e.window_id == target.window_id;
  });
  if (it == entries_.end()) return fail(texts::kStaleToken);
  Entry entry = std::move(*it);
  // The entry goes before the index and operation are checked, so a failure below also uses up the
  // tokens of its other elements.
  entries_.erase(it);
  auto bound =
      std::find_if(entry.bounds.begin(), entry.bounds.end(), [&](const Bound& b) { return b.index == *index; });
  if (bound == entry.bounds.end()) return fail(texts::kStaleToken);
  Command command;
  command.pid = target.pid;
  command.window_id = target.window_id;
  if (std::holds_alternative<Click>(operation) && bound->click) {
    command.operation = std::monostate{};
  } else if (const auto* set = std::get_if<SetValue>(&operation); set && bound->edit) {
    command.operation = accessibility::SetValue{set->text};
  } else {
    return fail(texts::kUnsupported);
  }
  command.binding = std::move(bound->data);
  return command;
}

}  // namespace tovira_desktop::computer::element_snapshots
