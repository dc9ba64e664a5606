// Reading the arguments of a transcript line.
#include "olderfixture.h"

namespace rechnova::testprog::test {

// Splits the part of a transcript line after its first parenthesis into arguments, and turns a
// quoted argument back into plain text. Arguments leaves quotes and escapes in place, so a caller
// passes a text argument on to Unquote before measuring or comparing it. A line without a
// parenthesis gives an empty list.
std::vector<std::string> Arguments(const std::string& line) {
    std::vector<std::string> args;
    size_t open = line.find('(');
    if (open == std::string::npos) return args;
    std::string current;
    bool quoted = false;
    for (size_t i = open + 1; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            current += c;
            // Copies the escaped character along with its backslash, so that \" does not end the
            // quoted text.
            if (c == '\\' && i + 1 < line.size()) {
                current += line[++i];
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            current += c;
        } else if (c == ')') {
            // An empty pair of parentheses gives no argument rather than one empty one.
            if (!current.empty() || !args.empty()) args.push_back(current);
            // The first closing parenthesis outside quotes ends the list, so the result after it
            // is ignored.
            break;
        } else if (c == ',' && i + 1 < line.size() && line[i + 1] == ' ') {
            args.push_back(current);
            current.clear();
            ++i;
        } else {
            current += c;
        }
    }
    return args;
}

std::string Unquote(const std::string& argument) {
    std::string text;
    // Skips the first and last character, the quotes; "" gives an empty text.
    for (size_t i = 1; i + 1 < argument.size(); ++i) {
        char c = argument[i];
        if (c != '\\') {
            text += c;
            continue;
        }
        char e = argument[++i];
        text += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
    return text;
}

}  // namespace rechnova::testprog::test
