// Which libraries this process has mapped (/proc/self/maps): the checks that a library is loaded
// at its first use and not before.
#pragma once

#include <fstream>
#include <string>

namespace rechnova::test {

// Whether a file whose name starts with `prefix` is mapped into this process.
inline bool Mapped(const std::string& prefix) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/" + prefix) != std::string::npos) return true;
    return false;
}

}  // namespace rechnova::test
