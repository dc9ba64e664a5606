// Output names up to the longest a folder takes: 249 to 255 bytes, ASCII and with a character of
// two or four bytes where a temporary name beside them would be cut.
#pragma once

#include <string>
#include <vector>

namespace rechnova::test {

inline std::vector<std::string> LongestPdfNames() {
    const struct {
        size_t length;
        std::string tail;  // before ".pdf"; ASCII letters fill the name to `length` bytes
    } cases[] = {
        {249, ""}, {250, ""}, {253, ""}, {254, ""}, {255, ""},
        {255, "\xC3\xA4" + std::string(5, 'e')}, {254, "\xF0\x9F\x98\x80" + std::string(4, 'e')},
        {255, "\xC3\xA4\xC3\xA4\xC3\xA4"},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.push_back(std::string(c.length - c.tail.size() - 4, 'n') + c.tail + ".pdf");
    return names;
}

}  // namespace rechnova::test
