/*
 * Turns stored history records into the Message list of a model request. wire_messages builds the
 * whole list and record_messages renders a run of records alone; both go through append_record, so
 * a record takes the same form on either path. With direct_images the image files of records and
 * of the current message are read; without it, text stands in for a record's images. The first
 * TurnError ends the whole conversion and no partial list is returned.
 */
#include "agent_server/turn/wire.hpp"

#include "agent_server/chat_model/image.hpp"
#include "agent_server/turn/texts.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;
namespace image = chat_model::image;
using chat_model::Message;

std::expected<std::vector<std::string>, TurnError> history_images(const Json& images) {
  std::vector<std::string> out;
  for (const auto& e : images) {
    if (!e.is_string()) return std::unexpected(TurnError::invalid(texts::kBadHistoryImage));
    out.push_back(e.get<std::string>());
  }
  return out;
}

namespace {

// A record without the string reads as empty. A missing Role thus matches none of the roles
// append_record renders, and the record adds nothing.
std::string str_or_empty(const Json& record, const char* key) {
  auto s = json::get_str(record, key);
  return s ? std::string(*s) : std::string();
}

// A missing or null ToolCalls means no calls, while any other value that is not an array is an
// internal error. The arguments stay the stored string and are not parsed here.
std::expected<std::vector<chat_model::ToolCall>, TurnError> read_calls(const Json* calls) {
  std::vector<chat_model::ToolCall> out;
  if (!calls || calls->is_null()) return out;
  if (!calls->is_array()) return std::unexpected(TurnError::internal(json::invalid_type(*calls, "a sequence")));
  for (const auto& c : *calls) {
    auto f = json::Fields::of(c, "struct ToolCall");
    if (!f) return std::unexpected(TurnError::internal(f.error()));
    auto id = f->string("id");
    if (!id) return std::unexpected(TurnError::internal(id.error()));
    auto name = f->string("name");
    if (!name) return std::unexpected(TurnError::internal(name.error()));
    auto arguments = f->string("arguments");
    if (!arguments) return std::unexpected(TurnError::internal(arguments.error()));
    out.push_back(chat_model::ToolCall{std::move(*id), std::move(*name), std::move(*arguments)});
  }
  return out;
}

// Images a tool produced go back to the model under the user role, with a fixed text beside them.
Message replayed(std::vector<image::Image> images) {
  return Message::text("user", texts::kToolImages, std::move(images));
}

// The wire messages of one stored record (none for what the model does not see).
// `read_images` is set when the record's images were read for the model.
std::expected<void, TurnError> append_record(std::vector<Message>& out, const Json& record, bool direct_images,
                                             bool* read_images) {
  std::string role = str_or_empty(record, "Role");
  // The turn's own system text already opens the list in wire_messages, so a stored system record
  // is left out.
  if (role == "system" || image::is_legacy_tool_preview(record)) return {};
  // A chat channel's note to the user about a reply the chat did not get.
  if (const Json* note = json::get(record, "channelNote"); note && note->is_boolean() && note->get<bool>()) return {};
  std::string content = str_or_empty(record, "Content");
  if (role == "tool") {
    // The output is tied to its call by this id, so a missing id and an empty one both fail the
    // conversion.
    auto call_id = json::get_str(record, "ToolCallID");
    if (!call_id || call_id->empty()) return std::unexpected(TurnError::invalid(texts::kToolResultWithoutId));
    // The text's opening only gives a first answer. A boolean sampling.toolFailed overrides it
    // both ways: content "Error: x" with toolFailed false is sent as not failed.
    bool failed = content.starts_with(texts::kToolFailurePrefix) || content.starts_with("Error: ");
    if (const Json* sampling = json::get(record, "sampling"))
      if (const Json* f = json::get(*sampling, "toolFailed"); f && f->is_boolean()) failed = f->get<bool>();
    out.push_back(Message::tool_output(std::string(*call_id), content, failed));
    return {};
  }
  if (role != "user" && role != "assistant") return {};

  // Shown.Images is used when Images is missing, not an array or empty. With Images [] and
  // Shown.Images ["a.jpg"], the one reference is a.jpg.
  const Json* images = json::get(record, "Images");
  if (!images || !images->is_array() || images->empty()) {
    const Json* shown = json::get(record, "Shown");
    images = shown ? json::get(*shown, "Images") : nullptr;
  }
  std::string text = content;
  std::vector<image::Image> read;
  if (direct_images) {
    if (images && images->is_array()) {
      // The entries' types and their number are checked before a file is opened. The limit holds
      // for each record, not for the whole history.
      auto refs = TRY(history_images(*images));
      if (refs.size() > image::kMaxImages) return std::unexpected(TurnError::invalid(texts::kTooManyImages));
      auto r = image::read_images(std::span<const std::string>(refs));
      if (!r) return std::unexpected(TurnError::invalid(texts::kHistoryImageUnreadable + r.error().message));
      read = std::move(*r);
      // An empty array leaves the flag alone, so record_messages can still return the messages of
      // such a record.
      if (read_images && !refs.empty()) *read_images = true;
    }
  } else if (auto description = json::get_str(record, "visionDescription"); description && !description->empty()) {
    // Without direct images a stored description is put after the content, and it takes precedence
    // over the note below.
    text = content + "\n\n" + std::string(*description);
  } else if (images && images->is_array() && !images->empty() &&
             content.find(texts::kDescriptionMarker) == std::string::npos) {
    // Tells the model that images were there. Content that already holds the description marker
    // gets no such note.
    text = content + "\n\n" + texts::kImagesUnavailable;
  }
  // Comes after the image text in both modes, so a user text reads content, description or note,
  // then transcript.
  if (auto transcript = json::get_str(record, "audioTranscript")) text += "\n\n" + std::string(*transcript);

  if (role == "user") {
    out.push_back(Message::text("user", std::move(text), std::move(read)));
    return {};
  }
  // An assistant message is sent without images, so a record that has some fails here instead of
  // losing them silently. Only direct_images can fill this list.
  if (!read.empty()) return std::unexpected(TurnError::invalid(texts::kAssistantImages));
  auto calls = TRY(read_calls(json::get(record, "ToolCalls")));
  if (!calls.empty()) {
    const Json* state = json::get(record, "providerState");
    // The stored providerState travels with the calls; a record without one passes JSON null.
    out.push_back(Message::calls(content, std::move(calls), state ? *state : Json()));
  } else if (!content.empty()) {
    // An assistant record with neither calls nor content adds no message.
    out.push_back(Message::text("assistant", std::move(text)));
  }
  return {};
}

}  // namespace

