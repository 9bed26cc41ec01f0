#include "platform/time/tzif.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace tovira::platform::time::detail {
namespace {

// The largest zone of the database is a few kilobytes; a file far beyond that is not one.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr uint32_t kMaxTransitions = 1 << 16;
constexpr uint32_t kMaxTypes = 256;
// Offsets RFC 8536 allows, just past a day either way.
constexpr int32_t kMinOffset = -89'999;
constexpr int32_t kMaxOffset = 93'599;

struct Reader {
  std::string_view data;
  std::size_t at = 0;

  bool has(std::size_t n) const { return data.size() - at >= n; }
  uint32_t u32() {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    at += 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  int64_t i64() {
    const uint64_t high = u32();
    return static_cast<int64_t>((high << 32) | u32());
  }
  uint8_t u8() { return static_cast<uint8_t>(data[at++]); }
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

std::optional<Header> read_header(Reader& r) {
  if (!r.has(44) || r.data.compare(r.at, 4, "TZif") != 0) return std::nullopt;
  Header h;
  h.version = r.data[r.at + 4];
  r.at += 20;
  h.isutcnt = r.u32();
  h.isstdcnt = r.u32();
  h.leapcnt = r.u32();
  h.timecnt = r.u32();
  h.typecnt = r.u32();
  h.charcnt = r.u32();
  if (h.typecnt == 0 || h.typecnt > kMaxTypes || h.timecnt > kMaxTransitions || h.leapcnt > kMaxTransitions ||
      h.charcnt > kMaxFileBytes || (h.isutcnt != 0 && h.isutcnt != h.typecnt) ||
      (h.isstdcnt != 0 && h.isstdcnt != h.typecnt))
    return std::nullopt;
  return h;
}

// The size of a data block whose times take `time_size` bytes.
std::size_t block_size(const Header& h, std::size_t time_size) {
  return std::size_t{h.timecnt} * (time_size + 1) + std::size_t{h.typecnt} * 6 + h.charcnt +
         std::size_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

std::optional<TzifZone> read_block(Reader& r, const Header& h, std::size_t time_size) {
  if (!r.has(block_size(h, time_size))) return std::nullopt;
  std::vector<int64_t> times(h.timecnt);
  for (auto& t : times) t = time_size == 8 ? r.i64() : static_cast<int64_t>(static_cast<int32_t>(r.u32()));
  std::vector<uint8_t> kinds(h.timecnt);
  for (auto& k : kinds) k = r.u8();
  struct Type {
    int32_t offset;
    bool dst;
    uint8_t name;
  };
  std::vector<Type> types(h.typecnt);
  for (auto& t : types) {
    t.offset = static_cast<int32_t>(r.u32());
    t.dst = r.u8() != 0;
    t.name = r.u8();
    if (t.offset < kMinOffset || t.offset > kMaxOffset || t.name >= h.charcnt) return std::nullopt;
  }
  const std::string_view names = r.data.substr(r.at, h.charcnt);
  auto name_of = [&](const Type& t) {
    const std::string_view from = names.substr(t.name);
    return from.substr(0, from.find('\0'));
  };
  r.at += block_size(h, time_size) - std::size_t{h.timecnt} * (time_size + 1) - std::size_t{h.typecnt} * 6;
  TzifZone zone;
  zone.at.reserve(h.timecnt);
  zone.offset.reserve(h.timecnt);
  const Type* previous = nullptr;
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    if (kinds[i] >= h.typecnt || (i > 0 && times[i] <= times[i - 1])) return std::nullopt;
    // A change to the very same kind of time changes nothing (files carry one at the end of
    // their 32-bit range); dropping it keeps the last change where the rule string starts.
    const Type& type = types[kinds[i]];
    if (previous && previous->offset == type.offset && previous->dst == type.dst && name_of(*previous) == name_of(type))
      continue;
    previous = &type;
    zone.at.push_back(times[i]);
    zone.offset.push_back(type.offset);
  }
  auto standard = std::find_if(types.begin(), types.end(), [](const Type& t) { return !t.dst; });
  zone.initial = (standard == types.end() ? types.front() : *standard).offset;
  return zone;
}

}  // namespace

int32_t TzifZone::offset_at(int64_t t) const {
  const auto next = std::upper_bound(at.begin(), at.end(), t);
  return next == at.begin() ? initial : offset[static_cast<std::size_t>(next - at.begin() - 1)];
}

int64_t TzifZone::instant_of_local(int64_t local) const {
  // Period k (k = -1 before the first change) runs from at[k] to at[k + 1] under offset
  // o(k). Only periods that begin within a day and a bit of the local time can hold it.
  const auto n = static_cast<int64_t>(at.size());
  auto period_of = [&](int64_t t) { return std::upper_bound(at.begin(), at.end(), t) - at.begin() - 1; };
  auto off = [&](int64_t k) { return k < 0 ? initial : offset[static_cast<std::size_t>(k)]; };
  auto begin = [&](int64_t k) { return k < 0 ? std::numeric_limits<int64_t>::min() : at[static_cast<std::size_t>(k)]; };
  auto end = [&](int64_t k) {
    return k + 1 >= n ? std::numeric_limits<int64_t>::max() : at[static_cast<std::size_t>(k + 1)];
  };
  const int64_t first = period_of(local - kMaxOffset);
  const int64_t last = period_of(local - kMinOffset);
  for (int64_t k = first; k <= last; ++k) {
    const int64_t t = local - off(k);
    if (t >= begin(k) && t < end(k)) return t;
  }
  // Skipped by a change: the offset before it, which moves the time forward.
  for (int64_t k = last; k >= first; --k)
    if (local - off(k) >= end(k)) return local - off(k);
  return local - off(first);
}

std::optional<TzifZone> parse_tzif(std::string_view data) {
  if (data.size() > kMaxFileBytes) return std::nullopt;
  Reader r{data};
  auto v1 = read_header(r);
  if (!v1) return std::nullopt;
  if (v1->version == '\0') return read_block(r, *v1, 4);
  // Version 2 and later repeat the data with 64-bit times, then end in the rule string.
  if (!r.has(block_size(*v1, 4))) return std::nullopt;
  r.at += block_size(*v1, 4);
  auto v2 = read_header(r);
  if (!v2) return std::nullopt;
  auto zone = read_block(r, *v2, 8);
  if (!zone) return std::nullopt;
  const std::string_view rest = data.substr(r.at);
  if (rest.size() >= 2 && rest.front() == '\n') {
    const auto close = rest.find('\n', 1);
    if (close != std::string_view::npos) zone->footer = parse_posix_tz(rest.substr(1, close - 1));
  }
  return zone;
}

bool valid_zone_name(std::string_view name) {
  // The directory's own data files, which are not zones.
  static constexpr std::array<std::string_view, 9> kDataFiles = {"iso3166.tab",       "zone.tab",  "zone1970.tab",
                                                                 "zonenow.tab",       "tzdata.zi", "leapseconds",
                                                                 "leap-seconds.list", "SECURITY",  "+VERSION"};
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  std::size_t from = 0;
  bool top = true;
  while (from <= name.size()) {
    auto to = name.find('/', from);
    if (to == std::string_view::npos) to = name.size();
    const std::string_view part = name.substr(from, to - from);
    if (part.empty() || part.front() == '.') return false;
    if (part.find('\0') != std::string_view::npos) return false;
    if (top && (part == "posix" || part == "right")) return false;
    if (to == name.size() && std::find(kDataFiles.begin(), kDataFiles.end(), part) != kDataFiles.end()) return false;
    top = false;
    from = to + 1;
  }
  return true;
}

std::optional<TzifZone> load_zone(const std::string& dir, std::string_view name) {
  if (!valid_zone_name(name)) return std::nullopt;
  const std::string path = dir + std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= kMaxFileBytes) {
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (ssize_t n; got < data.size() && (n = ::read(fd, data.data() + got, data.size() - got)) > 0;)
      got += static_cast<std::size_t>(n);
    data.resize(got);
  }
  ::close(fd);
  return parse_tzif(data);
}

std::optional<std::string> system_zone_name(const char* localtime, const char* timezone) {
  struct stat st {};
  if (::lstat(localtime, &st) == 0 && S_ISLNK(st.st_mode)) {
    // The name is what follows the last "zoneinfo" directory of the link's final target,
    // so a link through an alias names the zone itself; where that is the directory's
    // "posixrules" alias the link's own text names it.
    auto name_in = [](std::string path) -> std::optional<std::string> {
      const auto at = path.rfind("zoneinfo");
      if (at == std::string::npos) return std::nullopt;
      const auto slash = path.find('/', at);
      if (slash == std::string::npos) return std::nullopt;
      return path.substr(slash + 1);
    };
    std::optional<std::string> name;
    if (char* real = ::realpath(localtime, nullptr)) {
      name = name_in(real);
      std::free(real);
    }
    if (!name || *name == "posixrules") {
      std::array<char, PATH_MAX> text{};
      const ssize_t n = ::readlink(localtime, text.data(), text.size() - 1);
      if (n > 0) name = name_in(std::string(text.data(), static_cast<std::size_t>(n)));
    }
    return name;
  }
  std::ifstream file(timezone);
  std::string line;
  if (file && std::getline(file, line) && !line.empty()) return line;
  return std::nullopt;
}

}  // namespace tovira::platform::time::detail
