// The view_image tool's side that stays in the agent server: its arguments, the bounded
// file read, and the door to the pictures part that decodes and shrinks the picture.
#include <cstdint>
#include <string>

#include "agent_server/agent_tools/arguments.hpp"
#include "agent_server/agent_tools/picture_part.hpp"
#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/agent_tools/view_image.hpp"
#include "platform/base64/base64.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::agent_tools::view_image {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;
using Json = json::Json;

namespace {

constexpr const char* kBadArgs = texts::kImageBadArgs;
constexpr const char* kBadPath = texts::kImageBadPath;
constexpr const char* kTooLarge = texts::kImageTooLarge;
constexpr const char* kCannotReadImage = texts::kImageCannotRead;

}  // namespace

// The decoding part is looked up first, and when it cannot be had its error is the answer and the
// bytes stay unread.
Result<std::pair<std::string, std::string>> preview(std::string_view bytes) {
  const PictureTable* part = TRY(picture_part());
  return part->preview(bytes);
}

// Malformed JSON, extra keys and a missing or non-text path share one message; a path that is text
// but unusable gets another.
Result<std::string> path(std::string_view arguments) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed || !parsed->is_object() || !arguments::only_keys(*parsed, {"path"}))
    return std::unexpected(std::string(kBadArgs));
  const Json* p = json::get(*parsed, "path");
  if (!p || !p->is_string()) return std::unexpected(std::string(kBadArgs));
  std::string text = p->get<std::string>();
  // Only the test uses the trimmed text; the path is returned with its spaces. 4096 bytes pass and
  // 4097 do not. The explicit length 3 matters, as the list of forbidden characters starts with a
  // NUL that would otherwise end it.
  if (ptext::trim(text).empty() || text.size() > 4096 ||
      text.find_first_of(std::string("\0\n\r", 3)) != std::string::npos)
    return std::unexpected(std::string(kBadPath));
  return text;
}

Result<ViewedImage> read(const Workspace& w, std::string_view text) {
  auto rel = w.file_path(text);
  if (!rel) return std::unexpected(rel.error());
  auto file = w.open_file(*rel);
  if (!file) return std::unexpected(file.error());
  // Refuses by the recorded size before anything is read. The size can change afterwards, so one
  // byte more than the limit is requested below: receiving it proves the file is too large without
  // reading the rest.
  if (static_cast<uint64_t>(file->meta.st_size) > kMaxFile) return std::unexpected(std::string(kTooLarge));
  auto bytes = tovira::platform::fs::read_up_to(file->fd.get(), kMaxFile + 1);
  if (!bytes) return std::unexpected(std::string(kCannotReadImage));
  if (bytes->size() > kMaxFile) return std::unexpected(std::string(kTooLarge));
  auto made = preview(*bytes);
  if (!made) return std::unexpected(made.error());
  ViewedImage out;
  out.name = std::string(text);
  out.data = tovira::platform::base64::encode(made->first);
  out.note = made->second;
  return out;
}

}  // namespace tovira_app_server::agent_tools::view_image

namespace tovira_app_server::agent_tools {

using tovira::platform::Result;

Result<ViewedImage> Tools::view_image(std::string_view arguments) const {
  auto p = view_image::path(arguments);
  if (!p) return std::unexpected(p.error());
  // The outside-path rule of the read tools, with the image reader as its step.
  Result<ViewedImage> out = std::unexpected(std::string(texts::kNoWorkspace));
  // read_target carries only text, so the picture travels through the captured `out` and the empty
  // string merely says that the step ran. A failure of the image reader stays in `out` and is
  // returned at the end, while `ran` reports refusals made by read_target itself.
  auto ran = read_target(*p, [&](const Workspace& w, std::string_view text) -> Result<std::string> {
    out = view_image::read(w, text);
    return std::string();
  });
  if (!ran) return std::unexpected(ran.error());
  return out;
}

}  // namespace tovira_app_server::agent_tools
