// The class registry file. Format (UTF-8), one key per section:
//
//   [CLSID\{...}\InprocServer32]
//   @="/usr/lib/libX.so"
//   "ThreadingModel"="Apartment"
//
// Value texts are quoted with \\, \", \n, \r and \t escaped.
#include <rechnova/registry.h>

#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace rechnova::registry {

namespace {

using detail::LowerCase;

struct Value {
    std::wstring name;
    std::wstring data;
};

struct Key {
    std::wstring path;  // as first written
    std::vector<Value> values;

    Value* FindValue(const std::wstring& name) {
        for (Value& v : values)
            if (detail::EqualNoCase(v.name, name)) return &v;
        return nullptr;
    }
    const Value* FindValue(const std::wstring& name) const { return const_cast<Key*>(this)->FindValue(name); }
};

// Splits and checks a key path; empty when it is no valid key.
std::wstring NormalizeKey(const std::wstring& key) {
    if (key.empty() || key.front() == L'\\' || key.back() == L'\\') return {};
    for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] < 0x20 || key[i] == 0x7F) return {};
        if (key[i] == L'\\' && key[i + 1] == L'\\') return {};
    }
    return key;
}

class Tree {
public:
    Key* Find(const std::wstring& path) {
        auto it = m_keys.find(LowerCase(path));
        return it == m_keys.end() ? nullptr : &it->second;
    }
    const Key* Find(const std::wstring& path) const { return const_cast<Tree*>(this)->Find(path); }

    // Creates the key and its parents; keeps the spelling of keys that exist.
    Key& Create(const std::wstring& path) {
        size_t pos = 0;
        Key* key = nullptr;
        do {
            pos = path.find(L'\\', pos + 1);
            std::wstring part = path.substr(0, pos);
            auto [it, added] = m_keys.try_emplace(LowerCase(part));
            if (added) it->second.path = part;
            key = &it->second;
        } while (pos != std::wstring::npos);
        return *key;
    }

    bool DeleteTree(const std::wstring& path) {
        std::wstring lower = LowerCase(path);
        auto it = m_keys.find(lower);
        if (it == m_keys.end()) return false;
        m_keys.erase(it);
        // Subkeys sort together after their prefix (not necessarily right after the key itself).
        std::wstring prefix = lower + L"\\";
        it = m_keys.lower_bound(prefix);
        while (it != m_keys.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = m_keys.erase(it);
        return true;
    }

    std::vector<std::wstring> SubKeys(const std::wstring& path) const {
        std::vector<std::wstring> names;
        std::wstring prefix = path.empty() ? std::wstring() : LowerCase(path) + L"\\";
        for (const auto& [lower, key] : m_keys) {
            if (lower.compare(0, prefix.size(), prefix) != 0) continue;
            if (lower.find(L'\\', prefix.size()) != std::wstring::npos) continue;
            if (lower.size() == prefix.size()) continue;
            names.push_back(key.path.substr(prefix.size()));
        }
        return names;
    }

    bool Parse(const std::string& bytes);
    std::string Serialize() const;

private:
    std::map<std::wstring, Key> m_keys;  // by lower-case path
};

std::wstring Quote(const std::wstring& text) {
    std::wstring out = L"\"";
    for (wchar_t c : text) {
        switch (c) {
        case L'\\': out += L"\\\\"; break;
        case L'"': out += L"\\\""; break;
        case L'\n': out += L"\\n"; break;
        case L'\r': out += L"\\r"; break;
        case L'\t': out += L"\\t"; break;
        default: out += c;
        }
    }
    return out + L"\"";
}

// Reads a quoted text at pos; false when malformed.
bool Unquote(const std::wstring& line, size_t& pos, std::wstring* out) {
    if (pos >= line.size() || line[pos] != L'"') return false;
    out->clear();
    for (++pos; pos < line.size(); ++pos) {
        wchar_t c = line[pos];
        if (c == L'"') {
            ++pos;
            return true;
        }
        if (c == L'\\') {
            if (++pos >= line.size()) return false;
            switch (line[pos]) {
            case L'n': c = L'\n'; break;
            case L'r': c = L'\r'; break;
            case L't': c = L'\t'; break;
            default: c = line[pos];
            }
        }
        *out += c;
    }
    return false;
}

bool Tree::Parse(const std::string& bytes) {
    std::wstring text = rechnova::WideFromUtf8(bytes);
    Key* current = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        if (line.empty() || line[0] == L';' || line[0] == L'#') continue;
        if (line[0] == L'[') {
            size_t close = line.rfind(L']');
            std::wstring path = close == std::wstring::npos ? std::wstring() : NormalizeKey(line.substr(1, close - 1));
            current = path.empty() ? nullptr : &Create(path);
            continue;
        }
        if (!current) continue;  // a value outside a valid key is skipped
        Value value;
        size_t pos = 0;
        if (line[0] == L'@') {
            pos = 1;
        } else if (!Unquote(line, pos, &value.name)) {
            continue;
        }
        if (pos >= line.size() || line[pos] != L'=') continue;
        ++pos;
        if (!Unquote(line, pos, &value.data)) continue;
        if (Value* existing = current->FindValue(value.name))
            existing->data = value.data;
        else
            current->values.push_back(std::move(value));
    }
    return true;
}

