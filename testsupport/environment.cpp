// Temporary folders and environments for tests and benchmarks.
#include <rechnova/test/environment.h>

#include <rechnova/workfolder.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rechnova::test {

// The old value is copied before setenv, which may invalidate the pointer that getenv returned. An
// m_old without a value means the variable was not set, which differs from set but empty.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const char* name, std::nullopt_t) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    unsetenv(name);
}

// Puts back what the constructor found, so nested objects for the same variable must end in
// reverse order.
ScopedEnv::~ScopedEnv() {
    if (m_old)
        setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

TempFolder::TempFolder(const std::string& prefix) {
    std::string name = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the final name over the six X in place, hence the writable data(). On failure
    // m_path stays empty, and Ok() reports that.
    if (mkdtemp(name.data())) m_path = name;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which would end the
    // process from a destructor.
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
}

TempEnvironment::TempEnvironment(const std::string& prefix) : m_folder(prefix) {
    if (!Ok()) return;
    // The registry is a file and is only named here, not created.
    for (const std::string& folder : {DataDir(), WorkDir(), TmpDir(), XdgDataHome()})
        std::filesystem::create_directory(folder);
    // ScopedEnv can be neither copied nor moved, so the vector holds pointers. Each entry sets a
    // different variable, so the order in which they are put back does not matter.
    m_env.emplace_back(std::make_unique<ScopedEnv>("RECHNOVA_DATA_DIR", DataDir()));
    m_env.emplace_back(std::make_unique<ScopedEnv>("RECHNOVA_REGISTRY", RegistryFile()));
    // From here on a TempFolder made by the test lies inside this tree, since temp_directory_path
    // reads TMPDIR.
    m_env.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", TmpDir()));
    m_env.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", XdgDataHome()));
    // The sockets of local servers: servers started by one test serve only that test.
    std::filesystem::create_directory(RuntimeDir());
    std::filesystem::permissions(RuntimeDir(), std::filesystem::perms::owner_all);
    m_env.emplace_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", RuntimeDir()));
    // Needs the data folder made above, as WriteFileText creates no folders.
    WriteFileText(IniFile(), "[PARAMS]\r\nTMPDIR_CSIDL=" + WorkDir() + "\r\nroutingHost=127.0.0.1\r\nroutingPort=1\r\n");
}

std::string CoreProductFolder(const std::string& base) {
    return base + "/kavrin/" + sys::PracticeLeaf("Fakturo450");
}

std::string ReadFileText(const std::string& path) {
    // Binary mode keeps line ends and marks as they are. If the file does not open, nothing is
    // inserted and the text stays empty, just as for an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string Snapshot(const std::string& folder) {
    std::string listing;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // symlink_status describes a link itself instead of its target, so a link is listed but
        // its target's bytes are not read.
        const auto kind = entry.symlink_status().type();
        listing += entry.path().string() + " " + std::to_string(static_cast<int>(kind)) + "\n";
        if (kind == std::filesystem::file_type::regular) listing += ReadFileText(entry.path().string()) + "\n";
    }
    return listing;
}

std::string PayableQrText(std::string text) {
    const std::string iban = "CH5800791123000889012";
    // The replacement does not contain the text searched for, so searching again from the same
    // position ends. Both account texts have 21 characters and differ in the check digits and the
    // bank number, 00791 against 31999, which lies in the range reserved for QR-IBANs.
    for (size_t at = text.find(iban); at != std::string::npos; at = text.find(iban, at))
        text.replace(at, iban.size(), "CH4431999123000889012");
    // Its country codes "NDF" are no countries, which a QR-bill cannot carry.
    const std::string country = "countrycode=\"NDF\"";
    // Matching the whole attribute leaves an NDF elsewhere in the text alone.
    for (size_t at = text.find(country); at != std::string::npos; at = text.find(country, at))
        text.replace(at, country.size(), "countrycode=\"CH\"");
    return text;
}

void WritePayableQrSample(const std::string& sample, const std::string& path) {
    WriteFileText(path, PayableQrText(ReadFileText(sample)));
}

}  // namespace rechnova::test
