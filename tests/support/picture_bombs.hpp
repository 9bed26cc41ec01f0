// Pictures built to exhaust their decoder, made here rather than kept as files: GIFs of
// many large flat frames (a few kilobytes of LZW codes each, whatever their pixel count),
// progressive JPEGs that repeat a scan thousands of times, and PNG and WebP headers that
// claim more pixels than the file holds. Plain pictures to compare them with, too.
#pragma once

#include <cstdint>
#include <string>

namespace tovira::testing {

// A GIF89a of `frames` frames of frame_w × frame_h pixels, every pixel of the colour at
// index 1 of a four-colour table (red, green, blue, white), on a canvas of canvas_w ×
// canvas_h. Each frame is a real LZW stream of all its pixels.
std::string flat_gif(uint16_t canvas_w, uint16_t canvas_h, uint16_t frame_w, uint16_t frame_h, int frames);

// A progressive JPEG of w × h flat grey pixels whose last scan is written `scans` times in
// all; libjpeg reads every copy as one more pass over the whole picture.
std::string repeated_scan_jpeg(uint32_t w, uint32_t h, int scans);

// A PNG whose header claims w × h pixels, followed by a little image data.
std::string claimed_png(uint32_t w, uint32_t h);
// A lossless WebP whose header claims w × h pixels (each at most 16384).
std::string claimed_webp(uint32_t w, uint32_t h);

// Plain pictures of w × h pixels with some texture: a PNG, a baseline JPEG, a lossy WebP.
std::string plain_png(uint32_t w, uint32_t h);
std::string plain_jpeg(uint32_t w, uint32_t h);
std::string plain_webp(uint32_t w, uint32_t h);

}  // namespace tovira::testing
