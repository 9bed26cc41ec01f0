// URL and host parsing: any text parses or fails with an "invalid URL" text; a parsed URL's
// serialisation parses back to the same URL; the helpers around it take any bytes.
#include <cstdlib>

#include "platform/url/url.hpp"
#include "tests/fuzz/support/target.hpp"

namespace url = tovira::platform::url;

namespace {

void check(const url::Url& u) {
  std::string href = u.href();
  auto again = url::parse(href);
  if (!again || again->href() != href) std::abort();
  (void)url::classify(u);
  (void)u.origin();
  (void)u.request_target();
  (void)u.host_port();
  (void)u.bare_host();
  (void)u.pathname();
  (void)u.search();
  (void)u.hash();
}

}  // namespace

TOVIRA_FUZZ_TARGET(url) {
  tovira::fuzz::Bytes bytes(input);
  std::string_view first = bytes.piece("\n");
  std::string_view second = bytes.rest();
  auto base = url::parse(first);
  if (base) {
    check(*base);
    if (auto joined = url::parse(second, *base)) check(*joined);
  } else if (!base.error().text().starts_with("invalid URL: ")) {
    std::abort();
  }
  (void)url::form_decode(input);
  (void)url::percent_decode(input);
  (void)url::form_decode_component(second);
  url::FormPairs pairs = url::form_decode(second);
  if (url::form_decode(url::form_encode(pairs)) != pairs) std::abort();
}
