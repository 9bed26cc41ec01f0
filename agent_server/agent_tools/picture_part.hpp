// The pictures part: the picture codecs (PNG, JPEG with its EXIF orientation, GIF, WebP) that
// make view_image previews, and the QR code of a chat sign-in, with their libraries, kept in
// a file of their own beside the executable and loaded the first time a picture is read or a
// code drawn. Programs that link the codecs in (the tests, the fuzz targets) use the
// linked-in table and open no file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools {

// What the part offers: our own types in and out, nothing of the libraries.
struct PictureTable {
  // Raised whenever a member is added, moved or changes type.
  static constexpr std::uint32_t kRevision = 1;
  std::uint32_t revision = kRevision;
  // view_image::decode_preview: (JPEG bytes, note), or the error text. Called only in the
  // decoding copy of the process (preview_child.cpp), where a picture cannot exhaust the server.
  tovira::platform::Result<std::pair<std::string, std::string>> (*decode_picture)(std::string_view bytes) = nullptr;
  // channels::wechat::draw_qr_image: the PNG data URL of the code of a text.
  tovira::platform::Result<std::string> (*qr_image)(std::string_view text) = nullptr;
};

inline constexpr const char* kPicturePartFile = "tovira-pictures.so";
inline constexpr const char* kPicturePartEntry = "tovira_pictures";

// The part's table, loaded on the first call; "the pictures part is missing: reinstall"
// (with the loader's reason) when it cannot be.
tovira::platform::Result<const PictureTable*> picture_part();

}  // namespace tovira_app_server::agent_tools
