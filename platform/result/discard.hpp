// Dropping an outcome on purpose.
#pragma once

namespace tovira::platform {

// Drops an outcome whose failure loses nothing; the comment beside each call says why. Named,
// so a decided discard reads (and greps) apart from a forgotten one; a bare cast to void is
// left for a name that a binding or a signature makes and nothing reads.
template <typename T>
constexpr void discard(T&&) noexcept {}

}  // namespace tovira::platform
