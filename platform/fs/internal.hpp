// What the fs layer's own files share: system calls retried on EINTR and the failure text
// that names the path and the system's error. Not for use outside platform/fs.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/result/result.hpp"

namespace tovira::platform::fs {

std::unexpected<Error> os_fail(std::string_view what, const std::filesystem::path& path, int err);
int retry_open(const char* path, int flags, mode_t mode = 0);
int retry_openat(int dir, const char* name, int flags, mode_t mode = 0);

}  // namespace tovira::platform::fs
