// ctlEnroll: installs and registers the components it carries. It reads no
// arguments; exit status 0 when everything is installed, 1 otherwise.
#include "enroll.h"

#include <cstdio>

int main() {
    using namespace rechnova::enroll;
    std::vector<std::string> report;
    const Folders folders = InstallationFolders();
    int result = 1;
    if (folders.own.empty())
        report.push_back("The folder of ctlEnroll cannot be determined: nothing is installed.");
    else
        result = Enroll(folders.own, folders.system, CarriedComponents(), report);
    for (const std::string& line : report) std::fprintf(result == 0 ? stdout : stderr, "%s\n", line.c_str());
    return result;
}
