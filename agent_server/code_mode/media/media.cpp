/*
 * Turns a script's media reference into checked bytes with a canonical type and a file extension.
 * Media::parse accepts a data URL string, an object or a positional array, and decodes inline data
 * at once through decode_url and decode. A local audio path is merely recorded there; resolve
 * reads the file later and blocks while doing so. Both audio routes end in audio_data, which
 * compares the content with the extension derived from the declared type.
 */
#include "agent_server/code_mode/media/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent_server/workspace/workspace.hpp"
#include "agent_server/chat_model/image.hpp"
#include "agent_server/code_mode/engine/engine.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::code_mode::media {

namespace json = tovira::platform::json;
using Fail = std::unexpected<std::string>;
using tovira::platform::Result;

namespace {

// A longer hint is cut to this length, while a path longer than kPathCap is refused.
constexpr std::size_t kHintCap = 1024;
constexpr std::size_t kPathCap = 4096;

// Changes ASCII letters alone, so the result does not depend on the locale and UTF-8 sequences
// stay whole.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// The canonical type of a recording whose content matches its format.
std::optional<std::string> audio_mime(std::string_view bytes, std::string_view ext) {
  // Gives 0 beyond the end, which matches none of the masks below, so input that is too short is
  // refused.
  auto at = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
  if (ext == "wav")
    return bytes.size() >= 12 && starts(bytes, "RIFF") && bytes.substr(8, 4) == "WAVE"
               ? std::optional<std::string>("audio/wav")
               : std::nullopt;
  // Accepts an ID3 tag or a frame header with its eleven sync bits set: a second byte of 0xFB
  // gives 0xE0 under the mask.
  if (ext == "mp3")
    return starts(bytes, "ID3") || (at(0) == 0xFF && (at(1) & 0xE0) == 0xE0) ? std::optional<std::string>("audio/mpeg")
                                                                             : std::nullopt;
  if (ext == "m4a")
    return bytes.size() >= 8 && bytes.substr(4, 4) == "ftyp" ? std::optional<std::string>("audio/mp4") : std::nullopt;
  if (ext == "ogg") return starts(bytes, "OggS") ? std::optional<std::string>("audio/ogg") : std::nullopt;
  // The mask also requires the two layer bits to be zero, so 0xF1 passes and the 0xFB of an MP3
  // frame does not. The MP3 test above would accept 0xF1, so the extension has to choose the test.
  if (ext == "aac")
    return at(0) == 0xFF && (at(1) & 0xF6) == 0xF0 ? std::optional<std::string>("audio/aac") : std::nullopt;
  if (ext == "webm") return starts(bytes, "\x1A\x45\xDF\xA3") ? std::optional<std::string>("audio/webm") : std::nullopt;
  if (ext == "flac") return starts(bytes, "fLaC") ? std::optional<std::string>("audio/flac") : std::nullopt;
  return std::nullopt;
}

// A missing member and a null one both give nothing. The flag is set on a wrong type and not reset
// here, so the caller can read several members and check it once.
std::optional<std::string> opt_string(const json::Json& obj, std::string_view key, bool& wrong_type) {
  const json::Json* v = json::get(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    wrong_type = true;
    return std::nullopt;
  }
  return v->get<std::string>();
}

}  // namespace

std::optional<Kind> kind_from(std::string_view text) {
  if (text == "image") return Kind::Image;
  if (text == "generatedImage") return Kind::GeneratedImage;
  if (text == "audio") return Kind::Audio;
  return std::nullopt;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Image: return "image";
    case Kind::GeneratedImage: return "generatedImage";
    case Kind::Audio: return "audio";
  }
  return "image";
}

// The 13 is "data:" (5) plus ";base64," (8), and Base64 takes four characters for each started
// group of three bytes. For "image/png" and 4 bytes that is 9 + 8 + 13 = 30. It has to change
// together with data_url.
std::size_t Data::data_url_length() const { return mime.size() + 4 * ((bytes.size() + 2) / 3) + 13; }

std::string Data::data_url() const { return "data:" + mime + ";base64," + tovira::platform::base64::encode(bytes); }

// A local recording has not been read yet, so it weighs as much as its path, whatever the size of
// the file.
std::size_t Media::weight() const {
  if (auto* d = std::get_if<Data>(&source)) return d->data_url_length();
  return std::get<LocalAudio>(source).path.size();
}

