// The process's diagnostic output: lines for the person running it, on standard error.
// Each call writes its text whole, so lines from different threads never interleave.
// Secrets never go here.
#pragma once

#include <string_view>

namespace tovira::platform::log {

// Writes `text` exactly as given (texts that are lines end with their own "\n").
void write(std::string_view text);
// Writes `text` and a line feed.
void line(std::string_view text);

}  // namespace tovira::platform::log
