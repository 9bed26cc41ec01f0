// Legacy Word binaries (compound files), as read_attachment lists and reads them.
#include "tests/fuzz/support/documents.hpp"
#include "tests/fuzz/support/target.hpp"

TOVIRA_FUZZ_TARGET(legacy_doc) { tovira::fuzz::read_attachment("report.doc", input); }
