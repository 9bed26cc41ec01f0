// The strict JSON reader: any bytes give a value or an error, never a crash, and a value
// read back from its own dump is the same value.
#include <cstdlib>

#include "platform/json/json.hpp"
#include "tests/fuzz/support/target.hpp"

namespace json = tovira::platform::json;

TOVIRA_FUZZ_TARGET(json) {
  auto loose = json::parse(input);
  auto strict = json::parse_strict(input);
  // The strict reader refuses more, never less.
  if (strict && !loose) std::abort();
  if (!loose) return;
  std::string text = json::dump(*loose);
  auto again = json::parse(text);
  if (!again) std::abort();
  // The reader takes only valid UTF-8, so nothing is replaced in the dump.
  if (*again != *loose || json::dump(*again) != text) std::abort();
  (void)json::describe(*loose);
  (void)json::as_i64(*loose);
  (void)json::as_u64(*loose);
  auto fields = json::Fields::of(*loose, "struct Record", {"id", "name", "count", "flag"});
  if (!fields) return;
  (void)fields->string("id", {"identifier"});
  (void)fields->opt_string("name");
  (void)fields->opt_i64("count");
  (void)fields->opt_u64("count");
  (void)fields->opt_bool("flag");
  (void)fields->deny_unknown({"id", "identifier", "name", "count", "flag"});
}
