// What the stateful REST targets (fuzz_endpoint, fuzz_dispatch) share about the objects
// an input makes: its manager kept as the server keeps one, and the check that the input's
// release brought the product's own counts back.
#pragma once

#include "fuzzenv.h"
#include "fuzzroads.h"
#include "keptobjects.h"

#include <rechnova/com.h>
#include <rechnova/comobj.h>
#include <rechnova/registry.h>
#include <rechnova/workfolder.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace rechnova::fuzz {

// A new manager kept as the server keeps the one a client (at `peer`) makes: the core folder
// it takes noted, so that the folder goes when the manager is released. Its handle and folder.
inline long KeepNewManager(rest::CKeptObjects& objects, std::string& coreFolder, const std::string& peer = {}) {
    sys::LiveFolderWatch folders;
    ComPtr<IRechnova> manager(NewManager());
    if (folders.Taken().size() != 1 || !folders.Missed().empty()) {
        std::fprintf(stderr, "a new manager took %zu folders and missed %zu\n", folders.Taken().size(),
                     folders.Missed().size());
        std::abort();
    }
    coreFolder = folders.Taken().front();
    long handle = 0;
    rest::ManagerRoom room = rest::ManagerRoom::kFree;
    if (objects.RegisterManager(peer, std::move(manager), &handle, &room, coreFolder) != 0) std::abort();
    return handle;
}

// The core's manager class served from this process under its ProgID in the test's
// registry, so that GetCreateRechnova makes a further manager of the input's client as
// the server makes one (the core is linked in, not a library the registry names). Once a
// process.
inline void ServeManagerClass() {
    static const bool served = [] {
        static const ObjectEntry kManager[] = {ObjectEntryCreatable<CRechnova>(
            CLSID_Rechnova, L"Rechnova Class", CRechnova::kProgId, CRechnova::kVersionIndependentProgId)};
        static CComModule module(kManager);
        IUnknown* factory = nullptr;
        DWORD cookie = 0;
        if (module.DllGetClassObject(CLSID_Rechnova, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK ||
            CoRegisterClassObject(CLSID_Rechnova, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie) != S_OK)
            std::abort();
        factory->Release();  // the class table holds its own reference for the process's life
        if (registry::SetValue(std::wstring(CRechnova::kVersionIndependentProgId) + L"\\CLSID", L"",
                               GuidToString(CLSID_Rechnova)) != S_OK)
            std::abort();
        return true;
    }();
    (void)served;
}

// After an input's release, the product's own counts are back where the input found them:
// no object kept, the live objects as many as before (the core frees them on a thread of
// its own: waited for, 30 s at most), the manager's core folder gone and no manager's
// folder left below the working folder. Each input thus starts from the state it claims.
inline void CheckReleased(rest::CKeptObjects& objects, LONG liveBefore, const std::string& coreFolder,
                          const std::string& workFolder) {
    if (const size_t kept = objects.Count())
        Fail("objects still kept after the input's release", std::to_string(kept));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (LiveObjectCount() > liveBefore) {
        if (std::chrono::steady_clock::now() > until)
            Fail("live objects after the input's release", std::to_string(LiveObjectCount() - liveBefore) + " more than before");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::error_code error;
    if (std::filesystem::exists(coreFolder, error)) Fail("the manager's folder is left after its release", coreFolder);
    if (const auto left = ManagerFolders(workFolder); !left.empty())
        Fail("a manager's folder is left after the input's release", left.front().string());
}

}  // namespace rechnova::fuzz
