// Legacy PowerPoint binaries (compound files), as read_attachment lists and reads them.
#include "tests/fuzz/support/documents.hpp"
#include "tests/fuzz/support/target.hpp"

TOVIRA_FUZZ_TARGET(legacy_ppt) { tovira::fuzz::read_attachment("deck.ppt", input); }
