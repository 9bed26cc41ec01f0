// The front matter of a SKILL.md, as the catalog reads it.
#include "agent_server/skills/frontmatter.hpp"
#include "tests/fuzz/support/target.hpp"

namespace frontmatter = tovira_app_server::skills::frontmatter;

TOVIRA_FUZZ_TARGET(skill_frontmatter) {
  auto split = frontmatter::split(input);
  // The body is a part of the input.
  if (!split.body.empty() &&
      (split.body.data() < input.data() || split.body.data() + split.body.size() > input.data() + input.size()))
    std::abort();
}
