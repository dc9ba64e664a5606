// Module version information and the system lines that start a logged
// session.
//
// Linux modules carry no version resource: CModuleVersion answers from the
// record a file carries in its "rechnova_version" section (see
// versionrecord.h), else from the version records compiled into this
// library, one per module file of the product, found by the module's file
// name. The session-start lines name the operating system (from /etc/os-release), the XML parser (libxml2) and the
// print engine (cairo with pango, as the print road reports them) with their
// files and run-time versions.
#pragma once

#include <rechnova/com.h>
#include <rechnova/versionrecord.h>
#include <rechnova/version.h>

#include <memory>
#include <string>

namespace rechnova {

// The core's version, as the manager and the session log show it.
inline constexpr char kCoreModuleVersion[] = RECHNOVA_CORE_VERSION_TEXT;
// The file of the core library.
inline constexpr char kCoreModuleFileName[] = "libRechnova450.so";

}  // namespace rechnova

class CModuleVersion : public VS_FIXEDFILEINFO {
public:
    // The translation that GetValue uses until a read finds one.
    struct Translation {
        WORD langID = 0x0807;
        WORD charset = 1252;
    };

    // No version block; the fixed information is cleared.
    CModuleVersion();
    virtual ~CModuleVersion();

    CModuleVersion(const CModuleVersion&) = delete;
    CModuleVersion& operator=(const CModuleVersion&) = delete;

    // Reads the version information of a file or a loaded module:
    // - an existing file is taken as it is named;
    // - otherwise a module of that name (full path or file name) loaded in
    //   this process; none gives false;
    // - null names the process's own executable.
    // The file must carry its own record, or its name must be one whose
    // version this library carries; a file's own record wins. Any
    // failure answers false and leaves the fixed information cleared and no
    // block; success fills the fixed information and the translation and
    // answers whether the signature is 0xFEEF04BD.
    bool ReadVersion(const char* name);

    // The string entry `key` ("FileVersion", "FileDescription", ...) at
    // "\StringFileInfo\<lang><codepage>\<key>" of the block read last; empty
    // before any successful read or when the entry is missing.
    std::string GetValue(const char* key) const;

    Translation m_translation;

private:
    struct Block;
    std::unique_ptr<Block> m_pVersionInfo;
};

namespace rechnova {

// The operating system's name (PRETTY_NAME of /etc/os-release) and its
// version text (the kernel release and the machine, as uname gives them).
void GetOSInfo(std::string& name, std::string& version);

// "#<path>#<creation time>#<modification time>#<size>#" (times in seconds
// since 1970), or "#<path>#ERR#" when the file's status cannot be read.
std::string DescribeFile(const std::string& path);

// The session-start lines, in the order they are written.
// "**** system info: <name>#<version>#"
std::string SystemInfoLine();
// "**** XML parser info: #<file>#<times>#<size>#<version>#libxml2#", or
// "**** XML parser info !!!!!!!!!! not possible due to errors" when the
// library's file cannot be found.
std::string XmlParserInfoLine();
// "**** print engine info: #<cairo file>#<times>#<size>#<cairo version>#cairo with pango <version>#",
// or "**** print engine info !!!!!!!!!! not possible due to errors" when the
// file is empty. The print road reads the versions from the libraries it uses.
std::string PrintEngineInfoLine(const std::string& cairoFile, const std::string& cairoVersion,
                                const std::string& pangoVersion);
// The line of the source set by the module that prints (before its first
// session starts), or the "not possible" line without one.
std::string PrintEngineInfoLine();
using InfoLineSource = std::string (*)();
void SetPrintEngineInfoSource(InfoLineSource source);

}  // namespace rechnova
