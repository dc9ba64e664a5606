// Running programs through the shell, and the schema peer (xmllint).
#pragma once

#include <string>

namespace rechnova::test {

// Exit status (-1 when the program did not exit normally) and the output,
// stderr joined to stdout.
struct ShellOutcome {
    int status = -1;
    std::string output;
};

ShellOutcome Shell(const std::string& command);

// A shell word in single quotes.
std::string ShellQuote(const std::string& text);

// What xmllint says of an invoice file against the published request schema
// of a version (450, 440 or 430) that the build puts beside the core.
struct SchemaVerdict {
    bool valid;
    std::string output;
};

SchemaVerdict SchemaPeer(const std::string& file, int version);

}  // namespace rechnova::test
