// The zone tables read from the TZif files, against an independent reader of the same files
// (the date library's tz database over the system's zone directory), zone by zone.
#include "platform/time/time.hpp"
#include "platform/time/tzif.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"

namespace tt = tovira::platform::time;
namespace td = tovira::platform::time::detail;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kFrom = -10'000'000'000'000;  // about 315,000 years either side
constexpr int64_t kTo = 10'000'000'000'000;

// The changes date reports for a zone, in UTC seconds.
std::vector<int64_t> changes(const date::time_zone& tz) {
  std::vector<int64_t> out;
  int64_t t = kFrom;
  while (out.size() < 100'000) {
    const auto info = tz.get_info(date::sys_seconds{std::chrono::seconds{t}});
    const int64_t end = info.end.time_since_epoch().count();
    if (end <= t || end >= kTo) break;
    // The last period ends at the library's own bound, where no new period begins.
    if (tz.get_info(date::sys_seconds{std::chrono::seconds{end}}).begin.time_since_epoch().count() != end) break;
    out.push_back(end);
    t = end;
  }
  return out;
}

int64_t date_offset(const date::time_zone& tz, int64_t t) {
  return tz.get_info(date::sys_seconds{std::chrono::seconds{t}}).offset.count();
}

int64_t date_instant(const date::time_zone& tz, int64_t local) {
  return local - tz.get_info(date::local_seconds{std::chrono::seconds{local}}).first.offset.count();
}

TEST(ZoneFiles, EveryZoneAgreesWithTheTzDatabaseAroundEveryChange) {
  const auto& db = date::get_tzdb();
  std::size_t compared = 0;
  for (const auto& tz : db.zones) {
    std::vector<int64_t> at;
    try {
      at = changes(tz);
    } catch (const std::exception&) {
      continue;  // a file the other reader cannot load (not a zone)
    }
    auto table = td::load_zone("/usr/share/zoneinfo/", tz.name());
    ASSERT_TRUE(table.has_value()) << tz.name();
    ++compared;
    // Where the file's rule string takes over: the last change both readers list.
    if (!at.empty()) {
      ASSERT_FALSE(table->at.empty()) << tz.name();
      EXPECT_EQ(table->at.back(), at.back()) << tz.name();
    }
    std::vector<int64_t> probes = {kFrom, -1, 0, 1, kTo};
    for (int64_t c : at)
      for (int64_t d : {-86400, -3601, -1, 0, 1, 3600, 86400}) probes.push_back(c + d);
    for (int64_t t : probes) ASSERT_EQ(table->offset_at(t), date_offset(tz, t)) << tz.name() << " at " << t;
    // Local times around each change as either side's clock shows it: gaps, folds and the
    // seconds on their edges.
    for (std::size_t i = 0; i < at.size(); ++i) {
      const int64_t before = date_offset(tz, at[i] - 1), after = date_offset(tz, at[i]);
      for (int64_t base : {at[i] + before, at[i] + after})
        for (int64_t d : {-7200, -3601, -3600, -1, 0, 1, 1799, 3599, 3600, 7200}) {
          const int64_t local = base + d;
          ASSERT_EQ(table->instant_of_local(local), date_instant(tz, local)) << tz.name() << " local " << local;
        }
    }
    EXPECT_EQ(tt::Zone::named(tz.name()).value_or(tt::Zone::utc()).name(), tz.name());
  }
  EXPECT_GT(compared, 300u);
}

TEST(ZoneFiles, NamesOutsideTheZonesAreRefused) {
  for (const char* bad :
       {"", "/etc/passwd", "../../etc/passwd", "Europe/../../../etc/passwd", "Europe/", "./UTC", "posix/Europe/Paris",
        "right/UTC", "zone.tab", "tzdata.zi", "leapseconds", ".hidden", "Europe//Paris", "Bogus/Zone"}) {
    EXPECT_FALSE(tt::Zone::named(bad).has_value()) << bad;
  }
  for (const char* good : {"UTC", "Etc/UTC", "Europe/Paris", "America/Argentina/Buenos_Aires", "US/Eastern"})
    EXPECT_TRUE(tt::Zone::named(good).has_value()) << good;
}

