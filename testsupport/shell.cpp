// Running programs through the shell, and the schema peer (xmllint).
#include <rechnova/test/shell.h>

#include <cstdio>
#include <sys/wait.h>

namespace rechnova::test {

ShellOutcome Shell(const std::string& command) {
    ShellOutcome result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buf[512];
    while (fgets(buf, sizeof buf, pipe)) result.output += buf;
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

SchemaVerdict SchemaPeer(const std::string& file, int version) {
    const std::string schema = RECHNOVA_LIB_DIR "/generalInvoiceRequest_" + std::to_string(version) + ".xsd";
    const ShellOutcome outcome = Shell("xmllint --noout --nonet --schema " + ShellQuote(schema) + " " + ShellQuote(file));
    return {outcome.status == 0, outcome.output};
}

}  // namespace rechnova::test
