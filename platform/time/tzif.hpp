// One zone of the system's zone directory, read from its own TZif file (RFC 8536), and the
// name of the system's local zone. Only the one file a lookup names is read: building an
// index of the whole directory costs a fresh process hundreds of stat calls for a zone it
// already knows by name. Internal to the time layer.
#pragma once

#include "platform/time/posix_tz.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::platform::time::detail {

struct TzifZone {
  // UTC seconds of each change, ascending, and the offset from UTC in effect from it on.
  std::vector<int64_t> at;
  std::vector<int32_t> offset;
  // The offset before the first change: the file's first standard-time type.
  int32_t initial = 0;
  // The rule string of a version 2+ file, which governs the times after the last change.
  std::optional<PosixTz> footer;

  int32_t offset_at(int64_t t) const;
  // The instant of local second `local`: of the periods that contain it the earliest, and
  // for a time a change skipped the period before the change.
  int64_t instant_of_local(int64_t local) const;
};

// nullopt when the bytes are not a well-formed TZif file within the sizes real zones have.
std::optional<TzifZone> parse_tzif(std::string_view data);

// Whether `name` may name a zone of the directory: relative, no "." or ".." component, not
// one of the directory's data files or its "posix" and "right" copies.
bool valid_zone_name(std::string_view name);

// The zone `name` of directory `dir` (ending in '/'); nullopt when unknown or unreadable.
std::optional<TzifZone> load_zone(const std::string& dir, std::string_view name);

// The name of the system zone as the system configures it: the zone a symbolic link at
// `localtime` points to inside a zone directory, else the first line of `timezone`;
// nullopt when neither names one.
std::optional<std::string> system_zone_name(const char* localtime, const char* timezone);

}  // namespace tovira::platform::time::detail
