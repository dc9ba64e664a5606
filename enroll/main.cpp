// ctlEnroll: installs and registers the components it carries. Without
// arguments it does the work; -h or --help prints the usage; any other
// argument is refused. Exit status 0 when everything is installed, 1
// otherwise, 2 for a wrong command line.
#include "enroll.h"

#include <rechnova/registry.h>

#include <cstdio>

int main(int argc, char** argv) {
    using namespace rechnova::enroll;
    switch (ParseArguments(argc, argv)) {
        case Command::Help:
            std::fputs(UsageText().c_str(), stdout);
            return 0;
        case Command::Refused:
            std::fprintf(stderr, "ctlEnroll: unknown argument %s\n", argv[1]);
            std::fputs(UsageText().c_str(), stderr);
            return 2;
        case Command::Run:
            break;
    }
    std::vector<std::string> report;
    const Folders folders = InstallationFolders();
    int result = 1;
    if (folders.own.empty())
        report.push_back("The folder of ctlEnroll cannot be determined: nothing is installed.");
    else
        result = Enroll(folders.own, folders.system, CarriedComponents(), report);
    // Paths in the lines may hold bytes that are no UTF-8: written \xNN.
    for (const std::string& line : report)
        std::fprintf(result == 0 ? stdout : stderr, "%s\n", rechnova::registry::PrintablePath(line).c_str());
    return result;
}
