#include "desktop/computer/capture.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <spng.h>
#include <xcb/composite.h>
#include <xcb/damage.h>

#include "desktop/computer/texts.hpp"

namespace tovira_desktop::computer::capture {

using tovira::platform::Result;

namespace {

constexpr const char* kNotOwned = texts::kForeignProcess;
constexpr const char* kChanged = texts::kWindowChanged;
using texts::kNoAtoms;
using texts::kNoUser;
constexpr uint64_t kMaxPixels = 16777216;

template <typename T>
std::unique_ptr<T, decltype(&std::free)> owned(T* p) {
  return {p, &std::free};
}

struct Identity {
  uint32_t visual = 0;
  uint16_t width = 0, height = 0, border = 0;
  uint8_t depth = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, uint32_t pid) {
  if (window == root || owner_pid(c, window) != pid) return std::nullopt;
  auto attrs = owned(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  if (!attrs || attrs->override_redirect || attrs->map_state != XCB_MAP_STATE_VIEWABLE ||
      attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
    return std::nullopt;
  auto g = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  if (!g || g->root != root) return std::nullopt;
  return Identity{attrs->visual, g->width, g->height, g->border_width, g->depth};
}

}  // namespace

Result<Layout> layout(uint32_t width, uint32_t height, int bpp, int pad, uint32_t r, uint32_t g, uint32_t b,
                      int order) {
  auto fail = [] { return std::unexpected(std::string(texts::kBadLayout)); };
  if ((bpp != 16 && bpp != 24 && bpp != 32) || (pad != 8 && pad != 16 && pad != 32) || (order != 0 && order != 1) ||
      uint64_t(width) * height > kMaxPixels || !r || !g || !b || (r & g) || (b & (r | g)))
    return fail();
  for (uint32_t m : {r, g, b})
    if (bpp < 32 && (m >> bpp) != 0) return fail();
  Layout l;
  l.stride = (std::size_t(width) * bpp + pad - 1) / pad * (pad / 8);
  l.bytes = std::size_t(bpp / 8);
  l.masks[0] = r, l.masks[1] = g, l.masks[2] = b;
  l.order = order;
  return l;
}

Result<std::string> decode(const Layout& l, uint32_t width, uint32_t height, std::string_view data) {
  std::size_t want = (l.stride * height + 3) / 4 * 4;
  if (data.size() != want) return std::unexpected(texts::kBadData);
  const auto* begin = reinterpret_cast<const unsigned char*>(data.data());
  const auto* end = begin + data.size();
  if (height && (std::size_t(height - 1) * l.stride + std::size_t(width) * l.bytes > data.size()))
    return std::unexpected(texts::kBadPixels);
  int shift[3];
  uint32_t max[3];
  for (int k = 0; k < 3; ++k) {
    shift[k] = __builtin_ctz(l.masks[k]);
    max[k] = l.masks[k] >> shift[k];
  }
  std::string rgb(std::size_t(width) * height * 3, '\0');
  auto* out = reinterpret_cast<unsigned char*>(rgb.data());
  // Nearly every window is 8 bits a channel in whole bytes of the pixel: each component is
  // then a byte of its own, read as it is.
  bool bytewise =
      max[0] == 255 && max[1] == 255 && max[2] == 255 && shift[0] % 8 == 0 && shift[1] % 8 == 0 && shift[2] % 8 == 0;
  if (bytewise) {
    int at[3];
    for (int k = 0; k < 3; ++k) at[k] = l.order == 0 ? shift[k] / 8 : int(l.bytes) - 1 - shift[k] / 8;
    for (uint32_t y = 0; y < height; ++y) {
      const unsigned char* p = begin + std::size_t(y) * l.stride;
      for (uint32_t x = 0; x < width; ++x, p += l.bytes, out += 3) {
        out[0] = p[at[0]];
        out[1] = p[at[1]];
        out[2] = p[at[2]];
      }
    }
    return rgb;
  }
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = begin + std::size_t(y) * l.stride;
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row + x * l.bytes;
      if (p + l.bytes > end) return std::unexpected(texts::kBadPixels);
      uint32_t v = 0;
      for (std::size_t k = 0; k < l.bytes; ++k) v |= uint32_t(p[l.order == 0 ? k : l.bytes - 1 - k]) << (8 * k);
      for (int k = 0; k < 3; ++k) {
        uint32_t comp = (v & l.masks[k]) >> shift[k];
        *out++ = static_cast<unsigned char>((uint64_t(comp) * 255 + max[k] / 2) / max[k]);
      }
    }
  }
  return rgb;
}

namespace {

// Area averaging: each source pixel lands in exactly one output pixel.
std::string shrink(const std::string& rgb, uint32_t w, uint32_t h, uint32_t nw, uint32_t nh) {
  std::vector<uint64_t> sum(std::size_t(nw) * nh * 3, 0), count(std::size_t(nw) * nh, 0);
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t oy = uint32_t(uint64_t(y) * nh / h);
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t ox = uint32_t(uint64_t(x) * nw / w);
      std::size_t o = std::size_t(oy) * nw + ox, i = (std::size_t(y) * w + x) * 3;
      for (int k = 0; k < 3; ++k) sum[o * 3 + k] += static_cast<unsigned char>(rgb[i + k]);
      ++count[o];
    }
  }
  std::string out(std::size_t(nw) * nh * 3, '\0');
  for (std::size_t o = 0; o < count.size(); ++o)
    for (int k = 0; k < 3; ++k) out[o * 3 + k] = char(count[o] ? (sum[o * 3 + k] + count[o] / 2) / count[o] : 0);
  return out;
}

