// Archives as read_attachment lists them and reads a member: the first byte picks the kind
// (zip, tar, tar.gz, gz, 7z, rar).
#include <array>

#include "tests/fuzz/support/documents.hpp"
#include "tests/fuzz/support/target.hpp"

TOVIRA_FUZZ_TARGET(archives) {
  static constexpr std::array<std::string_view, 7> kNames = {"files.zip", "files.tar", "files.tar.gz", "notes.txt.gz",
                                                             "files.7z",  "files.rar", "files.tgz"};
  tovira::fuzz::Bytes bytes(input);
  std::string_view name = kNames[bytes.byte() % kNames.size()];
  tovira::fuzz::read_attachment(name, bytes.rest());
}