TEST(ZoneFiles, DamagedFilesAreNotZones) {
  std::ifstream in("/usr/share/zoneinfo/Europe/Paris", std::ios::binary);
  const std::string paris((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(paris.size(), 100u);
  ASSERT_TRUE(td::parse_tzif(paris).has_value());
  std::string huge_count = paris;
  huge_count[32] = '\x7f';  // the first header's transition count
  std::string bad_magic = paris;
  bad_magic[0] = 'X';
  for (const std::string& bad :
       {std::string(), paris.substr(0, 43), paris.substr(0, 200), bad_magic, huge_count, std::string(2 << 20, 'T')})
    EXPECT_FALSE(td::parse_tzif(bad).has_value()) << bad.size();
}

// A version 2 file with `transitions` changes, alternating over `types` kinds of time, each
// an hour apart, the rule string after them and `padding` bytes of newlines at the end.
std::string tzif_file(uint32_t transitions, uint32_t types, std::size_t padding = 0) {
  auto u32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  auto header = [&](std::string& out, uint32_t timecnt, uint32_t typecnt) {
    out += "TZif2";
    out.append(15, '\0');
    for (uint32_t v : {0u, 0u, 0u, timecnt, typecnt, 4u}) u32(out, v);
  };
  std::string out;
  header(out, 0, 1);  // the 32-bit block: one kind of time, no changes
  u32(out, 0);
  out += std::string("\0\0UTC\0", 6);
  header(out, transitions, types);
  for (uint32_t i = 0; i < transitions; ++i) {
    u32(out, 0);
    u32(out, i * 3600);
  }
  for (uint32_t i = 0; i < transitions; ++i) out.push_back(static_cast<char>(i % types));
  for (uint32_t i = 0; i < types; ++i) {
    u32(out, i * 60);
    out.push_back(static_cast<char>(i % 2));
    out.push_back('\0');
  }
  out += std::string("UTC\0", 4);
  out += "\nUTC0\n";
  out.append(padding, '\n');
  return out;
}

// The bounds a file is read within: what lies at a bound is read whole, one step past it is
// refused, both from the bytes and from a zone directory.
TEST(ZoneFiles, AFileIsReadUpToEachBoundAndRefusedPastIt) {
  constexpr std::size_t kMaxBytes = 1 << 20;
  const std::size_t small = tzif_file(1, 2).size();
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::size_t> changes;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"65,536 changes", tzif_file(65'536, 2), 65'536},
      {"65,537 changes", tzif_file(65'537, 2), std::nullopt},
      {"256 kinds of time", tzif_file(300, 256), 300},
      {"257 kinds of time", tzif_file(300, 257), std::nullopt},
      {"a file of 1 MiB", tzif_file(1, 2, kMaxBytes - small), 1},
      {"a file of 1 MiB and a byte", tzif_file(1, 2, kMaxBytes - small + 1), std::nullopt},
  };
  auto dir = tovira::platform::fs::TempDir::create("zone-bounds");
  ASSERT_TRUE(dir.has_value());
  for (const auto& c : cases) {
    auto parsed = td::parse_tzif(c.file);
    ASSERT_EQ(parsed.has_value(), c.changes.has_value()) << c.what;
    if (parsed) {
      EXPECT_EQ(parsed->at.size(), *c.changes) << c.what;
      EXPECT_TRUE(parsed->footer.has_value()) << c.what;
    }
    std::ofstream(dir->path() / "Zone", std::ios::binary) << c.file;
    auto loaded = td::load_zone(dir->path().string() + "/", "Zone");
    ASSERT_EQ(loaded.has_value(), c.changes.has_value()) << c.what;
    if (loaded) {
      EXPECT_EQ(loaded->at, parsed->at) << c.what;
    }
  }
}

TEST(ZoneFiles, TheSystemZoneIsNamedAsTheSystemConfiguresIt) {
  auto dir = tovira::platform::fs::TempDir::create("zone-names");
  ASSERT_TRUE(dir.has_value());
  const fs::path root = dir->path();
  fs::create_directories(root / "share/zoneinfo/Europe");
  fs::create_directories(root / "share/zoneinfo/US");
  fs::copy_file("/usr/share/zoneinfo/Europe/Paris", root / "share/zoneinfo/Europe/Paris");
  fs::copy_file("/usr/share/zoneinfo/America/New_York", root / "share/zoneinfo/posixrules");
  fs::create_symlink("../Europe/Paris", root / "share/zoneinfo/US/Alias");
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  write(root / "timezone", "Asia/Shanghai\nignored\n");

  struct Case {
    const char* what;
    std::string link_to;  // empty: a plain copy of a zone file, or nothing at all
    bool plain;
    bool timezone_file;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"an absolute link", (root / "share/zoneinfo/Europe/Paris").string(), false, true, "Europe/Paris"},
      {"a relative link", "share/zoneinfo/Europe/Paris", false, true, "Europe/Paris"},
      {"a link through an alias names the zone", (root / "share/zoneinfo/US/Alias").string(), false, true,
       "Europe/Paris"},
      {"a link to the posixrules alias keeps its text", (root / "share/zoneinfo/posixrules").string(), false, true,
       "posixrules"},
      {"a plain file defers to the timezone file", "", true, true, "Asia/Shanghai"},
      {"a plain file and no timezone file", "", true, false, std::nullopt},
      {"nothing at all", "", false, false, std::nullopt},
      {"only the timezone file", "", false, true, "Asia/Shanghai"},
  };
  for (const auto& c : cases) {
    const fs::path localtime = root / "localtime";
    fs::remove(localtime);
    if (!c.link_to.empty()) fs::create_symlink(c.link_to, localtime);
    if (c.plain) fs::copy_file("/usr/share/zoneinfo/Europe/Paris", localtime);
    const std::string timezone = (root / (c.timezone_file ? "timezone" : "no-timezone")).string();
    EXPECT_EQ(td::system_zone_name(localtime.c_str(), timezone.c_str()), c.expected) << c.what;
  }
  // On this machine, the name the other reader gives.
  std::string theirs;
  try {
    theirs = date::current_zone()->name();
  } catch (const std::exception&) {
  }
  if (!theirs.empty()) {
    EXPECT_EQ(td::system_zone_name("/etc/localtime", "/etc/timezone"), theirs);
  }
}

}  // namespace
