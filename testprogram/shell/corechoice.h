// The cores the test program can drive and the managers it holds of them.
//
// Backend codes: 450, 440, 430, 410 for the in-process manager of that
// version, -450, -440, -430 for the out-of-process one, 0 for none. A core is
// offered only when its manager can be created through the class registry
// (CoCreateInstance with class context 7, OleRun, QueryInterface for the
// manager interface of that backend); the older cores therefore appear only
// when one is registered.
//
// The manager held for a code is the manager interface pointer of that
// backend (for 4.50 an IRechnova, for the out-of-process server its manager
// interface of the same layout), kept as IUnknown* so that every version fits
// one table. Scenarios and runs cast it to their version's manager interface.
#pragma once

#include <rechnova/com.h>
#include <rechnova/comptr.h>

#include <cstdint>
#include <map>
#include <vector>

namespace rechnova::testprog {

struct CoreChoice {
    int32_t code;          // backend code
    const wchar_t* label;  // entry of the backend list
    const wchar_t* progId; // the manager class's ProgID
    IID managerIid;        // the manager interface asked for after OleRun
};

// The seven backends in the order of the backend list (4.50 in process, 4.50
// out of process, then the older cores) as far as this program knows their
// identifiers.
const std::vector<CoreChoice>& CoreChoices();
// The older cores' entries (4.40, 4.30, 4.10 and their out-of-process
// servers), in list order; defined with the older cores' scenarios.
std::vector<CoreChoice> OlderCoreChoices();

// The label of a backend code ("         rechnova450 COM Dll"), empty when unknown.
const wchar_t* BackendLabel(int32_t code);

class ManagerSet {
public:
    ManagerSet() = default;
    ManagerSet(const ManagerSet&) = delete;
    ManagerSet& operator=(const ManagerSet&) = delete;

    // True when the manager of that version and kind exists or was created;
    // with keep false (a probe) a manager created here is released again.
    // A failed creation is silent and leaves the member null.
    bool CreateInprocManager(int32_t version, bool keep);
    bool CreateOutOfProcManager(int32_t version, bool keep);
    // Above 0: in process; 0 or below: out of process of the absolute value.
    void CreateManager(int32_t code);
    // Releases the manager of the code; always true.
    bool ReleaseManager(int32_t code);
    void ReleaseAll();

    // The codes whose probe succeeds, in list order (FillBackendList).
    std::vector<int32_t> ProbeBackends();

    // The manager of the code (borrowed), null when not created.
    IUnknown* Manager(int32_t code) const;

private:
    bool Create(int32_t code, bool keep);
    std::map<int32_t, ComPtr<IUnknown>> m_managers;
};

}  // namespace rechnova::testprog
