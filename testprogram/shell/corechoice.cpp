// Creation, probing and release of the managers of the offered cores.
#include "shell/corechoice.h"

#include <rechnova/Rechnova450.h>
#if RECHNOVA_HAVE_OOP_SERVER
#include <rechnova/OOPProxyRechnova450.h>
#endif

#include <cstdlib>

namespace rechnova::testprog {

// The list is built once, on the first call, and not changed afterwards. Create and BackendLabel
// may therefore point into it without copying.
const std::vector<CoreChoice>& CoreChoices() {
    static const std::vector<CoreChoice> choices = [] {
        // The out-of-process server's manager has IRechnova's methods in the
        // same slots under an identifier of its own.
        std::vector<CoreChoice> list = {
            {450, L"         rechnova450 COM Dll", L"Rechnova450.Rechnova", IID_IRechnova},
#if RECHNOVA_HAVE_OOP_SERVER
            {-450, L" oopProxyRechnova450 ATL Exe", L"oopProxyRechnova450.Rechnova", oopproxy::IID_IRechnova},
#endif
        };
        for (const CoreChoice& older : OlderCoreChoices()) list.push_back(older);
        return list;
    }();
    return choices;
}

const wchar_t* BackendLabel(int32_t code) {
    for (const CoreChoice& c : CoreChoices())
        if (c.code == code) return c.label;
    return L"";
}

// A probe of a code whose manager is already held succeeds at once and creates no second one.
// Otherwise a new manager goes into the table with keep, or is released by its ComPtr on return
// without it.
bool ManagerSet::Create(int32_t code, bool keep) {
    const CoreChoice* choice = nullptr;
    for (const CoreChoice& c : CoreChoices())
        if (c.code == code) choice = &c;
    if (!choice) return false;
    auto it = m_managers.find(code);
    if (it != m_managers.end() && it->second) return true;

    // Creation as clients of the cores do it: IUnknown with class context 7,
    // OleRun, then the manager interface; only S_OK of the last call counts.
    HRESULT hr = E_FAIL;
    CLSID clsid{};
    ComPtr<IUnknown> manager;
    // For a ProgID that is not registered, hr keeps its E_FAIL, so the S_OK test below refuses the
    // core.
    if (SUCCEEDED(CLSIDFromProgID(choice->progId, &clsid))) {
        ComPtr<IUnknown> unknown;
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                              IID_IUnknown, unknown.put_void());
        if (SUCCEEDED(hr)) hr = OleRun(unknown.get());
        if (SUCCEEDED(hr)) hr = unknown->QueryInterface(choice->managerIid, manager.put_void());
    }
    if (hr != S_OK) return false;
    if (keep) m_managers[code] = std::move(manager);
    return true;
}

bool ManagerSet::CreateInprocManager(int32_t version, bool keep) {
    if (version != 450 && version != 440 && version != 430 && version != 410) return false;
    return Create(version, keep);
}

bool ManagerSet::CreateOutOfProcManager(int32_t version, bool keep) {
    if (version != 450 && version != 440 && version != 430) return false;
    // The sign selects the out-of-process entry of the table: version 440 is looked up as code
    // -440.
    return Create(-version, keep);
}

// Code 0 takes the second branch and is refused there by the version test. The outcome is not
// returned; Manager(code) is null after a failure.
void ManagerSet::CreateManager(int32_t code) {
    if (code > 0)
        CreateInprocManager(code, true);
    else
        CreateOutOfProcManager(std::abs(code), true);
}

bool ManagerSet::ReleaseManager(int32_t code) {
    auto it = m_managers.find(code);
    if (it != m_managers.end()) {
        // The pointer is moved out before the entry is erased, so the release at the end of the
        // block happens when the table no longer lists the manager.
        ComPtr<IUnknown> old = std::move(it->second);
        m_managers.erase(it);
    }
    return true;
}

// Starts again from begin() each round because ReleaseManager erases the entry and so invalidates
// an iterator to it.
void ManagerSet::ReleaseAll() {
    while (!m_managers.empty()) ReleaseManager(m_managers.begin()->first);
}

std::vector<int32_t> ManagerSet::ProbeBackends() {
    std::vector<int32_t> codes;
    for (const CoreChoice& c : CoreChoices()) {
        bool ok = c.code > 0 ? CreateInprocManager(c.code, false) : CreateOutOfProcManager(-c.code, false);
        if (ok) codes.push_back(c.code);
    }
    return codes;
}

IUnknown* ManagerSet::Manager(int32_t code) const {
    // find is used because operator[] would insert an empty entry for an unknown code.
    auto it = m_managers.find(code);
    return it == m_managers.end() ? nullptr : it->second.get();
}

}  // namespace rechnova::testprog
