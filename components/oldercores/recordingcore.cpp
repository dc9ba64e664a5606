// The recording stand-in of the older cores and the library's entry points.
#include "recordingcore.h"

#include <rechnova/OlderCores_recorder.h>
#include <rechnova/comptr.h>
#include <rechnova/sysutil.h>

#include <charconv>
#include <cstdio>
#include <new>

namespace rechnova::oldercores {

std::wstring FormatDouble(double value) {
    char buffer[64];
    // Without a format argument std::to_chars gives the shortest digits that read back as the same
    // double: 1.0 becomes 1, and 14.0 * 3.7 becomes 51.800000000000004. That form stays far below
    // 64 characters, so the buffer cannot run out.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::wstring(buffer, result.ptr);
}

std::wstring Journal::NameOf(const void* pointer) const {
    if (!pointer) return L"null";
    // Newest entry first: entries stay after their object dies, and a later object may get the
    // same address, so the latest name is the one that applies.
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        if (it->first == pointer) return it->second;
    // The comparison is by address, so an interface pointer that Make did not enter ends here even
    // if its object is known.
    return L"?";
}

// The result points into refusals and holds only until that vector changes. Entries are not used
// up: a member refusal applies to each matching call until Clear.
const Refusal* Journal::Find(LONG callNumber, std::wstring_view itf, std::wstring_view member) const {
    // A pass of its own lets a call number win even over a member refusal scripted earlier. Within
    // either pass the first matching entry wins.
    for (const Refusal& r : refusals)
        if (r.callNumber == callNumber) return &r;
    for (const Refusal& r : refusals) {
        if (r.callNumber != 0) continue;
        if (r.member == member) return &r;
        // The length test keeps the index in range and stops prefix and suffix from overlapping.
        // For IGeneralInvoiceRequest430.AddDiagnosis it is 25 + 1 + 12 = 38 characters, with the
        // dot at index 25.
        if (r.member.size() == itf.size() + 1 + member.size() && r.member.starts_with(itf) &&
            r.member[itf.size()] == L'.' && r.member.ends_with(member))
            return &r;
    }
    return nullptr;
}

namespace {

// A null text and an empty one both come out as a pair of quotes, and a text ends at its first
// null character. Escaping line breaks keeps each call on one line.
void AppendText(std::wstring& line, const wchar_t* text) {
    line += L'"';
    for (const wchar_t* p = text; p && *p; ++p) {
        switch (*p) {
        case L'\\': line += L"\\\\"; break;
        case L'"': line += L"\\\""; break;
        case L'\n': line += L"\\n"; break;
        case L'\r': line += L"\\r"; break;
        case L'\t': line += L"\\t"; break;
        default: line += *p;
        }
    }
    line += L'"';
}

std::wstring HexCode(HRESULT hr) {
    wchar_t buffer[16];
    // %X takes an unsigned value, so the signed HRESULT is cast: E_FAIL gives 0x80004005. Ten
    // characters and the terminator fit into the 16.
    std::swprintf(buffer, 16, L"0x%08X", static_cast<unsigned>(hr));
    return buffer;
}

// What every recorded object is: its name, its last abort text and the journal.
class RecordingObject {
public:
    virtual ~RecordingObject() = default;

    // Handle uses the journal without a null check, so this must run before the object is handed
    // out.
    void Attach(std::shared_ptr<Journal> journal, std::wstring name) {
        m_journal = std::move(journal);
        m_name = std::move(name);
    }
    const std::shared_ptr<Journal>& journal() const { return m_journal; }

protected:
    // Makes the object an [out] interface asks for; the manager keeps its request.
    virtual HRESULT MakeChild(const IID& iid, void** ppv) = 0;

