// A small in-process server for the activation tests: Widget is creatable,
// Gadget is registered but served only from inside.
#include "testserver.h"

#include <rechnova/comobj.h>

#include <atomic>

namespace {

// Live CWidget objects in this library: FinalConstruct adds one, FinalRelease takes it off and
// get_Count reports it. It is shared by all widgets, so it is atomic and needs no lock when they
// are used on different threads.
std::atomic<LONG> g_widgets{0};

class CWidget : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
                public rechnova::IDispatchImpl<IWidget>,
                public rechnova::ISupportErrorInfoImpl<&IID_IWidget> {
public:
    BEGIN_COM_MAP(CWidget)
        COM_INTERFACE_ENTRY(IWidget)
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        ++g_widgets;
        return S_OK;
    }
    void FinalRelease() { --g_widgets; }

    HRESULT Add(LONG a, LONG b, LONG* plSum) override {
        if (!plSum) return E_POINTER;
        *plSum = a + b;
        return S_OK;
    }
    // The widget asked counts itself, so with two alive both answer 2.
    HRESULT get_Count(LONG* plCount) override {
        if (!plCount) return E_POINTER;
        *plCount = g_widgets.load();
        return S_OK;
    }
};

// Gadget's entry names no C++ class, only the identifier and a title; that makes it registered yet
// not creatable.
const rechnova::ObjectEntry kObjects[] = {
    rechnova::ObjectEntryCreatable<CWidget>(CLSID_Widget, L"Widget Class", L"RechnovaTest.Widget.1",
                                            L"RechnovaTest.Widget"),
    rechnova::ObjectEntryNonCreatable(CLSID_Gadget, L"Gadget Class"),
};

rechnova::CComModule g_module(kObjects, &LIBID_RechnovaTest, L"RechnovaTest 1.0 Type Library");

}  // namespace

RECHNOVA_MODULE_EXPORTS(g_module)
