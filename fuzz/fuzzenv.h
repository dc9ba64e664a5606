// What every fuzz target of the core shares: a private folder tree for the
// data folder, the registry and the working folders (removed at exit), and
// helpers to write an input into a file and to empty a folder.
#pragma once

#include <rechnova/com.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace rechnova::fuzz {

class FuzzFolders {
public:
    FuzzFolders() {
        std::string base = std::filesystem::temp_directory_path().string() + "/rechnova-fuzz-XXXXXX";
        if (!mkdtemp(base.data())) std::abort();
        m_root = base;
        for (const char* sub : {"data", "work", "in"}) std::filesystem::create_directory(m_root + "/" + sub);
        setenv("RECHNOVA_DATA_DIR", (m_root + "/data").c_str(), 1);
        setenv("RECHNOVA_REGISTRY", (m_root + "/registry").c_str(), 1);
        std::ofstream(m_root + "/data/Rechnova450.ini")
            << "[PARAMS]\r\nTMPDIR_CSIDL=" << m_root << "/work\r\nmaxXmlTextMB=4\r\n";
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Root(), ignored);
        });
        Root() = m_root;
    }

    const std::string& root() const { return m_root; }
    std::string Input() const { return m_root + "/in/input.xml"; }
    std::string Work() const { return m_root + "/work"; }

private:
    static std::string& Root() {
        static std::string root;
        return root;
    }
    std::string m_root;
};

inline void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The regular files below a folder (recursively) whose names end with `ending`.
inline std::vector<std::string> FilesEndingWith(const std::string& folder, const std::string& ending) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            found.push_back(it->path().string());
    }
    return found;
}

// Removes the files below a folder, keeping the folders.
inline void EmptyFolder(const std::string& folder) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_directory(error)) ::unlink(it->path().c_str());
    }
}

}  // namespace rechnova::fuzz
