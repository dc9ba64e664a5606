// libRechnova450Security.so: signing and encrypting request files (xmlsec, OpenSSL).
#include "modules/modules.h"

#include "xml/xmlbase.h"

namespace {

using rechnova::xml::CXmlSecurity;

// The core's static host table, set by the entry function before the table is handed out;
// StartXmlLibrary uses it unchecked.
const rechnova::core::modules::SecurityHost* g_host = nullptr;

// Lambdas without captures convert to plain function pointers, in the order of SecurityModule's
// fields. Each works in place on the object the core passes, so both libraries must agree on
// CXmlSecurity's layout.
const rechnova::core::modules::SecurityModule kTable = {
    [](CXmlSecurity& security) { security.Close(); },
    [](CXmlSecurity& security, bool requests, const std::string& workingDir) {
        return security.SetWorkingDir(requests, workingDir);
    },
    [](CXmlSecurity& security, const std::string& inputFile, const std::string& outputFile, const std::string& pfxFile,
       const std::wstring& password, const std::string& prefix) {
        return security.DoSignature(inputFile, outputFile, pfxFile, password, prefix);
    },
    [](CXmlSecurity& security, const std::string& inputFile, const std::string& outputFile, const std::string& derFile,
       const std::string& prefix) { return security.DoEncrypt(inputFile, outputFile, derFile, prefix); },
};

}  // namespace

// libxml2 is started by the core, once for the process.
void rechnova::xml::StartXmlLibrary() { g_host->startXmlLibrary(); }

// A null host is refused like a wrong version, since StartXmlLibrary would dereference it later.
extern "C" __attribute__((visibility("default"))) const void* RechnovaModuleEntry(int version, const void* host) {
    if (version != rechnova::core::modules::kModuleVersion || !host) return nullptr;
    g_host = static_cast<const rechnova::core::modules::SecurityHost*>(host);
    return &kTable;
}
