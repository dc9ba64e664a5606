// A library for the tests to preload into a server started by hand: its
// constructor sends the process the signals that RECHNOVA_TEST_RAISE names
// (numbers, separated by commas), as a signal that comes while the libraries
// run their constructors, before the program's main.
#include <csignal>
#include <cstdlib>

namespace {

[[gnu::constructor]] void RaiseNamedSignals() {
    const char* text = std::getenv("RECHNOVA_TEST_RAISE");
    while (text && *text) {
        char* end = nullptr;
        const long signal = std::strtol(text, &end, 10);
        if (end == text) break;
        if (signal > 0) std::raise(int(signal));
        text = *end == ',' ? end + 1 : end;
    }
}

}  // namespace