Result<std::string> encode(const std::string& rgb, uint32_t w, uint32_t h) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return std::unexpected(texts::kNoEncode);
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> guard(ctx, &spng_ctx_free);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
  // Each row takes the better of Sub and Up, the two that pay on windows' flat colours and
  // repeated lines; weighing all five filters for every row cost as much as the rest of the
  // capture together, for a file a few percent smaller.
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB | SPNG_FILTER_CHOICE_UP);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (spng_set_ihdr(ctx, &ihdr) != 0) return std::unexpected(texts::kNoEncode);
  if (spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
    return std::unexpected(texts::kNoEncode);
  std::size_t size = 0;
  int err = 0;
  void* png = spng_get_png_buffer(ctx, &size, &err);
  if (!png || err) return std::unexpected(texts::kNoEncode);
  std::string out(static_cast<const char*>(png), size);
  std::free(png);
  return out;
}

struct Rect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool meets(const Rect& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
  Rect clipped(const Rect& o) const {
    int32_t left = std::max(x, o.x), top = std::max(y, o.y);
    int32_t right = std::min(x + w, o.x + o.w), bottom = std::min(y + h, o.y + o.h);
    return Rect{left, top, std::max(0, right - left), std::max(0, bottom - top)};
  }
  // This rectangle without `o`: at most four pieces, none of them empty.
  std::vector<Rect> minus(const Rect& o) const {
    Rect in = clipped(o);
    if (in.w <= 0 || in.h <= 0) return {*this};
    std::vector<Rect> out;
    if (in.y > y) out.push_back(Rect{x, y, w, in.y - y});
    if (in.y + in.h < y + h) out.push_back(Rect{x, in.y + in.h, w, y + h - in.y - in.h});
    if (in.x > x) out.push_back(Rect{x, in.y, in.x - x, in.h});
    if (in.x + in.w < x + w) out.push_back(Rect{in.x + in.w, in.y, x + w - in.x - in.w, in.h});
    return out;
  }
};

