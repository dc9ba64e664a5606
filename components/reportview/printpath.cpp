// The printing path in use; without an installed one, no printer is known.
#include "printpath.h"

#include <mutex>

namespace rechnova::reportview {

namespace {

class NoPrinters : public PrintPath {
public:
    std::vector<std::string> Printers() override { return {}; }
    bool Submit(const std::string&, const std::string&, const PrintOptions&, std::string* error) override {
        *error = "no printing path is installed";
        return false;
    }
};

std::mutex g_mutex;
std::unique_ptr<PrintPath> g_path;  // guarded by g_mutex; null: NoPrinters

}  // namespace

PrintPath& CurrentPrintPath() {
    static NoPrinters none;
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_path ? *g_path : none;
}

void SetPrintPath(std::unique_ptr<PrintPath> path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_path = std::move(path);
}

}  // namespace rechnova::reportview
