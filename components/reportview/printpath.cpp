// The printing path in use; without an installed one, the path through CUPS.
#include "printpath.h"

#include "cupsprint.h"

#include <mutex>

namespace rechnova::reportview {

namespace {

std::mutex g_mutex;
std::unique_ptr<PrintPath> g_path;  // guarded by g_mutex; null: the path through CUPS

}  // namespace

PrintPath& CurrentPrintPath() {
    static cups::CupsPrintPath system;
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_path ? *g_path : system;
}

void SetPrintPath(std::unique_ptr<PrintPath> path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_path = std::move(path);
}

}  // namespace rechnova::reportview