Result<std::string> audio_extension(std::string_view mime) {
  // Parameters after the semicolon are dropped and case is ignored: "Audio/OGG; codecs=opus" gives
  // "ogg".
  std::string t = ascii_lower(tovira::platform::text::trim(mime.substr(0, mime.find(';'))));
  static const std::pair<const char*, const char*> table[] = {
      {"audio/wav", "wav"},   {"audio/wave", "wav"},   {"audio/x-wav", "wav"}, {"audio/mp3", "mp3"},
      {"audio/mpeg", "mp3"},  {"audio/mp4", "m4a"},    {"audio/m4a", "m4a"},   {"audio/x-m4a", "m4a"},
      {"audio/ogg", "ogg"},   {"audio/opus", "ogg"},   {"audio/aac", "aac"},   {"audio/webm", "webm"},
      {"audio/flac", "flac"}, {"audio/x-flac", "flac"}};
  for (const auto& [m, e] : table)
    if (t == m) return std::string(e);
  return Fail(texts::kUnsupportedAudio);
}

Result<Data> audio_data(std::string bytes, std::string_view extension) {
  if (bytes.size() > kBytesCap) return Fail(texts::kAudioTooLarge);
  auto mime = audio_mime(bytes, extension);
  if (!mime) return Fail(texts::kAudioMismatch);
  // The stored type is the canonical one from the content check, so data declared as audio/x-wav
  // comes out as audio/wav.
  return Data{std::move(bytes), std::move(*mime), std::string(extension)};
}

Result<Data> decode(Kind kind, std::string_view mime, std::string_view base64) {
  // Checked before decoding, so oversized text costs no decode. The cap is the padded length of
  // kBytesCap bytes: 4 * ((8388608 + 2) / 3) = 11184812.
  if (base64.size() > kBase64Cap) return Fail(texts::kMediaTooLarge);
  auto bytes = tovira::platform::base64::decode(base64);
  if (!bytes) return Fail(texts::kBadBase64);
  // Still needed after the text check: 11184812 characters without padding hold 8388609 bytes, one
  // over the cap.
  if (bytes->size() > kBytesCap) return Fail(texts::kMediaTooLarge);
  if (kind == Kind::Audio) {
    auto ext = audio_extension(mime);
    if (!ext) return Fail(ext.error().message);
    return audio_data(std::move(*bytes), *ext);
  }
  auto sniffed = chat_model::image::image_mime(*bytes);
  if (!sniffed) return Fail(texts::kImageMismatch);
  // Unlike audio types, an image type is compared exactly, with no trimming or change of case. The
  // one alias is image/jpg, and the result then carries image/jpeg.
  if (mime != *sniffed && !(mime == "image/jpg" && *sniffed == "image/jpeg")) return Fail(texts::kImageMismatch);
  // The last arm takes whatever is left as webp, so a further type from image_mime needs its own
  // arm here.
  std::string ext = *sniffed == "image/png"    ? "png"
                    : *sniffed == "image/jpeg" ? "jpg"
                    : *sniffed == "image/gif"  ? "gif"
                                               : "webp";
  return Data{std::move(*bytes), std::string(*sniffed), std::move(ext)};
}

Result<Data> decode_url(Kind kind, std::string_view url) {
  auto comma = url.find(',');
  if (comma == std::string_view::npos) return Fail(texts::kNeedDataUrl);
  std::string_view head = url.substr(0, comma);
  // The 12 is "data:" (5) plus ";base64" (7), which keeps the subtraction below from wrapping.
  // "data:image/png;base64" has 21 characters, leaving 9 for the type. An empty type passes here
  // and is refused by decode.
  if (!head.starts_with("data:") || !head.ends_with(";base64") || head.size() < 12) return Fail(texts::kNeedDataUrl);
  std::string_view mime = head.substr(5, head.size() - 5 - 7);
  return decode(kind, mime, url.substr(comma + 1));
}