std::string Tree::Serialize() const {
    std::wstring out = L"; Rechnova class registry\n";
    for (const auto& [lower, key] : m_keys) {
        out += L"\n[" + key.path + L"]\n";
        for (const Value& v : key.values)
            out += (v.name.empty() ? std::wstring(L"@") : Quote(v.name)) + L"=" + Quote(v.data) + L"\n";
    }
    return rechnova::Utf8FromWide(out);
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd pw, *result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return {};
}

// Creates the missing folders of path, each 0700.
bool MakeFolders(const std::string& folder) {
    if (folder.empty()) return true;
    for (size_t pos = 1;; ++pos) {
        pos = folder.find('/', pos);
        std::string part = folder.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) break;
    }
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

// What tells one state of the registry file from another: a change through a
// rename brings a new inode, an edit in place a new size or time.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileIdentity Of(const struct stat& st) {
        return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileIdentity& o) const {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// Loads the file; a missing file is an empty registry. `identity` tells which
// state of the file was read.
bool Load(const std::string& file, Tree* tree, FileIdentity* identity = nullptr) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (identity) *identity = FileIdentity{};
        return errno == ENOENT;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    if (identity) *identity = FileIdentity::Of(st);
    std::string bytes;
    bytes.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.append(buf, size_t(n));
    }
    close(fd);
    return tree->Parse(bytes);
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Writes the file through a temporary file in the same folder and a rename.
bool Store(const std::string& file, const Tree& tree) {
    std::string temp = file + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, tree.Serialize()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), file.c_str()) == 0) return true;
    unlink(temp.c_str());
    return false;
}

// The registry as last read by this process. Every look-up checks the file's
// identity (one stat) and reads and parses it again only when it changed, so
// a look-up that fails is answered from memory as well until the file changes.
// Changes made by this process drop the snapshot.
struct Snapshot {
    std::mutex lock;  // guards the fields below
    std::string file;
    FileIdentity identity;
    bool settled = false;  // the file was older than the read by more than the time granularity
    std::shared_ptr<const Tree> tree;
};

// File times advance in coarse steps: an edit within the same step as the last
// read may keep size and times. A snapshot of a file that was modified this
// close to its reading is read again at the next look-up.
constexpr int64_t kTimeGranularityNs = 50'000'000;

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

Snapshot& TheSnapshot() {
    static Snapshot* snapshot = new Snapshot;  // never destroyed: look-ups may run in static destructors
    return *snapshot;
}

void DropSnapshot() {
    Snapshot& snapshot = TheSnapshot();
    std::lock_guard<std::mutex> guard(snapshot.lock);
    snapshot.tree.reset();
}

std::mutex g_writeMutex;  // threads of this process; the file lock covers other processes