// The parts of the window's inner area that are not on the screen drawn by the window itself,
// in the window's own coordinates: outside an ancestor or the screen, or under a mapped window
// stacked above it or above an ancestor. Redirecting the window copies the rest into its new
// pixmap; these parts its application has to draw again first. Empty when nothing is hidden;
// the whole area when the tree cannot be read.
std::vector<Rect> hidden_parts(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  auto g = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  auto at = owned(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr));
  if (!g || !at || !at->same_screen) return {Rect{0, 0, g ? g->width : 0xFFFF, g ? g->height : 0xFFFF}};
  const Rect area{at->dst_x, at->dst_y, g->width, g->height};
  const std::vector<Rect> all{Rect{0, 0, area.w, area.h}};
  std::vector<Rect> out;
  // `r` in root coordinates, clipped to the area and taken into the window's.
  auto hide = [&](const Rect& r) {
    Rect part = r.clipped(area);
    if (part.w > 0 && part.h > 0) out.push_back(Rect{part.x - area.x, part.y - area.y, part.w, part.h});
  };
  xcb_window_t w = window;
  for (int level = 0; level < 32 && w != root; ++level) {
    auto up = owned(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!up || up->parent == XCB_NONE) return all;
    xcb_window_t parent = up->parent;
    auto pg = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, parent), nullptr));
    auto pat = owned(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, parent, root, 0, 0), nullptr));
    if (!pg || !pat) return all;
    for (const Rect& outside : area.minus(Rect{pat->dst_x, pat->dst_y, pg->width, pg->height})) hide(outside);
    auto siblings = owned(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
    if (!siblings) return all;
    const xcb_window_t* kids = xcb_query_tree_children(siblings.get());
    int n = xcb_query_tree_children_length(siblings.get());
    int self = 0;
    while (self < n && kids[self] != w) ++self;
    if (self == n) return all;
    // Children come bottom first: those after the window lie above it.
    std::vector<xcb_get_window_attributes_cookie_t> attrs;
    std::vector<xcb_get_geometry_cookie_t> sizes;
    for (int i = self + 1; i < n; ++i) {
      attrs.push_back(xcb_get_window_attributes(c, kids[i]));
      sizes.push_back(xcb_get_geometry(c, kids[i]));
    }
    bool unknown = false;
    for (std::size_t i = 0; i < attrs.size(); ++i) {
      auto a = owned(xcb_get_window_attributes_reply(c, attrs[i], nullptr));
      auto s = owned(xcb_get_geometry_reply(c, sizes[i], nullptr));
      if (unknown || !a || !s) {
        unknown = true;
        continue;
      }
      if (a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
      hide(Rect{pat->dst_x + s->x, pat->dst_y + s->y, s->width + 2 * s->border_width, s->height + 2 * s->border_width});
    }
    if (unknown) return all;
    w = parent;
  }
  if (w != root) return all;
  return out;
}

// Waits, up to `bound`, until the application has drawn every hidden part again: the damage
// it reports on the window takes each drawn rectangle off what is still to come. The server's
// own drawing at the redirect (the background of the exposed parts) was taken off before.
// Without the extension, or when the parts to wait for split into too many pieces to follow,
// the wait is the whole bound.
void await_redraw(xcb_connection_t* c, uint8_t damage_event, std::vector<Rect> waiting,
                  std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  constexpr std::size_t kMostPieces = 512;
  while (!waiting.empty() && waiting.size() <= kMostPieces) {
    while (auto* raw = xcb_poll_for_event(c)) {
      auto e = owned(raw);
      if (damage_event && (e->response_type & 0x7f) == damage_event) {
        auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(e.get());
        Rect drawn{d->area.x, d->area.y, d->area.width, d->area.height};
        std::vector<Rect> left;
        for (const Rect& r : waiting)
          for (const Rect& piece : r.minus(drawn)) left.push_back(piece);
        waiting = std::move(left);
      }
    }
    if (waiting.empty() || waiting.size() > kMostPieces) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    int ms = int(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    if (::poll(&fd, 1, std::max(1, ms)) < 0 && errno != EINTR) break;
    if (xcb_connection_has_error(c)) return;
  }
  if (!waiting.empty()) std::this_thread::sleep_until(deadline);
}

bool named(xcb_connection_t* c, xcb_window_t window, xcb_pixmap_t pixmap) {
  auto err = owned(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap)));
  return !err;
}

}  // namespace

