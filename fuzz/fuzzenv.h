// What every fuzz target of the core shares: the temporary environment of the
// tests (data folder, registry, working folders) and helpers to write an
// input into a file and to empty a folder.
#pragma once

#include <rechnova/com.h>
#include <rechnova/test/environment.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace rechnova::fuzz {

class FuzzFolders {
public:
    FuzzFolders() : m_env("rechnova-fuzz") {
        if (!m_env.Ok()) std::abort();
        std::filesystem::create_directory(m_env.Root() + "/in");
        // Inputs stay small, so the text limit is too.
        rechnova::test::WriteFileText(m_env.IniFile(), rechnova::test::ReadFileText(m_env.IniFile()) + "maxXmlTextMB=4\r\n");
    }

    const std::string& root() const { return m_env.Root(); }
    std::string Input() const { return root() + "/in/input.xml"; }
    std::string Work() const { return m_env.WorkDir(); }

private:
    rechnova::test::TempEnvironment m_env;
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

// The file below a folder that a name the REST server published (".../name") stands for;
// empty when there is none.
inline std::string PublishedFile(const std::string& folder, const std::string& published) {
    const std::string base = published.substr(published.find_last_of('/') + 1);
    if (base.empty()) return {};
    for (const std::string& file : FilesEndingWith(folder, base))
        if (file.size() > base.size() && file[file.size() - base.size() - 1] == '/') return file;
    return {};
}

// Removes the files below a folder, keeping the folders.
inline void EmptyFolder(const std::string& folder) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_directory(error)) ::unlink(it->path().c_str());
    }
}

// EmptyFolder, and the managers' own working folders ("Fakturo450_<id>") below `folder`
// removed too: a released manager leaves its folder for a later cleanup pass, so that
// without this every input of a target that makes a manager per input left one more
// folder to the next. Only where no manager of the process lives.
inline std::vector<std::filesystem::path> ManagerFolders(const std::string& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> managers;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && it->path().filename().string().rfind("Fakturo450_", 0) == 0) {
            managers.push_back(it->path());
            it.disable_recursion_pending();
        }
    }
    return managers;
}
inline void EmptyFolderOfManagers(const std::string& folder) {
    EmptyFolder(folder);
    std::error_code error;
    for (const auto& path : ManagerFolders(folder)) std::filesystem::remove_all(path, error);
}

// How often each call answered each status: counted by the targets with CountReply and,
// with RECHNOVA_FUZZ_COUNTS set, written to stderr at the end of the run (WriteCountsAtExit),
// to show what a run reached. Kept past the exit handler that writes it.
inline std::map<std::string, std::map<std::string, long>>& ReplyCounts() {
    static auto* counts = new std::map<std::string, std::map<std::string, long>>();
    return *counts;
}

// The counts are per input: libFuzzer runs some inputs again (a second run when the leak
// check is on and the first freed less than it took), and each input starts from the same
// state, so a run of bytes already counted counts nothing more. BeginInput is called first
// in each input; it counts the input under "inputs" ("distinct", "runs").
struct InputCounting {
    std::mutex mutex;
    std::unordered_set<std::string> seen;  // digests of the inputs counted
    bool counting = true;                  // the input that runs now is counted
};
inline InputCounting& Counting() {
    static auto* counting = new InputCounting();
    return *counting;
}

inline void BeginInput(const uint8_t* data, size_t size) {
    InputCounting& c = Counting();
    const std::lock_guard<std::mutex> lock(c.mutex);
    // The length and two independent hashes of the bytes: 24 bytes an input, so that a long
    // run's record stays small (the bytes themselves would grow it by each input's size).
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    uint64_t fnv = 1469598103934665603ull;
    for (unsigned char b : all) fnv = (fnv ^ b) * 1099511628211ull;
    const uint64_t parts[3] = {static_cast<uint64_t>(size), fnv, static_cast<uint64_t>(std::hash<std::string_view>()(all))};
    std::string digest(reinterpret_cast<const char*>(parts), sizeof parts);
    c.counting = c.seen.insert(std::move(digest)).second;
    auto& inputs = ReplyCounts()["inputs"];
    ++inputs["runs"];
    if (c.counting) ++inputs["distinct"];
}

// The last inputs of a target whose inputs share a server (its state goes from one input to
// the next, so a finding may need the inputs before it): each input's bytes are kept, as it
// begins, in a folder beside libFuzzer's artifacts (its -artifact_prefix, else the current
// folder), "last-inputs-<process id>", the last kKept of them named by their place in the
// run, so that `<target> <folder>/*` replays them in order, the finding's input last. The
// folder is named on stderr when the run starts, and removed when the run ends without a
// finding.
class LastInputs {
public:
    static constexpr unsigned long long kKept = 64;

    // From LLVMFuzzerInitialize: where libFuzzer writes its artifacts.
    static void KeepBesideArtifacts(int* argc, char*** argv) {
        std::string prefix;
        for (int i = 1; argc != nullptr && argv != nullptr && i < *argc; ++i)
            if (std::string_view((*argv)[i]).starts_with("-artifact_prefix=")) prefix = (*argv)[i] + 17;
        Folder() = prefix + "last-inputs-" + std::to_string(::getpid());
        std::error_code error;
        std::filesystem::remove_all(Folder(), error);
        std::filesystem::create_directories(Folder(), error);
        std::fprintf(stderr, "the last %llu inputs are kept in %s (replay: the target with %s/*)\n", kKept,
                     Folder().c_str(), Folder().c_str());
        // A run that ends without a finding leaves none (libFuzzer ends a finding's run by _Exit).
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(Folder(), error);
        });
    }
    // At the start of each input.
    static void Keep(const uint8_t* data, size_t size) {
        if (Folder().empty()) return;
        static unsigned long long next = 0;
        const auto name = [](unsigned long long n) {
            char text[32];
            std::snprintf(text, sizeof text, "/%012llu", n);
            return Folder() + text;
        };
        if (next >= kKept) ::unlink(name(next - kKept).c_str());
        std::ofstream(name(next++), std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }

private:
    static std::string& Folder() {
        static auto* folder = new std::string();
        return *folder;
    }
};

// One answer of `call` with `status`, counted once per input (see BeginInput); safe from
// several threads of one input.
inline void CountReply(const std::string& call, const std::string& status) {
    InputCounting& c = Counting();
    const std::lock_guard<std::mutex> lock(c.mutex);
    if (c.counting) ++ReplyCounts()[call][status];
}

inline void WriteCountsAtExit() {
    if (!std::getenv("RECHNOVA_FUZZ_COUNTS")) return;
    std::atexit([] {
        for (const auto& [call, statuses] : ReplyCounts()) {
            std::fprintf(stderr, "%-48s", call.c_str());
            for (const auto& [status, count] : statuses) std::fprintf(stderr, " %s:%ld", status.c_str(), count);
            std::fprintf(stderr, "\n");
        }
    });
}

}  // namespace rechnova::fuzz
