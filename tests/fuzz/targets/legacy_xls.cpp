// Legacy Excel workbooks, as read_attachment lists and reads them.
#include "tests/fuzz/support/documents.hpp"
#include "tests/fuzz/support/target.hpp"

TOVIRA_FUZZ_TARGET(legacy_xls) { tovira::fuzz::read_attachment("book.xls", input); }
