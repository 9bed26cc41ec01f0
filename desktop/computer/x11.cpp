/*
 * Finds the windows that the current user's processes show on a local X11 display, and reports
 * either a list of them or the frame of one. windows() drives the work: connect() opens the
 * display that display() accepted, candidates() supplies window ids, and owner_pid() with
 * app_name() ties each id to a process before its title or geometry is read. Windows can vanish or
 * change between two requests, so a missing reply drops the window and ownership is checked again
 * after the other reads. parse_filters() turns request text into the filters windows() takes.
 */
#include "desktop/computer/x11.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include <xcb/res.h>

#include "desktop/computer/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::computer {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

// XCB hands out replies allocated with malloc, so they must go back through free and not delete. A
// null reply is held as an empty pointer and nothing is freed.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> owned(T* p) {
  return Reply<T>(p, &std::free);
}

// A null `a`, as getenv gives for an unset variable, equals nothing.
bool ascii_iequal(const char* a, std::string_view b) { return a && ptext::ascii_iequal(a, b); }

// ":N" or "unix:N", optionally ".S"; each number at most 65535, digits only.
bool local_display(std::string_view d) {
  if (d.starts_with("unix:"))
    d.remove_prefix(5);
  else if (d.starts_with(':'))
    d.remove_prefix(1);
  else
    return false;
  // The limit of five digits is tested before std::stoul, which therefore cannot throw. "65535"
  // passes and "65536" fails on the comparison.
  auto number = [](std::string_view n) {
    if (n.empty() || n.size() > 5 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    return std::stoul(std::string(n)) <= 65535;
  };
  auto dot = d.find('.');
  if (dot == std::string_view::npos) return number(d);
  // Once there is a dot, both sides must be numbers, so ":0." and ":.1" are refused.
  return number(d.substr(0, dot)) && number(d.substr(dot + 1));
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Decodes UTF-8 with U+FFFD for each invalid sequence.
std::u32string decode(std::string_view s) {
  // The smallest code point each length may encode, indexed by the number of continuation bytes.
  // It catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra == 0) {
      out.push_back(c);
      ++i;
      continue;
    }
    bool ok = extra > 0 && i + extra < s.size();
    // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
    // three further bytes. E4 BD A0 starts with 4 and ends as 0x4F60.
    char32_t cp = ok ? char32_t(c & (0x3F >> extra)) : 0;
    for (int k = 1; ok && k <= extra; ++k) {
      unsigned char next = s[i + k];
      if ((next & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (next & 0x3F);
    }
    // `ok` has to be tested first, because `extra` may be -1 here and must not index kMin.
    // Surrogates and values above U+10FFFF are refused as well.
    if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      // Moves on by a single byte, so decoding can pick up again at the next valid character.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += std::size_t(extra) + 1;
  }
  return out;
}

// Does no checking of its own: it relies on code points that came from decode() or from single
// Latin-1 bytes.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Control characters are dropped and do not count toward `n`: "a", tab, "b" with n = 2 gives "ab".
std::string prefix_of(const std::u32string& chars, std::size_t n) {
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : chars) {
    if (kept == n) break;
    if (is_control(c)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

// Takes the owner of /proc/self, so app_name() compares two owners that both come from /proc.
std::optional<uid_t> current_user() {
  struct stat st;
  if (::stat("/proc/self", &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace

std::string printable_prefix(std::string_view text, std::size_t n) { return prefix_of(decode(text), n); }

Result<std::string> display() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (ascii_iequal(type, "wayland")) return std::unexpected(texts::kWayland);
  // An explicit "x11" session type wins even when WAYLAND_DISPLAY is set. With any other type, or
  // none, that variable alone marks the session as Wayland.
  if (!ascii_iequal(type, "x11") && std::getenv("WAYLAND_DISPLAY")) return std::unexpected(texts::kWayland);
  const char* d = std::getenv("DISPLAY");
  if (!d || !local_display(d)) return std::unexpected(texts::kNoDisplay);
  return std::string(d);
}

Result<Connection> connect() {
  auto name = display();
  if (!name) return std::unexpected(name.error());
  int screen = 0;
  xcb_connection_t* raw = xcb_connect(name->c_str(), &screen);
  // Ownership is taken before the error check because xcb_connect returns a connection object even
  // on failure, and that object must be disconnected too.
  std::shared_ptr<xcb_connection_t> c(raw, [](xcb_connection_t* p) { xcb_disconnect(p); });
  if (xcb_connection_has_error(raw)) return std::unexpected(texts::kNoConnection);
  auto version = owned(xcb_res_query_version_reply(raw, xcb_res_query_version(raw, 1, 2), nullptr));
  if (!version) return std::unexpected(texts::kNoResource);
  if (version->server_major < 1 || (version->server_major == 1 && version->server_minor < 2))
    return std::unexpected(texts::kOldResource);
  auto it = xcb_setup_roots_iterator(xcb_get_setup(raw));
  // The screen number comes from the display name, 1 for ":0.1", and the iterator's `rem` is still
  // the full count of screens here. Walking past it would read beyond the setup data.
  if (screen < 0 || screen >= it.rem) return std::unexpected(texts::kNoScreen);
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  return Connection{std::move(c), it.data->root};
}

std::optional<Atoms> Atoms::load(xcb_connection_t* c) {
  const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_NAME", "UTF8_STRING"};
  xcb_intern_atom_cookie_t cookies[4];
  // The four requests go out before the first reply is awaited, which costs one round trip and not
  // four. With only_if_exists set, an atom nobody has created comes back as 0, so users of these
  // values must test for it.
  for (int i = 0; i < 4; ++i) cookies[i] = xcb_intern_atom(c, 1, uint16_t(std::strlen(names[i])), names[i]);
  xcb_atom_t values[4] = {};
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    auto r = owned(xcb_intern_atom_reply(c, cookies[i], nullptr));
    // The loop goes on after a failure so that the remaining replies are still collected and
    // freed.
    if (!r)
      ok = false;
    else
      values[i] = r->atom;
  }
  if (!ok) return std::nullopt;
  return Atoms{values[0], values[1], values[2], values[3]};
}

// Prefers the window manager's stacking list, then its plain client list, then the children of the
// root window. The result runs from the end of the source to its start, which puts the topmost
// window first for the stacking list and the tree.
Result<Candidates> candidates(xcb_connection_t* c, xcb_window_t root, xcb_atom_t stacking, xcb_atom_t client_list) {
  std::vector<xcb_atom_t> tries;
  if (stacking) tries.push_back(stacking);
  if (client_list) tries.push_back(client_list);
  for (xcb_atom_t atom : tries) {
    // The length is in 32-bit units, so at most 1024 ids come back; bytes_after tells whether more
    // were left.
    auto r = owned(xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom, XCB_ATOM_WINDOW, 0, 1024), nullptr));
    if (!r) return std::unexpected(texts::kNoTopLevel);
    // A property that is not set has another type, and the next source is tried. One that is set
    // but empty is taken as it is and gives an empty list.
    if (r->type != XCB_ATOM_WINDOW || r->format != 32) continue;
    auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
    int n = xcb_get_property_value_length(r.get()) / 4;
    Candidates out;
    for (int i = n - 1; i >= 0; --i)
      if (v[i] != 0 && v[i] != root) out.ids.push_back(v[i]);
    out.more = r->bytes_after > 0;
    return out;
  }
  auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return std::unexpected(texts::kNoTopLevel);
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  int n = xcb_query_tree_children_length(tree.get());
  Candidates out;
  for (int i = n - 1; i >= 0; --i) out.ids.push_back(kids[i]);
  return out;
}

// The pid comes from the X server through the X-Resource extension, not from a property that the
// client writes about itself. Nothing is returned when the window is gone or the server knows no
// local pid for its client.
std::optional<uint32_t> owner_pid(xcb_connection_t* c, xcb_window_t window) {
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto r = owned(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!r) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if (it.data->spec.mask != XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    int32_t pid = static_cast<int32_t>(*xcb_res_client_id_value_value(it.data));
    if (pid > 0) return uint32_t(pid);
  }
  return std::nullopt;
}

std::optional<std::string> app_name(uint32_t pid, uid_t uid) {
  std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  // The owner of the process directory has to be `uid`; a process that has ended fails the stat
  // and is refused the same way.
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) return std::nullopt;
  char buf[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
  // readlink cuts a long path without saying so and adds no terminator, so a completely filled
  // buffer is taken as a cut path.
  if (n <= 0 || n == ssize_t(sizeof buf)) return std::nullopt;
  std::string_view target(buf, std::size_t(n));
  auto slash = target.rfind('/');
  std::string name(slash == std::string_view::npos ? target : target.substr(slash + 1));
  if (name.empty() || !ptext::valid_utf8(name)) return std::nullopt;
  // Programs with these names yield no name, which keeps them out of both the list and the frame
  // lookup, whatever pid they run under.
  for (const char* own : {"tovira-desktop", "drav-agent", "tovira", "Tovira"})
    if (name == own) return std::nullopt;
  return name;
}

std::optional<std::string> title(xcb_connection_t* c, xcb_window_t window, xcb_atom_t wm_name, xcb_atom_t utf8) {
  std::u32string chars;
  bool found = false;
  if (wm_name && utf8) {
    // 256 units are 1024 bytes, room for 256 characters of four bytes each.
    auto r = owned(xcb_get_property_reply(c, xcb_get_property(c, 0, window, wm_name, utf8, 0, 256), nullptr));
    if (r && r->type == utf8 && r->format == 8 && xcb_get_property_value_length(r.get()) > 0) {
      chars = decode(std::string_view(static_cast<const char*>(xcb_get_property_value(r.get())),
                                      std::size_t(xcb_get_property_value_length(r.get()))));
      found = true;
    }
  }
  if (!found) {
    auto r = owned(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256), nullptr));
    if (!r || r->type != XCB_ATOM_STRING || r->format != 8 || xcb_get_property_value_length(r.get()) <= 0)
      return std::nullopt;
    auto* bytes = static_cast<const unsigned char*>(xcb_get_property_value(r.get()));
    // STRING properties are Latin-1, where each byte is already its code point, so they must not
    // pass through decode().
    for (int i = 0; i < xcb_get_property_value_length(r.get()); ++i) chars.push_back(bytes[i]);
  }
  std::string kept = prefix_of(chars, 256);
  // A title that is blank after control characters are dropped counts as no title, and windows()
  // then leaves the window out.
  if (ptext::trim(kept).empty()) return std::nullopt;
  return kept;
}

std::optional<Frame> visible_frame(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, uint32_t pid) {
  auto attrs = owned(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  if (!attrs || attrs->override_redirect || attrs->map_state != XCB_MAP_STATE_VIEWABLE ||
      attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
    return std::nullopt;
  auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  if (!geometry) return std::nullopt;
  // Geometry alone is relative to the parent window, which a window manager may have put around
  // this one; translating the point 0,0 gives the position on the root window.
  auto at = owned(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr));
  if (!at || !at->same_screen) return std::nullopt;
  // Comes last on purpose: window ids can be reused, so this confirms that the process still owns
  // the id after the other reads. An unknown owner also compares unequal.
  if (owner_pid(c, window) != pid) return std::nullopt;
  return Frame{at->dst_x, at->dst_y, geometry->width, geometry->height};
}

std::optional<Json> overlay_frame(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, uint32_t pid) {
  auto f = visible_frame(c, root, window, pid);
  if (!f) return std::nullopt;
  Json out = Json::object();
  out["x"] = double(f->x);
  out["y"] = double(f->y);
  out["width"] = double(f->width);
  out["height"] = double(f->height);
  return out;
}

// Each breach gives the same text, and no partly filled filters get out.
Result<Filters> parse_filters(std::string_view text) {
  auto bad = [] { return std::unexpected(std::string(texts::kBadFilters)); };
  auto value = json::parse_strict(text);
  if (!value) return bad();
  auto f = json::Fields::of(*value, "struct Filters", {"app", "pid", "frame"});
  // An array has no key names, so unknown keys are looked for only in the object form.
  if (!f || (!f->is_array() && !f->deny_unknown({"app", "pid", "frame"}))) return bad();
  Filters out;
  auto app = f->opt_string("app");
  auto pid = f->opt_u64("pid");
  auto frame = f->opt_u64("frame");
  if (!app || !pid || !frame) return bad();
  constexpr uint64_t u32 = std::numeric_limits<uint32_t>::max();
  // Zero is refused, and the upper bound is the largest signed 32-bit value, matching the positive
  // int32_t pids owner_pid() returns.
  if (*pid && (**pid < 1 || **pid > 2147483647)) return bad();
  if (*frame && **frame > u32) return bad();
  if (*app) {
    const std::string& a = **app;
    // Trimming serves only this test. The filter is stored as given, and windows() trims it before
    // matching.
    if (ptext::trim(a).empty() || ptext::char_count(a) > 200) return bad();
    for (char32_t ch : decode(a))
      if (is_control(ch)) return bad();
    out.app = a;
  }
  if (*pid) out.pid = uint32_t(**pid);
  if (*frame) out.frame = uint32_t(**frame);
  return out;
}

Result<Json> windows(uint32_t parent, const Filters& filters) {
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  xcb_connection_t* c = conn->get();
  auto atoms = Atoms::load(c);
  if (!atoms) return std::unexpected(texts::kNoAtoms);
  auto uid = current_user();
  if (!uid) return std::unexpected(texts::kNoUser);
  auto list = candidates(c, conn->root, atoms->stacking, atoms->client_list);
  if (!list) return std::unexpected(list.error());
  uint32_t self = uint32_t(::getpid());

  // A frame request answers for one window and never reaches the list below. The pid is required
  // along with the window id, so an id that has passed to another process is not reported.
  if (filters.frame) {
    uint32_t window = *filters.frame;
    bool known = std::find(list->ids.begin(), list->ids.end(), window) != list->ids.end();
    if (!filters.pid || *filters.pid == parent || *filters.pid == self || !known ||
        owner_pid(c, window) != filters.pid || !app_name(*filters.pid, *uid))
      return std::unexpected(texts::kNoTarget);
    auto frame = overlay_frame(c, conn->root, window, *filters.pid);
    if (!frame) return std::unexpected(texts::kNotVisible);
    return *frame;
  }

  std::optional<std::string> needle;
  // Both sides are lowered and the match is a substring: " Fire " finds "firefox".
  if (filters.app) needle = ptext::to_lower(ptext::trim(*filters.app));
  bool truncated = list->more || list->ids.size() > 1024;
  std::set<xcb_window_t> seen;
  Json rows = Json::array();
  std::size_t walked = 0;
  for (xcb_window_t id : list->ids) {
    // Duplicates and skipped windows count toward the 1024 as well, which bounds the number of
    // server round trips.
    if (walked++ == 1024) break;
    if (!seen.insert(id).second) continue;
    auto pid = owner_pid(c, id);
    if (!pid || *pid == parent || *pid == self || (filters.pid && *pid != *filters.pid)) continue;
    auto app = app_name(*pid, *uid);
    if (!app || (needle && ptext::to_lower(*app).find(*needle) == std::string::npos)) continue;
    auto cookie = xcb_get_window_attributes(c, id);
    if (xcb_connection_has_error(c)) return std::unexpected(texts::kQueryNotSent);
    auto attrs = owned(xcb_get_window_attributes_reply(c, cookie, nullptr));
    if (!attrs || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT || attrs->override_redirect) continue;
    // Windows that are not viewable, such as minimized ones, stay in the list with `onscreen`
    // false; only the frame lookup demands visibility.
    bool onscreen = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    auto name = title(c, id, atoms->wm_name, atoms->utf8);
    if (!name) continue;
    // The title and attributes were read after the first owner check, so a changed owner could
    // pair one process's pid with another's title.
    if (owner_pid(c, id) != pid) continue;
    // Tested only once a further window has qualified: exactly 80 matches leave `truncated` as it
    // was, and the 81st sets it.
    if (rows.size() == 80) {
      truncated = true;
      break;
    }
    Json row = Json::object();
    row["pid"] = *pid;
    row["window_id"] = id;
    row["app"] = *app;
    row["title"] = *name;
    row["onscreen"] = onscreen;
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["windows"] = std::move(rows);
  out["truncated"] = truncated;
  return out;
}

}  // namespace tovira_desktop::computer
