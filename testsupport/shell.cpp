// Running programs through the shell, and the schema peer (xmllint).
#include <rechnova/test/shell.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <thread>

namespace rechnova::test {

// Runs commands through popen and collects what they print. SchemaPeer and XPathPeer build xmllint
// commands for it and pass file names and expressions through ShellQuote, so that the shell takes
// each as one word. ExitStatusWithin stands apart: it polls a child that the caller started.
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

int ExitStatusWithin(pid_t child, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            // The killed child has been waited for by now, so no zombie remains.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    // A single quote closes the word, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

SchemaVerdict SchemaPeer(const std::string& file, int version) {
    const std::string schema = RECHNOVA_LIB_DIR "/generalInvoiceRequest_" + std::to_string(version) + ".xsd";
    const ShellOutcome outcome = Shell("xmllint --noout --nonet --schema " + ShellQuote(schema) + " " + ShellQuote(file));
    // Any status but 0 counts as not valid, also when xmllint could not run; the output tells
    // which.
    return {outcome.status == 0, outcome.output};
}

std::string XPathPeer(const std::string& file, const std::string& expression) {
    std::string out = Shell("xmllint --nonet --xpath " + ShellQuote(expression) + " " + ShellQuote(file)).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string LocalPath(const std::string& steps) {
    std::string path;
    size_t start = 0;
    // With <=, an empty text or a trailing slash still yields a last step with an empty name.
    while (start <= steps.size()) {
        size_t slash = steps.find('/', start);
        if (slash == std::string::npos) slash = steps.size();
        path += "/*[local-name()='" + steps.substr(start, slash - start) + "']";
        start = slash + 1;
    }
    return path;
}

}  // namespace rechnova::test
