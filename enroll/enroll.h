// ctlEnroll's work: installs the components this program carries into the
// system component folder by version and registers them in the class registry.
//
// For each carried component, in table order:
//   1. the own copy (beside the program) missing: the row passes only when the
//      registry already names an existing server at least as new as the
//      version this program carries, else it fails;
//   2. an own copy that is a symbolic link or no regular file, that belongs to
//      neither the caller nor root, that group or others may write, or whose
//      folder is such, is refused; one without a version record ((0, 0)) is
//      neither copied nor registered;
//   3. own copy newer than the installed one (or none installed): copied into
//      the system folder atomically (mode 0644; the folder created 0755, an
//      existing one refused when it is not the caller's or root's or group or
//      others may write it) and the installed copy registered (its
//      DllRegisterServer called);
//   4. an installed copy that holds the own version or a newer one (and passes
//      the checks of 2) is registered when the registry names another file or
//      an older server (a later run after a failed copy, or a lost entry);
//      without one, the own copy is registered when the registry names an
//      older or no server;
//   5. a registered server is judged by the file it resolves to (links
//      followed): that file and its folder as in 2, and every folder above
//      writable by its owner only (or shared with the sticky bit). An unsafe
//      one is replaced as in 4 only by a copy at least as new; a newer unsafe
//      one stays registered and the row fails naming it;
//   6. in the end the registry must name a server at least as new as the own
//      copy, or the row has failed; so has a row whose copy failed, and so
//      has one whose registered server a creation in this installation would
//      refuse as another installation's (sys::OtherInstallation, the
//      creation's own check): the row names both installations and the
//      remedy, as the creation does. So does the row of 1.
// Equal or newer installed copies are left as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CModuleVersion;

namespace rechnova::enroll {

// A file version: the high and low halves of the fixed version record.
// (0, 0) stands for a missing version.
struct FileVersion {
    uint32_t high = 0;
    uint32_t low = 0;
    bool operator==(const FileVersion&) const = default;
};

// True when `a` is newer than `b`: a greater high half, or equal high halves
// and a greater low half, both unsigned.
bool IsNewer(const FileVersion& a, const FileVersion& b);

// The version of a file; (0, 0) when the file is missing or carries no record.
FileVersion ReadFileVersion(CModuleVersion& reader, const std::string& path);

// The file that the class registry names as the server of the ProgID's class
// (InprocServer32, else LocalServer32); empty when there is none, the path is
// not absolute or the file does not exist. *program (when given) says whether
// it is a LocalServer32 program.
std::string GetRegisteredServerPath(const std::wstring& progId, bool* program = nullptr);

// One row of the component table.
struct Component {
    std::string fileName;   // the library's file name
    std::wstring progId;    // the ProgID its registration writes
    std::string title;      // how the failure report names it
    FileVersion carried;    // the version this program ships beside it
};

// The components this program carries: the report renderer, which also
// writes the PDF files (one library).
const std::vector<Component>& CarriedComponents();

// The folders of an installation, found from the program's own file
// (<prefix>/bin/ctlEnroll): the own copies in <prefix>/lib, the system
// component folder <prefix>/lib/rechnova. Both empty when the program's file
// cannot be determined.
struct Folders {
    std::string own;
    std::string system;
};
Folders InstallationFolders();

// The command line: no argument runs the work; -h or --help asks for the
// usage text; anything else is refused.
enum class Command { Run, Help, Refused };
Command ParseArguments(int argc, const char* const* argv);
std::string UsageText();

// Works through the table (see above); appends one line per event to
// `report`. Returns 0 when every carried component is installed and
// registered, 1 otherwise (the report then ends with the failure text).
[[nodiscard]] int Enroll(const std::string& ownFolder, const std::string& systemFolder,
                         const std::vector<Component>& components, std::vector<std::string>& report);

}  // namespace rechnova::enroll
