// Running programs through the shell, and the schema peer (xmllint).
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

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

// The exit status of a child process, waited for at most `limit`; -1 when it
// did not exit normally, or did not end in time (it is killed then).
int ExitStatusWithin(pid_t child, std::chrono::milliseconds limit);

// What xmllint says of an invoice file against the published request schema
// of a version (450, 440 or 430) that the build puts beside the core.
struct SchemaVerdict {
    bool valid;
    std::string output;
};

SchemaVerdict SchemaPeer(const std::string& file, int version);

// What xmllint prints for an XPath expression on a file (no network), its
// final line ends taken off; for a node set that matches nothing, xmllint's
// message "XPath set is empty".
std::string XPathPeer(const std::string& file, const std::string& expression);
// The string value of the expression (XPath string()) on the file.
inline std::string XPathString(const std::string& file, const std::string& expression) {
    return XPathPeer(file, "string(" + expression + ")");
}
// The number of nodes the expression selects, as xmllint prints it.
inline std::string XPathCount(const std::string& file, const std::string& expression) {
    return XPathPeer(file, "count(" + expression + ")");
}

// An element path by local names whatever their namespace:
// "request/processing" -> "/*[local-name()='request']/*[local-name()='processing']".
std::string LocalPath(const std::string& steps);

}  // namespace rechnova::test
