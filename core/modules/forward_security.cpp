// The shared core's side of the signing module: the members of CXmlSecurity
// that the core calls, each handed to the module's table. Compiled into
// libRechnova450.so only; static builds link xml/xmlsecurity.cpp itself.
#include "modules/modules.h"

#include <rechnova/sysutil.h>

namespace rechnova::xml {

namespace {

using core::modules::SecurityModule;

// The status of a step that failed (as the module's own failures are counted).
constexpr LONG kResultBase = 10000;

// The module's table; without it the operation fails as a start-up failure
// of the crypto library (-106), with the reason as its text.
const SecurityModule* Module(LONG& category, LONG& code, std::string& text) {
    std::string why;
    const SecurityModule* module = core::modules::Security(&why);
    if (!module) {
        category = CXmlSecurity::kCategoryStartup;
        code = -106;
        text = why;
    }
    return module;
}

}  // namespace

// Nothing to end when the module never ran: no module is loaded for it.
CXmlSecurity::~CXmlSecurity() {
    if (m_started || m_doc) Close();
}

void CXmlSecurity::Close() noexcept {
    if (const SecurityModule* module = core::modules::Security()) module->close(*this);
}

std::wstring CXmlSecurity::GetErrorText() const { return sys::FromUtf8(m_errorText); }

LONG CXmlSecurity::SetWorkingDir(bool requests, const std::string& workingDir) {
    const SecurityModule* module = Module(m_errorCategory, m_errorCode, m_errorText);
    return module ? module->setWorkingDir(*this, requests, workingDir) : kResultBase + m_errorCode;
}

LONG CXmlSecurity::DoSignature(const std::string& inputFile, const std::string& outputFile, const std::string& pfxFile,
                               const std::wstring& password, const std::string& prefix) {
    const SecurityModule* module = Module(m_errorCategory, m_errorCode, m_errorText);
    return module ? module->doSignature(*this, inputFile, outputFile, pfxFile, password, prefix) : kResultBase + m_errorCode;
}

LONG CXmlSecurity::DoEncrypt(const std::string& inputFile, const std::string& outputFile, const std::string& derFile,
                             const std::string& prefix) {
    const SecurityModule* module = Module(m_errorCategory, m_errorCode, m_errorText);
    return module ? module->doEncrypt(*this, inputFile, outputFile, derFile, prefix) : kResultBase + m_errorCode;
}

}  // namespace rechnova::xml