// Without direct_images the result is empty and no file is opened. The count is checked before
// reading.
std::expected<std::vector<image::Image>, TurnError> current_images_read(const std::vector<std::string>& current_images,
                                                                        bool direct_images) {
  std::vector<image::Image> current;
  if (direct_images) {
    if (current_images.size() > image::kMaxImages) return std::unexpected(TurnError::invalid(texts::kTooManyImages));
    auto read = image::read_images(std::span<const std::string>(current_images));
    if (!read) return std::unexpected(TurnError::invalid(read.error().message));
    current = std::move(*read);
  }
  return current;
}

std::expected<std::vector<Message>, TurnError> wire_messages(const Json& history, std::string_view system_text,
                                                             std::string_view current_text,
                                                             const std::vector<std::string>& current_images,
                                                             bool direct_images, const Json& profile,
                                                             const std::optional<std::string>& current_id) {
  // Read before the records, so a bad current image ends the call before history is rendered.
  std::vector<image::Image> current = TRY(current_images_read(current_images, direct_images));

  std::vector<Message> out;
  out.push_back(Message::text("system", std::string(system_text)));
  static const Json kNoRecords = Json::array();
  // A history that is not an array counts as empty.
  const Json& records = history.is_array() ? history : kNoRecords;
  // The map is keyed by record position, and images under key p go before record p. With three
  // records, key 1 falls between the first two and key 3 after the last, which is why the size is
  // looked up once more behind the loop.
  auto previews = image::replay_tool_previews(records, profile, direct_images);

  for (std::size_t p = 0; p < records.size(); ++p) {
    const Json& record = records[p];
    if (auto it = previews.find(p); it != previews.end()) out.push_back(replayed(it->second));
    // The matching record is replaced where it stands by current_text and the images already read.
    // System records and legacy previews are passed over even when their ID matches.
    if (current_id && json::get_str(record, "Role") != std::optional<std::string_view>("system") &&
        !image::is_legacy_tool_preview(record) && json::get_str(record, "ID") == std::string_view(*current_id)) {
      out.push_back(Message::text("user", std::string(current_text), current));
      continue;
    }
    TRY(append_record(out, record, direct_images, nullptr));
  }
  if (auto it = previews.find(records.size()); it != previews.end()) out.push_back(replayed(it->second));
  // Appended only without current_id; with one, the loop alone places the message.
  if (!current_id) out.push_back(Message::text("user", std::string(current_text), std::move(current)));
  return out;
}

std::expected<std::optional<std::vector<Message>>, TurnError> record_messages(std::span<const Json> records,
                                                                              bool direct_images) {
  std::vector<Message> out;
  bool read_images = false;
  for (const Json& record : records) {
    TRY(append_record(out, record, direct_images, &read_images));
    // Stops at the first record with images read and drops what was rendered so far. The empty
    // optional is not an error.
    if (read_images) return std::optional<std::vector<Message>>();
  }
  return std::optional<std::vector<Message>>(std::move(out));
}

bool offers_tool_images(std::span<const Json> records, bool direct_images) {
  if (!direct_images) return false;
  for (const Json& record : records) {
    // A tool record is judged by its candidates alone, a legacy preview by its image lists below.
    if (json::get_str(record, "Role") == std::optional<std::string_view>("tool")) {
      if (!image::tool_preview_candidates(record).empty()) return true;
      continue;
    }
    if (!image::is_legacy_tool_preview(record)) continue;
    const Json* images = json::get(record, "Images");
    const Json* shown = json::get(record, "Shown");
    const Json* shown_images = shown ? json::get(*shown, "Images") : nullptr;
    // Either list being filled is enough. Entries are not checked and no file is opened.
    for (const Json* list : {images, shown_images})
      if (list && list->is_array() && !list->empty()) return true;
  }
  return false;
}

}  // namespace tovira_app_server::turn
