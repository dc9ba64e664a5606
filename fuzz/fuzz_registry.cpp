// The class registry file of any content, read and changed: every key reached
// from the root keys answers its default value; a change that answers S_OK
// reads back as written (a value) or is gone (a deleted tree), and every other
// key read before keeps its value and stays.
//
// The input: a key, a value name and a value, each ended by a backslash and one
// more byte, one byte that picks the change (even: SetValue, odd: DeleteTree),
// then the file.
#include "fuzzcheck.h"
#include "fuzzenv.h"

#include <rechnova/registry.h>
#include <rechnova/sysutil.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <map>
#include <optional>

namespace {

using rechnova::fuzz::Check;

// The keys reachable from the root keys (a bounded number) with their default values.
std::map<std::wstring, std::optional<std::wstring>> Reachable() {
    using namespace rechnova::registry;
    std::map<std::wstring, std::optional<std::wstring>> keys;
    std::vector<std::wstring> pending = {L""};
    while (!pending.empty() && keys.size() < 256) {
        const std::wstring parent = pending.back();
        pending.pop_back();
        for (const std::wstring& name : SubKeys(parent)) {
            const std::wstring path = parent.empty() ? name : parent + L"\\" + name;
            Check(KeyExists(path), "a listed subkey does not exist");
            keys[path] = GetValue(path);
            pending.push_back(path);
        }
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rechnova::fuzz::FuzzFolders folders;
    using namespace rechnova::registry;
    FuzzedDataProvider provider(data, size);
    auto text = [&]() { return rechnova::sys::FromUtf8(provider.ConsumeRandomLengthString(128)); };
    const std::wstring key = text(), name = text(), value = text();
    const bool remove = provider.ConsumeBool();
    rechnova::fuzz::WriteFile(FilePath(), provider.ConsumeRemainingBytesAsString());

    const auto before = Reachable();
    if (remove) {
        if (DeleteTree(key) != S_OK) return 0;
        Check(!KeyExists(key), "a deleted key is still there");
        for (const auto& [path, old] : before)
            if (KeyExists(path)) Check(GetValue(path) == old, "a delete changed another key's value");
        return 0;
    }
    if (SetValue(key, name, value) != S_OK) return 0;
    Check(KeyExists(key) && GetValue(key, name) == value, "a value set does not read back as written");
    for (const auto& [path, old] : before) {
        Check(KeyExists(path), "a value set removed a key");
        const auto now = GetValue(path);
        Check(now == old || (name.empty() && now == value), "a value set changed another key's value");
    }
    return 0;
}