Result<Media> Media::parse(Kind kind, std::string_view value) {
  // This cap is kBase64Cap plus 16384 bytes, which leaves room for the JSON around the largest
  // payload.
  if (value.size() > kValueCap) return Fail(texts::kMediaTooLarge);
  auto parsed = json::parse_strict(value);
  if (!parsed || !(parsed->is_string() || parsed->is_object() || parsed->is_array())) return Fail(texts::kNeedMedia);
  Media out;
  out.kind = kind;
  if (parsed->is_string()) {
    auto data = decode_url(kind, parsed->get_ref<const std::string&>());
    if (!data) return Fail(data.error().message);
    out.source = std::move(*data);
    return out;
  }
  json::Json obj = *parsed;
  if (obj.is_array()) {
    // The positional form: image_url, audio_url, data, mimeType, path, file_id, output_hint.
    static const char* keys[] = {"image_url", "audio_url", "data", "mimeType", "path", "file_id", "output_hint"};
    // The limit matches the length of keys, which the loop indexes. A shorter array leaves the
    // later members absent, and null stands for a skipped one: [null, null, "...", "audio/wav"]
    // sets data and mimeType.
    if (obj.size() > 7) return Fail(texts::kNeedMedia);
    json::Json as_object = json::Json::object();
    for (std::size_t i = 0; i < obj.size(); ++i) as_object[keys[i]] = obj[i];
    obj = std::move(as_object);
  }
  bool wrong = false;
  auto image_url = opt_string(obj, "image_url", wrong);
  auto audio_url = opt_string(obj, "audio_url", wrong);
  auto data = opt_string(obj, "data", wrong);
  auto mime = opt_string(obj, "mimeType", wrong);
  auto path = opt_string(obj, "path", wrong);
  auto hint = opt_string(obj, "output_hint", wrong);
  if (wrong) return Fail(texts::kNeedMedia);
  out.hint = std::string(limit_text(hint.value_or(""), kHintCap));
  const json::Json* file_id = json::get(obj, "file_id");
  if (file_id && !file_id->is_null()) return Fail(texts::kFileIdRefused);
  // The sources are tried in the order path, URL, data. The first one present decides, and a
  // failure in it does not fall through to the next.
  if (path) {
    // Trimming serves the emptiness test alone; the path is kept as given. The explicit length 3
    // below keeps the leading NUL in the set of refused characters.
    std::string_view trimmed = tovira::platform::text::trim(*path);
    if (kind != Kind::Audio || trimmed.empty() || path->size() > kPathCap ||
        path->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      return Fail(texts::kBadAudioPath);
    auto ext = audio_extension(mime.value_or(""));
    if (!ext) return Fail(ext.error().message);
    out.source = LocalAudio{*path, *ext};
    return out;
  }
  // The URL member of the other kind is ignored, so an image with just an audio_url ends as
  // missing media.
  const auto& url = kind == Kind::Audio ? audio_url : image_url;
  if (url) {
    auto d = decode_url(kind, *url);
    if (!d) return Fail(d.error().message);
    out.source = std::move(*d);
    return out;
  }
  if (data) {
    auto d = decode(kind, mime.value_or(""), *data);
    if (!d) return Fail(d.error().message);
    out.source = std::move(*d);
    return out;
  }
  return Fail(texts::kMissingMedia);
}

Result<Data> Media::resolve(const agent_tools::Workspace* workspace) const {
  // Decoded data needs no workspace, so a null one matters for local audio alone.
  if (auto* d = std::get_if<Data>(&source)) return *d;
  const auto& local = std::get<LocalAudio>(source);
  if (!workspace) return Fail(texts::kNoWorkspace);
  // The workspace walks the path one component at a time below its root, refusing links.
  auto rel = workspace->file_path(local.path);
  if (!rel) return Fail(rel.error().message);
  auto opened = workspace->open_file(*rel);
  if (!opened) return Fail(opened.error().message);
  // The descriptor still belongs to opened, which has to live until the reading is done.
  int fd = opened->fd.get();
  // The file was opened without blocking (a FIFO never gets here): reads may block again.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string bytes;
  char buf[65536];
  while (bytes.size() <= kBytesCap) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(texts::kAudioReadFailed);
    }
    if (n == 0) break;
    // Keeps at most one byte over the cap, which is enough for audio_data to refuse the file. With
    // 8388600 bytes held, 9 more are taken and the loop ends.
    bytes.append(buf, static_cast<std::size_t>(std::min<std::size_t>(n, kBytesCap + 1 - bytes.size())));
  }
  return audio_data(std::move(bytes), local.extension);
}

}  // namespace tovira_app_server::code_mode::media
