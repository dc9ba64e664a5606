// RechnovaTest: the test program of the 4.50 engine. Without switches it shows
// the main dialog; with an XML file it runs headless as a batch printer
// (batch.h). The batch road never opens a display connection.
#include "gui/maindialog.h"
#include "shell/batch.h"
#include "shell/outputs.h"

#include <rechnova/com.h>
#include <rechnova/sysutil.h>

#include <cstdlib>
#include <iostream>

namespace {

bool HaveDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

int RunDialog(int argc, char** argv) {
    auto app = Gtk::Application::create("ch.rechnova.RechnovaTest", Gio::APPLICATION_NON_UNIQUE);
    // The switches were read already; GTK sees only the program name.
    int gtkArgc = 1;
    (void)argc;
    (void)app->register_application();
    rechnova::testprog::gui::MainDialog dialog;
    return app->run(dialog, gtkArgc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    rechnova::sys::TuneProgramAllocator();
    using namespace rechnova::testprog;
    CoInitialize(nullptr);
    std::vector<std::string> args(argv, argv + argc);
    BatchOptions options = ParseCommandLine(args, ProgramFolder(), OutputFolder());
    for (const std::string& w : options.warnings) std::cerr << "RechnovaTest: " << w << "\n";
    StartMode mode = ChooseStartMode(options);
    switch (mode) {
    case StartMode::Error:
        for (const std::string& e : options.errors) std::cerr << "RechnovaTest: " << e << "\n";
        std::cerr << UsageText("RechnovaTest");
        return 2;
    case StartMode::Usage:
        std::cout << UsageText("RechnovaTest");
        return 0;
    case StartMode::Batch:
        if (options.help) std::cout << UsageText("RechnovaTest");
        return RunBatch(options, std::cerr);
    case StartMode::XmlMissing:
        if (!HaveDisplay()) {
            std::cerr << "RechnovaTest: XML input file not found: " << options.xmlNotFound << "\n";
            return 2;
        }
        return RunDialog(argc, argv);
    case StartMode::Dialog:
        if (!HaveDisplay()) {
            std::cerr << "RechnovaTest: no display for the dialog; for the batch mode see RechnovaTest -h\n";
            return 2;
        }
        return RunDialog(argc, argv);
    }
    return 2;
}
