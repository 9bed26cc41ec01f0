// PDF files: the text path of read_attachment, as read_attachment lists and reads them.
#include "tests/fuzz/support/documents.hpp"
#include "tests/fuzz/support/target.hpp"

TOVIRA_FUZZ_TARGET(pdf) { tovira::fuzz::read_attachment("report.pdf", input); }