    HRESULT Handle(const RecordedCall& call);

private:
    // Shared ownership lets a request or address that outlives its manager go on recording.
    std::shared_ptr<Journal> m_journal;
    std::wstring m_name;
    // Kept per object: a refusal on the request does not show in the manager's GetAbortInfo. It
    // stays until this object's next refusal; neither a successful call nor Clear empties it.
    std::wstring m_abortText;
};

HRESULT RecordingObject::Handle(const RecordedCall& call) {
    Journal& j = *m_journal;
    std::wstring line = m_name;
    line += L'.';
    line += call.member;
    line += L'(';
    bool first = true;
    for (const ReplayValue& v : call.in) {
        if (!first) line += L", ";
        first = false;
        switch (v.kind) {
        case ReplayValue::Kind::Long: line += std::to_wstring(v.number); break;
        case ReplayValue::Kind::Double: line += FormatDouble(v.real); break;
        case ReplayValue::Kind::Text: AppendText(line, v.text); break;
        case ReplayValue::Kind::Pointer: line += j.NameOf(v.pointer); break;
        }
    }
    line += L')';

    const bool isAbortInfo = call.member == L"GetAbortInfo";
    // The count goes up before the lookup, so the first call is number 1. GetAbortInfo takes a
    // number too but is not looked up, so a script can neither refuse it nor have it replace the
    // text it reports.
    const Refusal* refusal = isAbortInfo ? nullptr : j.Find(++j.calls, call.itf, call.member);
    if (isAbortInfo) ++j.calls;
    // Stored before the HRESULT is tested, so both kinds of refusal leave their text.
    if (refusal) m_abortText = refusal->abortText;
    if (refusal && FAILED(refusal->hr)) {
        // Returns ahead of the out loop, so a failing refusal touches none of the caller's
        // variables.
        line += L" -> hr " + HexCode(refusal->hr) + L'\n';
        j.transcript += line;
        return refusal->hr;
    }

    HRESULT hr = S_OK;
    std::wstring outs;
    for (const RecordedOut& out : call.out) {
        std::wstring value;
        // This break stands outside the switch and ends the loop: places before the null one are
        // already filled, and the line closes with the hr form.
        if (!out.place) {
            hr = E_POINTER;
            break;
        }
        switch (out.kind) {
        case RecordedOut::Kind::Status:
        case RecordedOut::Kind::Flag: {
            VARIANT_BOOL status = refusal ? VARIANT_BOOL(refusal->status) : VARIANT_TRUE;
            *static_cast<VARIANT_BOOL*>(out.place) = status;
            value = std::to_wstring(status);
            break;
        }
        case RecordedOut::Kind::Long:
            if (refusal) continue;  // the caller's variable keeps its value
            *static_cast<LONG*>(out.place) = j.nextId;
            // Only a call that is not refused gets here, so refusals leave no gap in the ids.
            value = std::to_wstring(j.nextId++);
            break;
        case RecordedOut::Kind::Double:
            if (refusal) continue;
            *static_cast<double*>(out.place) = 0.0;
            value = L"0";
            break;
        case RecordedOut::Kind::Text: {
            const std::wstring& text = m_abortText;
            // The new BSTR passes to the caller, who has to free it.
            BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
            if (!b) return E_OUTOFMEMORY;
            *static_cast<BSTR*>(out.place) = b;
            AppendText(value, b);
            break;
        }
        case RecordedOut::Kind::Interface: {
            void** ppv = static_cast<void**>(out.place);
            *ppv = nullptr;
            // The place is already null at this point, so a refused call leaves a null pointer
            // there, makes no child and uses up no object number.
            if (refusal) continue;
            hr = MakeChild(*out.iid, ppv);
            if (FAILED(hr)) break;
            // Make has entered this pointer under its name. A manager's repeated request is the
            // same pointer and finds the same name.
            value = j.NameOf(*ppv);
            break;
        }
        }
        if (!outs.empty()) outs += L", ";
        outs += value;
    }
    // Out values collected before a failure are dropped from the line; only the code is shown.
    if (FAILED(hr))
        line += L" -> hr " + HexCode(hr);
    else if (!outs.empty())
        line += L" -> " + outs;
    line += L'\n';
    j.transcript += line;
    return hr;
}

// One recorded object of interface Itf over its generated recorder base.
template <class Itf, class RecorderBase, const IID* piid>
class CRecorded : public CComObjectRootEx<CComSingleThreadModel>, public RecorderBase, public RecordingObject {
public:
    BEGIN_COM_MAP(CRecorded)
        COM_INTERFACE_ENTRY_IID(*piid, Itf)
        COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

protected:
    HRESULT Record(const RecordedCall& call) override { return Handle(call); }
    HRESULT MakeChild(const IID& iid, void** ppv) override;
};

using CAddress440 = CRecorded<IAddress440, recorder::IAddress440Recorder, &IID_IAddress440>;
using CInput440 = CRecorded<IServiceExInput440, recorder::IServiceExInput440Recorder, &IID_IServiceExInput440>;
using CRequest440 = CRecorded<IGeneralInvoiceRequest440, recorder::IGeneralInvoiceRequest440Recorder,
                              &IID_IGeneralInvoiceRequest440>;
using CAddress430 = CRecorded<IAddress430, recorder::IAddress430Recorder, &IID_IAddress430>;
using CInput430 = CRecorded<IServiceExInput430, recorder::IServiceExInput430Recorder, &IID_IServiceExInput430>;
using CRequest430 = CRecorded<IGeneralInvoiceRequest430, recorder::IGeneralInvoiceRequest430Recorder,
                              &IID_IGeneralInvoiceRequest430>;
using CAddress410 = CRecorded<IAddress410, recorder::IAddress410Recorder, &IID_IAddress410>;
using CRequest410 = CRecorded<IGeneralInvoiceRequest410, recorder::IGeneralInvoiceRequest410Recorder,
                              &IID_IGeneralInvoiceRequest410>;

// Creates object T on the journal under a name and hands out its interface iid.
template <class T>
HRESULT Make(const std::shared_ptr<Journal>& journal, std::wstring name, const IID& iid, void** ppv) {
    CComObject<T>* object = nullptr;
    HRESULT hr = CComObject<T>::CreateInstance(&object);
    if (FAILED(hr)) return hr;
    // A fresh object starts with no references. This one keeps it alive through QueryInterface;
    // the Release below then leaves just the caller's reference, or destroys the object if the
    // interface was not found.
    object->AddRef();
    object->Attach(journal, name);
    hr = object->QueryInterface(iid, ppv);
    object->Release();
    // The key is the interface pointer handed out, known only after QueryInterface. It is stored
    // without a reference, so the list does not keep objects alive.
    if (SUCCEEDED(hr)) journal->names.emplace_back(*ppv, std::move(name));
    return hr;
}

// The children every request and manager can make, by the interface asked for.
HRESULT MakeByInterface(const std::shared_ptr<Journal>& j, const IID& iid, void** ppv) {
    // Building the names can throw, and an exception must not cross a COM call, so it becomes an
    // HRESULT.
    try {
        // The three address versions share one counter, and the inputs share another. The number
        // is taken before the object exists.
        if (IsEqualIID(iid, IID_IAddress440)) return Make<CAddress440>(j, L"Address" + std::to_wstring(++j->addresses), iid, ppv);
        if (IsEqualIID(iid, IID_IAddress430)) return Make<CAddress430>(j, L"Address" + std::to_wstring(++j->addresses), iid, ppv);
        if (IsEqualIID(iid, IID_IAddress410)) return Make<CAddress410>(j, L"Address" + std::to_wstring(++j->addresses), iid, ppv);
        if (IsEqualIID(iid, IID_IServiceExInput440)) return Make<CInput440>(j, L"Input" + std::to_wstring(++j->inputs), iid, ppv);
        if (IsEqualIID(iid, IID_IServiceExInput430)) return Make<CInput430>(j, L"Input" + std::to_wstring(++j->inputs), iid, ppv);
        if (IsEqualIID(iid, IID_IGeneralInvoiceRequest440)) return Make<CRequest440>(j, L"Request", iid, ppv);
        if (IsEqualIID(iid, IID_IGeneralInvoiceRequest430)) return Make<CRequest430>(j, L"Request", iid, ppv);
        if (IsEqualIID(iid, IID_IGeneralInvoiceRequest410)) return Make<CRequest410>(j, L"Request", iid, ppv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return E_NOINTERFACE;
}

// Defined down here because MakeByInterface needs the aliases of this template, and this body
// needs MakeByInterface.
template <class Itf, class RecorderBase, const IID* piid>
HRESULT CRecorded<Itf, RecorderBase, piid>::MakeChild(const IID& iid, void** ppv) {
    return MakeByInterface(journal(), iid, ppv);
}

// A manager: records like its objects, keeps its one request and answers the control.
template <class Itf, class RecorderBase, const IID* piid>
class CRecordingCore : public CComObjectRootEx<CComSingleThreadModel>,
                       public RecorderBase,
                       public IDispatchImpl<IRecordingControl>,
                       public RecordingObject {
public:
    // Both the recorder base and IDispatchImpl bring in IDispatch, so the last entry names the
    // base whose IDispatch is handed out.
    BEGIN_COM_MAP(CRecordingCore)
        COM_INTERFACE_ENTRY_IID(*piid, Itf)
        COM_INTERFACE_ENTRY(IRecordingControl)
        COM_INTERFACE_ENTRY_IID(IID_IDispatch, RecorderBase)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        try {
            Attach(std::make_shared<Journal>(), L"Manager");
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    void FinalRelease() { m_request.reset(); }

    // ------------------------------------------------ IRecordingControl
    HRESULT Transcript(BSTR* pbstrTranscript) override {
        if (!pbstrTranscript) return E_POINTER;
        const std::wstring& t = journal()->transcript;
        *pbstrTranscript = SysAllocStringLen(t.data(), UINT(t.size()));
        return *pbstrTranscript ? S_OK : E_OUTOFMEMORY;
    }
    // Names, the request and the objects' abort texts survive. Numbering restarts, so the next
    // call is number 1 and the next address is Address1 again.
    HRESULT Clear() override {
        Journal& j = *journal();
        j.transcript.clear();
        j.refusals.clear();
        j.calls = 0;
        j.nextId = 1;
        j.addresses = 0;
        j.inputs = 0;
        return S_OK;
    }
    HRESULT RefuseCall(LONG lCallNumber, LONG lStatus, LONG hrResult, BSTR bstrAbortText) override {
        // Zero marks a member refusal in Find, so call numbers start at 1.
        if (lCallNumber < 1) return E_INVALIDARG;
        return AddRefusal({lCallNumber, L"", lStatus, hrResult, bstrAbortText ? bstrAbortText : L""});
    }
    HRESULT RefuseMethod(BSTR bstrMember, LONG lStatus, LONG hrResult, BSTR bstrAbortText) override {
        if (!bstrMember || !*bstrMember) return E_INVALIDARG;
        return AddRefusal({0, bstrMember, lStatus, hrResult, bstrAbortText ? bstrAbortText : L""});
    }

protected:
    HRESULT Record(const RecordedCall& call) override { return Handle(call); }
    HRESULT MakeChild(const IID& iid, void** ppv) override {
        // The first iid asked for fixes the request's type. Later calls only query the kept
        // object, which adds the caller's own reference.
        if (!m_request) {
            HRESULT hr = MakeByInterface(journal(), iid, reinterpret_cast<void**>(m_request.put()));
            if (FAILED(hr)) return hr;
        }
        return m_request->QueryInterface(iid, ppv);
    }

private:
    HRESULT AddRefusal(Refusal refusal) {
        try {
            journal()->refusals.push_back(std::move(refusal));
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    ComPtr<IUnknown> m_request;
};

using CRecordingCore440 = CRecordingCore<IRechnova440, recorder::IRechnova440Recorder, &IID_IRechnova440>;
using CRecordingCore430 = CRecordingCore<IRechnova430, recorder::IRechnova430Recorder, &IID_IRechnova430>;
using CRecordingCore410 = CRecordingCore<IRechnova410, recorder::IRechnova410Recorder, &IID_IRechnova410>;

}  // namespace

}  // namespace rechnova::oldercores

namespace {

// Registered under the ProgIDs by which the test program looks for the older cores.
const rechnova::ObjectEntry kObjects[] = {
    rechnova::ObjectEntryCreatable<rechnova::oldercores::CRecordingCore440>(
        CLSID_RecordingCore440, L"Recording stand-in of the 4.40 core", L"Rechnova440.Rechnova.1", L"Rechnova440.Rechnova"),
    rechnova::ObjectEntryCreatable<rechnova::oldercores::CRecordingCore430>(
        CLSID_RecordingCore430, L"Recording stand-in of the 4.30 core", L"Rechnova430.Rechnova.1", L"Rechnova430.Rechnova"),
    rechnova::ObjectEntryCreatable<rechnova::oldercores::CRecordingCore410>(
        CLSID_RecordingCore410, L"Recording stand-in of the 4.10 core", L"Rechnova410.Rechnova.1", L"Rechnova410.Rechnova"),
};

// Defined after kObjects in the same source file, so the table is initialized before the module
// takes it.
rechnova::CComModule g_module(kObjects, &LIBID_RechnovaOlderCoresLib,
                              L"Rechnova older cores 4.40, 4.30, 4.10 (recording stand-in) 1.0 Type Library");

}  // namespace

RECHNOVA_MODULE_EXPORTS(g_module)