// Runs change on the current tree under the lock and stores the result when change returns true.
HRESULT Modify(const std::function<bool(Tree&)>& change) {
    std::string file = FilePath();
    if (file.empty() || !MakeFolders(FolderOf(file))) return REGDB_E_WRITEREGDB;
    std::lock_guard<std::mutex> guard(g_writeMutex);
    int lock = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return REGDB_E_WRITEREGDB;
    HRESULT hr = S_OK;
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            hr = REGDB_E_WRITEREGDB;
            break;
        }
    }
    if (hr == S_OK) {
        try {
            Tree tree;
            if (!Load(file, &tree))
                hr = REGDB_E_READREGDB;
            else if (change(tree) && !Store(file, tree))
                hr = REGDB_E_WRITEREGDB;
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
    }
    close(lock);  // releases the lock
    DropSnapshot();
    return hr;
}

// The current registry, or null when the file cannot be read.
std::shared_ptr<const Tree> Read() {
    const std::string file = FilePath();
    if (file.empty()) return nullptr;
    FileIdentity now;
    struct stat st;
    if (stat(file.c_str(), &st) == 0)
        now = FileIdentity::Of(st);
    else if (errno != ENOENT)
        return nullptr;

    Snapshot& snapshot = TheSnapshot();
    std::lock_guard<std::mutex> guard(snapshot.lock);
    if (snapshot.tree && snapshot.settled && snapshot.file == file && snapshot.identity == now) return snapshot.tree;
    timespec readAt{};
    clock_gettime(CLOCK_REALTIME, &readAt);
    auto tree = std::make_shared<Tree>();
    FileIdentity read;
    if (!Load(file, tree.get(), &read)) return nullptr;
    snapshot.file = file;
    snapshot.identity = read;
    snapshot.settled = !read.exists || (Nanoseconds(readAt) - Nanoseconds(read.modified) > kTimeGranularityNs &&
                                        Nanoseconds(readAt) - Nanoseconds(read.changed) > kTimeGranularityNs);
    snapshot.tree = std::move(tree);
    return snapshot.tree;
}

void Put(Tree& tree, const std::wstring& key, const std::wstring& name, const std::wstring& data) {
    Key& k = tree.Create(key);
    if (Value* v = k.FindValue(name))
        v->data = data;
    else
        k.values.push_back({name, data});
}

}  // namespace

std::string FilePath() {
    std::string path;
    if (const char* env = std::getenv("RECHNOVA_REGISTRY"); env && *env) {
        path = env;
    } else {
        std::string home = HomeFolder();
        if (home.empty()) return {};
        path = home + "/.config/rechnova/registry";
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) path += "/registry";
    return path;
}

std::optional<std::wstring> ModulePathValue(const std::string& path, std::string* error) {
    if (!path.empty() && IsWellFormedUtf8(path)) return WideFromUtf8(path);
    if (error)
        *error = path.empty() ? std::string("the module's path is unknown")
                              : "the path " + PrintablePath(path) +
                                    " is not valid UTF-8, and the class registry holds paths as UTF-8 text: "
                                    "nothing is registered (rename the folder or file)";
    return std::nullopt;
}

