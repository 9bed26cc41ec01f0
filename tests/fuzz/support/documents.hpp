// The readers of uploaded and workspace documents, shared by the document targets: the
// attachment reader's listing and the first sections' text pages of a file under `name`,
// as read_attachment pages them.
#pragma once

#include <string_view>

namespace tovira::fuzz {

void read_attachment(std::string_view name, std::string_view bytes);

}  // namespace tovira::fuzz
