// Temporary folders and environments for tests and benchmarks.
//
// TempEnvironment gives a test its own tree below a fresh temporary folder
//   <root>/data      $RECHNOVA_DATA_DIR (session log, Rechnova450.ini)
//   <root>/registry  $RECHNOVA_REGISTRY
//   <root>/work      the base of the working folders (TMPDIR_CSIDL in the ini)
//   <root>/tmp       $TMPDIR
//   <root>/xdg       $XDG_DATA_HOME (the special folders)
//   <root>/run       $XDG_RUNTIME_DIR (0700: the sockets of local servers)
// and puts the environment back and removes the tree when it ends. The core's
// settings file sends the routing directory to a closed loopback port, so that
// no test reaches beyond this machine.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rechnova::test {

// Sets an environment variable for the lifetime of the object, then puts back
// the former value (or removes the variable).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    // Removes the variable for the lifetime of the object.
    ScopedEnv(const char* name, std::nullopt_t);
    ScopedEnv(const char* name, std::nullptr_t) = delete;  // say std::nullopt
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A fresh folder below the temporary folder, named <prefix>-XXXXXX, removed
// with everything in it (links not followed) when the object ends. Path() is
// empty when it could not be made.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "rechnova-test");
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::string& Path() const { return m_path; }
    bool Ok() const { return !m_path.empty(); }

private:
    std::string m_path;
};

class TempEnvironment {
public:
    explicit TempEnvironment(const std::string& prefix = "rechnova-test");
    TempEnvironment(const TempEnvironment&) = delete;
    TempEnvironment& operator=(const TempEnvironment&) = delete;

    bool Ok() const { return m_folder.Ok(); }
    const std::string& Root() const { return m_folder.Path(); }
    std::string DataDir() const { return Root() + "/data"; }
    std::string RegistryFile() const { return Root() + "/registry"; }
    std::string WorkDir() const { return Root() + "/work"; }
    std::string TmpDir() const { return Root() + "/tmp"; }
    std::string XdgDataHome() const { return Root() + "/xdg"; }
    std::string RuntimeDir() const { return Root() + "/run"; }
    std::string IniFile() const { return DataDir() + "/Rechnova450.ini"; }
    std::string SessionLogFile() const { return DataDir() + "/Rechnova450.log.txt"; }

private:
    TempFolder m_folder;  // declared first: the variables go back before the folder goes
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

// The core's product folder below a working base for the practice of this
// process (its data folder and registry as the environment names them now):
// <base>/kavrin/Fakturo450/<practice>, without a trailing '/'.
std::string CoreProductFolder(const std::string& base);

// The bytes of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
// Writes the bytes as the whole file.
void WriteFileText(const std::string& path, const std::string& text);
// What a folder holds: each entry's name and kind, and a regular file's bytes.
std::string Snapshot(const std::string& folder);
// Writes the sample invoice file `sample` to `path` with the QR-IBAN twin of its account and its
// country codes "NDF" as "CH": the 4.50 sample pays a QR reference to an ordinary IBAN and gives
// no country, both of which Print refuses as unpayable.
void WritePayableQrSample(const std::string& sample, const std::string& path);
// The same change of a sample's text: a text without that account or those codes stays as it is.
std::string PayableQrText(std::string text);

}  // namespace rechnova::test
