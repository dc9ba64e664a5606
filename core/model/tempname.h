// Temporary names in the working folder and the canonical form of a folder,
// for the manager and the formats.
#pragma once

#include <cstdint>
#include <string>

namespace rechnova::core {

// A new temporary name for callers with traces of their own: creates
// workDir + <tick> + suffix exclusively (0600). A taken name tries the next
// tick number at once (names made in a quick run get ahead of the clock, by
// at most ten seconds; a name made next starts after the last one), 100
// times; then one emergency name workDir + <tick> + "_" + <seconds since
// 1970> + suffix, reported through *emergency. Any other failure (a name too
// long, no such folder, no access) ends at once, since a retry cannot cure it.
// Empty when no name could be created.
std::string CreateTickName(const std::string& workDir, const std::string& suffix, std::string* emergency);

// The absolute value of the millisecond tick once it differs from `taken`:
// waits at most until the tick moves on. A name made of it differs from one
// made of `taken`.
int32_t NextTick(int32_t taken);

// The canonical form of a folder (links and "." or ".." resolved, no trailing
// '/'); empty when it cannot be resolved.
std::string CanonicalFolder(const std::string& folder);

}  // namespace rechnova::core