Result<std::string> render(uint32_t pid, uint32_t window, uint32_t max_dimension) {
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  xcb_connection_t* c = conn->get();
  struct stat st;
  if (::stat("/proc/self", &st) != 0) return std::unexpected(kNoUser);
  auto app = app_name(pid, st.st_uid);
  if (!app) return std::unexpected(kNotOwned);
  auto atoms = Atoms::load(c);
  if (!atoms) return std::unexpected(kNoAtoms);
  auto list = candidates(c, conn->root, atoms->stacking, atoms->client_list);
  if (!list) return std::unexpected(list.error());
  if (std::find(list->ids.begin(), list->ids.end(), window) == list->ids.end()) return std::unexpected(kChanged);
  auto reference = identity(c, conn->root, window, pid);
  if (!reference) return std::unexpected(kChanged);

  auto version = owned(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  if (!version || (version->major_version == 0 && version->minor_version < 2)) return std::unexpected(texts::kNoPixmap);
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  if (!named(c, window, pixmap)) {
    // Nothing may change between the look at the window and the redirect, whose copy of the
    // screen is then the window's own picture, whole.
    ServerGrab grab(c);
    std::vector<Rect> hidden = hidden_parts(c, conn->root, window);
    // Damage reported from here on is drawing into the window; what the redirect itself draws
    // comes before the round trip below, while the grab keeps the application from drawing.
    uint8_t damage_event = 0;
    xcb_damage_damage_t damage = 0;
    if (!hidden.empty()) {
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
      auto v = ext && ext->present
                   ? owned(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr))
                   : owned<xcb_damage_query_version_reply_t>(nullptr);
      if (v) {
        damage = xcb_generate_id(c);
        xcb_damage_create(c, damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        damage_event = uint8_t(ext->first_event + XCB_DAMAGE_NOTIFY);
      }
    }
    auto err =
        owned(xcb_request_check(c, xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    if (err) return std::unexpected(texts::kNoPixmap);
    if (!hidden.empty() || !named(c, window, pixmap)) {
      while (auto* e = xcb_poll_for_event(c)) free(e);
      // What was hidden is drawn again by its application once it is exposed in the pixmap.
      grab.release();
      await_redraw(c, damage_event, hidden.empty() ? std::vector<Rect>{Rect{0, 0, 0xFFFF, 0xFFFF}} : hidden,
                   std::chrono::milliseconds(60));
      if (damage) xcb_damage_destroy(c, damage);
      if (!named(c, window, pixmap)) return std::unexpected(texts::kNoPixmap);
    }
  }
  if (identity(c, conn->root, window, pid) != reference) return std::unexpected(kChanged);
  auto g = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, pixmap), nullptr));
  if (!g) return std::unexpected(texts::kNoPixmap);
  uint32_t w = g->width, h = g->height;
  bool same = w == reference->width && h == reference->height;
  bool bordered = w == uint32_t(reference->width) + 2u * reference->border &&
                  h == uint32_t(reference->height) + 2u * reference->border;
  if (!w || !h || g->root != conn->root || g->depth != reference->depth || uint64_t(w) * h > kMaxPixels ||
      !(same || bordered))
    return std::unexpected(texts::kBadSize);

  const xcb_setup_t* setup = xcb_get_setup(c);
  std::optional<std::pair<int, int>> format;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == reference->depth) {
      format = std::pair{int(it.data->bits_per_pixel), int(it.data->scanline_pad)};
      break;
    }
  if (!format) return std::unexpected(texts::kNoFormat);
  const xcb_visualtype_t* visual = nullptr;
  for (auto s = xcb_setup_roots_iterator(setup); s.rem && !visual; xcb_screen_next(&s)) {
    if (s.data->root != conn->root) continue;
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem && !visual; xcb_depth_next(&d)) {
      if (d.data->depth != reference->depth) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == reference->visual && v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
          visual = v.data;
          break;
        }
    }
  }
  if (!visual) return std::unexpected(texts::kNoTrueColor);
  // A pixmap that holds the border too is read without it: the picture is the inner frame,
  // so a point the model picks in it is the window point input is sent to.
  int16_t inset = 0;
  if (!same) {
    inset = int16_t(reference->border);
    w = reference->width, h = reference->height;
  }
  auto l = layout(w, h, format->first, format->second, visual->red_mask, visual->green_mask, visual->blue_mask,
                  setup->image_byte_order);
  if (!l) return std::unexpected(l.error());
  auto image = owned(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, inset, inset, uint16_t(w), uint16_t(h), ~0u), nullptr));
  if (!image) return std::unexpected(texts::kNoPixmap);
  if (image->depth != g->depth) return std::unexpected(kChanged);
  if (identity(c, conn->root, window, pid) != reference || app_name(pid, st.st_uid) != app)
    return std::unexpected(kChanged);
  std::string data(reinterpret_cast<const char*>(xcb_get_image_data(image.get())),
                   std::size_t(xcb_get_image_data_length(image.get())));
  image.reset();
  conn->c.reset();
  auto rgb = decode(*l, w, h, data);
  if (!rgb) return std::unexpected(rgb.error());
  uint32_t m = std::max(w, h);
  if (m > max_dimension) {
    uint32_t nw = std::max<uint32_t>(1, uint32_t(uint64_t(w) * max_dimension / m));
    uint32_t nh = std::max<uint32_t>(1, uint32_t(uint64_t(h) * max_dimension / m));
    *rgb = shrink(*rgb, w, h, nw, nh);
    w = nw, h = nh;
  }
  return encode(*rgb, w, h);
}

}  // namespace tovira_desktop::computer::capture