std::string PrintablePath(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        const size_t from = at;
        char32_t c = 0;
        // A control character (a newline, an escape that a terminal would act on) is escaped as well.
        if (DecodeUtf8(bytes, at, c) && c >= 0x20 && !(c >= 0x7F && c < 0xA0)) {
            out.append(bytes.substr(from, at - from));
            continue;
        }
        for (size_t i = from; i < at; ++i) {
            static const char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(bytes[i]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

HRESULT CreateKey(const std::wstring& key) {
    std::wstring path = NormalizeKey(key);
    if (path.empty()) return E_INVALIDARG;
    return Modify([&](Tree& tree) {
        if (tree.Find(path)) return false;
        tree.Create(path);
        return true;
    });
}

HRESULT SetValue(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    std::wstring path = NormalizeKey(key);
    if (path.empty()) return E_INVALIDARG;
    return Modify([&](Tree& tree) {
        Put(tree, path, name, value);
        return true;
    });
}

HRESULT DeleteTree(const std::wstring& key) {
    std::wstring path = NormalizeKey(key);
    if (path.empty()) return E_INVALIDARG;
    bool found = false;
    HRESULT hr = Modify([&](Tree& tree) { return found = tree.DeleteTree(path); });
    return FAILED(hr) ? hr : found ? S_OK : S_FALSE;
}

std::optional<std::wstring> GetValue(const std::wstring& key, const std::wstring& name) {
    std::shared_ptr<const Tree> tree = Read();
    if (!tree) return std::nullopt;
    const Key* k = tree->Find(key);
    if (!k) return std::nullopt;
    const Value* v = k->FindValue(name);
    if (!v) return std::nullopt;
    return v->data;
}

bool KeyExists(const std::wstring& key) {
    std::shared_ptr<const Tree> tree = Read();
    return tree && tree->Find(key) != nullptr;
}

std::vector<std::wstring> SubKeys(const std::wstring& key) {
    std::shared_ptr<const Tree> tree = Read();
    if (!tree) return {};
    return tree->SubKeys(key);
}

// ---------------------------------------------------------------- registration helpers
HRESULT RegisterInprocClass(const ClassRegistration& reg) {
    if (reg.modulePath.empty()) return E_INVALIDARG;
    if (!reg.progId.empty() && NormalizeKey(reg.progId).empty()) return E_INVALIDARG;
    if (!reg.viProgId.empty() && NormalizeKey(reg.viProgId).empty()) return E_INVALIDARG;
    const std::wstring clsid = GuidToString(reg.clsid);
    const std::wstring key = L"CLSID\\" + clsid;
    return Modify([&](Tree& tree) {
        tree.DeleteTree(key);
        Put(tree, key, L"", reg.description);
        if (!reg.progId.empty()) {
            Put(tree, key + L"\\ProgID", L"", reg.progId);
            tree.Create(key + L"\\Programmable");
        }
        if (!reg.viProgId.empty()) Put(tree, key + L"\\VersionIndependentProgID", L"", reg.viProgId);
        Put(tree, key + L"\\InprocServer32", L"", reg.modulePath);
        Put(tree, key + L"\\InprocServer32", L"ThreadingModel", reg.threadingModel);
        if (reg.libid != GUID_NULL) Put(tree, key + L"\\TypeLib", L"", GuidToString(reg.libid));
        if (!reg.progId.empty()) {
            Put(tree, reg.progId, L"", reg.description);
            Put(tree, reg.progId + L"\\CLSID", L"", clsid);
        }
        if (!reg.viProgId.empty()) {
            Put(tree, reg.viProgId, L"", reg.description);
            Put(tree, reg.viProgId + L"\\CLSID", L"", clsid);
            if (!reg.progId.empty()) Put(tree, reg.viProgId + L"\\CurVer", L"", reg.progId);
        }
        return true;
    });
}

HRESULT UnregisterInprocClass(const ClassRegistration& reg) {
    const std::wstring key = L"CLSID\\" + GuidToString(reg.clsid);
    return Modify([&](Tree& tree) {
        bool changed = tree.DeleteTree(key);
        if (!reg.progId.empty() && !NormalizeKey(reg.progId).empty()) changed |= tree.DeleteTree(reg.progId);
        if (!reg.viProgId.empty() && !NormalizeKey(reg.viProgId).empty()) changed |= tree.DeleteTree(reg.viProgId);
        return changed;
    });
}

HRESULT RegisterTypeLib(REFGUID libid, const std::wstring& version, const std::wstring& helpString,
                        const std::wstring& path) {
    if (version.empty() || NormalizeKey(version).empty() || version.find(L'\\') != std::wstring::npos)
        return E_INVALIDARG;
    const std::wstring key = L"TypeLib\\" + GuidToString(libid) + L"\\" + version;
    return Modify([&](Tree& tree) {
        tree.DeleteTree(key);
        Put(tree, key, L"", helpString);
        Put(tree, key + L"\\0\\linux64", L"", path);
        return true;
    });
}

HRESULT UnregisterTypeLib(REFGUID libid, const std::wstring& version) {
    if (version.empty() || NormalizeKey(version).empty() || version.find(L'\\') != std::wstring::npos)
        return E_INVALIDARG;
    const std::wstring lib = L"TypeLib\\" + GuidToString(libid);
    return Modify([&](Tree& tree) {
        bool changed = tree.DeleteTree(lib + L"\\" + version);
        if (tree.Find(lib) && tree.SubKeys(lib).empty()) changed |= tree.DeleteTree(lib);
        return changed;
    });
}

}  // namespace rechnova::registry
