// The extended service input object: the context of the ambulatory services
// that a client collects once and hands to every AddServiceEx call.
#include "objects/serviceexinput.h"

#include "objects/methodframe.h"
#include "objects/textintake.h"

#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <string>

using rechnova::core::FrameClass;
using rechnova::core::ReplayLine;
using rechnova::core::ReplayText;
using rechnova::core::RunFrame;

namespace {

// One descriptor serves the whole class: SERVICEEX_FRAME points at it, and the constructor takes
// its source name for the guard.
const FrameClass kFrameClass = {"ServiceExInput", &IID_IServiceExInput, nullptr};

// The frame of the members that run without the inner guard (SetPatient,
// GetPatient, the put accessors of the external factors); they never publish
// error information.
constexpr unsigned kShortFrame = rechnova::core::kFrameNoInnerGuard | rechnova::core::kFrameNoReport;

// The form of a filter of GetFirstDignity/GetFirstSection, which is compared and never stored:
// a null argument is the empty text; any other is read as the setters store it (the digits of
// any script as 0-9, composed, a Latin letter outside the code page as its base letter); a
// character that has no such form matches nothing.
CBstr Intake(BSTR text) {
    if (!text) return CBstr(L"");
    // Digits are turned into 0-9 before the single-byte form is made, because digits of other
    // scripts have no place in a single-byte Latin code page and would be lost there.
    return CBstr(rechnova::SingleByteForm(rechnova::AsciiDigits(rechnova::core::WholeText(text))));
}

// The setters' intake of one argument (rechnova::core::TakeArg: a code TakeText, an EAN number
// TakeNumberText): a character without a single-byte form, or that XML cannot carry, is refused
// with 130 naming the argument, rather than stored as '?'; 0 on success with *out the stored
// form (the empty text for a null argument).
using rechnova::core::TextKind;
// The callers pass the object itself as the key and return a non-zero result at once, before they
// change a stored field or list.
LONG Take(CInvoiceBase* common, const void* key, BSTR text, TextKind kind, const wchar_t* field, CBstr* out) {
    return rechnova::core::TakeArg(text, kind, 0, out, common, key, field);
}

// A new string for an out text; a null text is handed out as the empty string.
BSTR NewString(const CBstr& text) {
    // A successful call therefore gives the caller a real string, which the caller must free with
    // SysFreeString.
    BSTR copy = text.IsNull() ? SysAllocString(L"") : text.copy();
    // The exception has to end in a guard, so members that hand out texts must not run with
    // kShortFrame.
    if (!copy) throw std::bad_alloc();
    return copy;
}

// Hands out two texts. Both are made before either is stored, so that a failed
// allocation leaves the caller's pointers as they were and leaks nothing.
void HandOutPair(const CBstr& first, const CBstr& second, BSTR* pbstrFirst, BSTR* pbstrSecond) {
    BSTR a = NewString(first);
    BSTR b = nullptr;
    try {
        b = NewString(second);
    } catch (...) {
        SysFreeString(a);
        throw;
    }
    *pbstrFirst = a;
    *pbstrSecond = b;
}

// Appends a pair; false when the list cannot grow.
bool Append(std::vector<ServiceExInputPair>& list, ServiceExInputPair&& entry) {
    // A push_back that runs out of memory leaves the list as it was. The callers then answer
    // S_FALSE and skip Touch, since nothing was added.
    try {
        list.push_back(std::move(entry));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The absolute value of the tick count read as a signed 32-bit number.
LONG TickInstanceId() {
    // The unsigned tick count turns negative in this cast once it passes 0x7FFFFFFF, after about
    // 24.9 days: 0xFFFFFFFF reads as -1 and gives 1. INT32_MIN has no positive counterpart, so it
    // is answered with INT32_MAX. Objects made within the same tick get the same number, so it
    // does not identify an object by itself.
    const LONG tick = static_cast<LONG>(rechnova::sys::GetTickCount());
    return tick == INT32_MIN ? INT32_MAX : std::abs(tick);
}

// The next position of an iteration; it stops short of overflowing.
LONG NextPosition(LONG position) { return position < INT32_MAX ? position + 1 : position; }

}  // namespace

// Usable only inside member functions, as it takes this and the addresses of two members. The
// frame gets pointers to m_pInvoiceBase and m_lTaskId, not copies of them.
#define SERVICEEX_FRAME() rechnova::core::FrameObject{&kFrameClass, &m_pInvoiceBase, this, &m_lTaskId}

// ==================================================================== life cycle

CServiceExInput::CServiceExInput() {
    // The invoice base is not known yet at this point; CreateInstance sets it after construction.
    // The data gets its starting values there too, through Initialize.
    rechnova::core::GuardedWork(kFrameClass.sourceName, RECHNOVA_FRAME_SITE, false, [&]() {
        m_lInstanceId = TickInstanceId();
        m_lModifiedState = 0;
    });
}

// The abort information is filed under the object's address, which a later object may be given, so
// it is dropped before the address becomes free.
CServiceExInput::~CServiceExInput() {
    CInvoiceBase::DropAbortInfo(this);
    // Last: the owner may take the common object with it.
    m_pOwner.reset();
}

// CreateInstance calls this itself after it has set m_pInvoiceBase, because the trace is written
// through that pointer.
HRESULT CServiceExInput::FinalConstruct() {
    rechnova::core::TraceLifecycle(m_pInvoiceBase, "serviceExInput::finalConstruct", this, RefCount(), m_lTaskId,
                                   m_lInstanceId);
    return S_OK;
}

// Still uses m_pInvoiceBase. That works because m_pOwner, which keeps the common object alive, is
// let go only in the destructor.
void CServiceExInput::FinalRelease() {
    rechnova::core::TraceLifecycle(m_pInvoiceBase, "serviceExInput::finalRelease", this, RefCount(), m_lTaskId,
                                   m_lInstanceId);
}

// Builds the object, ties it to its owner and hands out one reference. On failure
// *ppIServiceExInput stays null. The order inside counts: the owner is retained first, the invoice
// base is set before FinalConstruct traces through it, and Initialize comes last because its frame
// uses both the base and the object.
HRESULT CServiceExInput::CreateInstance(CInvoiceBase* pInvoiceBase, IUnknown* pOwner, const CBstr& tariffType,
                                        IServiceExInput** ppIServiceExInput) {
    if (!ppIServiceExInput) return E_POINTER;
    *ppIServiceExInput = nullptr;
    // Held until the interface is handed out: the caller's reference, if any, keeps it.
    rechnova::ComPtr<rechnova::CComObject<CServiceExInput>> object;
    HRESULT hr = rechnova::CreateHeldInstance(object);
    if (FAILED(hr)) return hr;
    // The new object keeps its owner alive, and with it the invoice base that it reaches through
    // m_pInvoiceBase.
    object->m_pOwner = rechnova::ComPtr<IUnknown>::Retain(pOwner);
    IServiceExInput* input = nullptr;
    // Adds the reference meant for the caller. The local one ends with this method, so after
    // success the caller's is left, and after a failure here the object goes away by itself.
    hr = object->QueryInterface(IID_IServiceExInput, reinterpret_cast<void**>(&input));
    if (FAILED(hr)) return hr;

    // A null tariff type is stored as the empty text, as the other texts of this object are.
    object->m_bstrTariffType = tariffType.IsNull() ? CBstr(L"") : tariffType;
    object->m_pInvoiceBase = pInvoiceBase;
    object->FinalConstruct();
    VARIANT_BOOL initialized = VARIANT_FALSE;
    // Initialize also calls Touch, so the change counter goes from 0 to 1 and the first
    // synchronisation query on a new object answers S_OK, "changed".
    object->Initialize(&initialized);  // clears what is already clear: it cannot fail
    *ppIServiceExInput = input;
    return S_OK;
}

// ==================================================================== helpers

void CServiceExInput::ResetPhysician() {
    // The starting state of the physician block, shared by Initialize and SetPhysician. The
    // numbers become empty texts rather than null ones. The change counter is left to the caller,
    // who calls Touch once when the whole change is done.
    m_data.eMedicalRole = enMedicalRoleSelfEmployed;
    m_data.eBillingRole = enBillingRoleBoth;
    m_data.bstrProviderEAN = CBstr(L"");
    m_data.bstrResponsibleEAN = CBstr(L"");
}

// The starting state of the treatment block, used by Initialize and SetTreatment. Like
// ResetPhysician it does not call Touch. A field added to this block needs its default here, or
// Initialize would leave the old value standing.
void CServiceExInput::ResetTreatment() {
    m_data.eCanton = enAG;
    m_data.eLaw = enKVG;
    m_data.eTreatmentType = enAmbulatory;
    m_data.eSettlement = enSettlementElectronic;
    m_data.bstrSectionEAN = CBstr(L"");
}

// Marks the object as changed. The members that alter the data call it as their last step, after
// the change has succeeded; a refused argument or a failed append does not count. The
// synchronisation query in AddToken sets the counter back to 0. A new member that changes data
// must call this too, or that query would answer "unchanged".
void CServiceExInput::Touch() {
    // Counted without overflow; after a full turn it skips 0, which the
    // synchronisation query would read as "unchanged".
    const uint32_t next = static_cast<uint32_t>(m_lModifiedState) + 1u;
    // From INT32_MAX the sum is 0x80000000, which is stored as a negative number and still counts
    // as changed. From -1 (0xFFFFFFFF) the sum wraps to 0, and 1 is stored instead.
    m_lModifiedState = next == 0 ? 1 : static_cast<LONG>(next);
}

// Reads one entry by position. Outside the list the result is S_FALSE with two empty strings, not
// null pointers, and the buffer is emptied as well. The buffer is a copy that outlasts the call of
// this method, because the replay line is made from it afterwards.
HRESULT CServiceExInput::Fetch(const std::vector<ServiceExInputPair>& list, LONG index, ServiceExInputPair& buffer,
                               BSTR* pbstrFirst, BSTR* pbstrSecond) {
    buffer = ServiceExInputPair();
    HRESULT hr = S_FALSE;
    // The sign is tested before the cast, since a negative index would turn into a huge size_t.
    if (index >= 0 && static_cast<size_t>(index) < list.size()) {
        buffer = list[static_cast<size_t>(index)];
        hr = S_OK;
    }
    // Runs for the S_FALSE case too, so the caller has strings to free even at the end of the
    // list. It throws when memory runs out.
    HandOutPair(buffer.first, buffer.second, pbstrFirst, pbstrSecond);
    return hr;
}

// The common walk of the token, dignity and section lists. With two entries, the first call sets
// position 0 and gives S_OK, the next moves to 1 and gives S_OK, and the one after moves to 2 and
// gives S_FALSE. The position is a member of the object, so there is one walk per list at a time:
// another GetFirst call on the same list starts it over for everybody.
template <class Before>
HRESULT CServiceExInput::Step(const std::vector<ServiceExInputPair>& list, LONG& position, ServiceExInputPair& buffer,
                              bool bFirst, BSTR* pbstrFirst, BSTR* pbstrSecond, Before&& before) {
    // Checked before anything else happens, so a null pointer leaves the filter, the position and
    // the buffer as they were.
    if (!pbstrFirst || !pbstrSecond) return E_POINTER;
    *pbstrFirst = nullptr;
    *pbstrSecond = nullptr;
    // The hook stores the filter of a GetFirst call. It comes before the position is set, so if it
    // throws, the position has not moved.
    before();
    position = bFirst ? 0 : NextPosition(position);
    return Fetch(list, position, buffer, pbstrFirst, pbstrSecond);
}

// ==================================================================== IServiceExInput

HRESULT CServiceExInput::Initialize(VARIANT_BOOL* pbStatus) {
    // The first function does the work, and the second builds the replay line from the resulting
    // status. The other framed members follow the same pattern.
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() {
            m_data.dExternalFactorMT = 1.0;
            m_data.dExternalFactorTT = 1.0;
            ResetPhysician();
            // As an OLE date, 0.0 is 30 December 1899.
            m_data.dBirthdate = 0.0;
            m_data.eSex = enMale;
            ResetTreatment();
            // Only the entries go. The positions of the walks are not touched here; a GetFirst
            // call sets its own position to 0.
            m_data.tokenList.clear();
            m_data.dignityList.clear();
            m_data.sectionList.clear();
            // One Touch stands for the whole reset, since the query asks only whether anything
            // changed and not how often.
            Touch();
        },
        [&](LONG status) { return rechnova::replay::IServiceExInput::Initialize(static_cast<int>(status)); });
}

// ---------------------------------------------------------------- physician, patient, treatment

HRESULT CServiceExInput::SetPhysician(MedicalRoleType eMedicalRole, BillingRoleType eBillingRole,
                                      BSTR bstrEanNumberProvider, BSTR bstrEanNumberResponsible,
                                      VARIANT_BOOL* pbStatus) {
    // Both numbers are taken in before a field is written. If either is refused, the object keeps
    // its former physician as a whole and the change counter does not move.
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            CBstr provider, responsible;
            if (const LONG refused = Take(m_pInvoiceBase, this, bstrEanNumberProvider, TextKind::Number,
                                          L"SetPhysician(bstrEanNumberProvider)", &provider))
                return refused;
            // The first number sits in a local variable until here, so a refusal of the second
            // leaves no half-changed state.
            if (const LONG refused = Take(m_pInvoiceBase, this, bstrEanNumberResponsible, TextKind::Number,
                                          L"SetPhysician(bstrEanNumberResponsible)", &responsible))
                return refused;
            // The four fields of the block are set again below, so these defaults do not outlast
            // the call.
            ResetPhysician();
            m_data.eMedicalRole = eMedicalRole;
            m_data.eBillingRole = eBillingRole;
            m_data.bstrProviderEAN = provider;
            m_data.bstrResponsibleEAN = responsible;
            Touch();
            return 0;
        },
        [&](LONG status) {
            // The replay line gets the arguments as the caller passed them, not the stored forms,
            // so that it shows the call as it was made.
            return rechnova::replay::IServiceExInput::SetPhysician(
                static_cast<int>(status), static_cast<int>(eMedicalRole), static_cast<int>(eBillingRole),
                ReplayText(bstrEanNumberProvider), ReplayText(bstrEanNumberResponsible));
        });
}

// GetPhysician and GetTreatment hand out texts. They run in the inner guard
// all the same, so that a failed allocation is answered as a failure and
// never as S_OK with texts missing.
HRESULT CServiceExInput::GetPhysician(MedicalRoleType* peMedicalRole, BillingRoleType* peBillingRole,
                                      BSTR* pbstrEanNumberProvider, BSTR* pbstrEanNumberResponsible,
                                      VARIANT_BOOL* pbStatus) {
    // Keeps its default values when the work fails early. The replay line reads this copy rather
    // than the caller's pointers, which may be null.
    ServiceExInputData given;  // what was handed out, for the replay line
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // The four out pointers are checked together before the first is written, so E_POINTER
            // leaves the caller's variables unchanged. The status pointer is the frame's business.
            if (!peMedicalRole || !peBillingRole || !pbstrEanNumberProvider || !pbstrEanNumberResponsible)
                return E_POINTER;
            *pbstrEanNumberProvider = nullptr;
            *pbstrEanNumberResponsible = nullptr;
            // The texts go first because only they can fail: if an allocation throws, the two
            // roles have not been written yet.
            HandOutPair(m_data.bstrProviderEAN, m_data.bstrResponsibleEAN, pbstrEanNumberProvider,
                        pbstrEanNumberResponsible);
            *peMedicalRole = m_data.eMedicalRole;
            *peBillingRole = m_data.eBillingRole;
            // Filled after the hand-out succeeded, so a failed call is not logged with values that
            // the caller did not get.
            given.eMedicalRole = m_data.eMedicalRole;
            given.eBillingRole = m_data.eBillingRole;
            given.bstrProviderEAN = m_data.bstrProviderEAN;
            given.bstrResponsibleEAN = m_data.bstrResponsibleEAN;
            return S_OK;
        },
        [&](LONG status) {
            return rechnova::replay::IServiceExInput::GetPhysician(
                static_cast<int>(status), static_cast<int>(given.eMedicalRole), static_cast<int>(given.eBillingRole),
                ReplayText(given.bstrProviderEAN), ReplayText(given.bstrResponsibleEAN));
        });
}

// Stores two plain values and allocates nothing in its work, which is why it can do without the
// inner guard. Work that may throw would not fit under kShortFrame.
HRESULT CServiceExInput::SetPatient(DATE dBirthdate, SexType eSex, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() {
            // Stored as given, without a range check; the whole part counts days and the fraction
            // is the time of day, so 1.5 is noon on 31 December 1899.
            m_data.dBirthdate = dBirthdate;
            m_data.eSex = eSex;
            Touch();
        },
        [&](LONG status) {
            return rechnova::replay::IServiceExInput::SetPatient(
                static_cast<int>(status), dBirthdate, static_cast<int>(eSex));
        },
        kShortFrame);
}

// Needs no local copy for the replay line: that line reads the stored data, which this call does
// not change. After E_POINTER the line therefore shows the stored patient, together with the
// failure status.
HRESULT CServiceExInput::GetPatient(DATE* pdBirthdate, SexType* peSex, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // Checked before either value is written, so that the caller does not get a birthdate
            // without the sex.
            if (!pdBirthdate || !peSex) return E_POINTER;
            *pdBirthdate = m_data.dBirthdate;
            *peSex = m_data.eSex;
            return S_OK;
        },
        [&](LONG status) {
            return rechnova::replay::IServiceExInput::GetPatient(
                static_cast<int>(status), m_data.dBirthdate, static_cast<int>(m_data.eSex));
        },
        kShortFrame);
}

HRESULT CServiceExInput::SetTreatment(CantonType eCanton, LawType eLaw, TreatmentType eTreatmentType,
                                      SettlementType eSettlement, BSTR bstrEanNumberSection,
                                      VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            CBstr section;
            // The section number is the only argument that can be refused, so it is taken in
            // before the reset. After a refusal the former treatment stands complete.
            if (const LONG refused = Take(m_pInvoiceBase, this, bstrEanNumberSection, TextKind::Number,
                                          L"SetTreatment(bstrEanNumberSection)", &section))
                return refused;
            // Comes after the intake for that reason; the five fields are then overwritten one by
            // one.
            ResetTreatment();
            m_data.eCanton = eCanton;
            // An ORG law is kept as KVG.
            m_data.eLaw = eLaw == enORG ? enKVG : eLaw;
            m_data.eTreatmentType = eTreatmentType;
            m_data.eSettlement = eSettlement;
            m_data.bstrSectionEAN = section;
            Touch();
            return 0;
        },
        [&](LONG status) {
            // The law is logged as the caller passed it. After a call with enORG the line shows
            // enORG, while GetTreatment hands out enKVG.
            return rechnova::replay::IServiceExInput::SetTreatment(
                static_cast<int>(status), static_cast<int>(eCanton), static_cast<int>(eLaw),
                static_cast<int>(eTreatmentType), static_cast<int>(eSettlement), ReplayText(bstrEanNumberSection));
        });
}

HRESULT CServiceExInput::GetTreatment(CantonType* peCanton, LawType* peLaw, TreatmentType* peTreatmentType,
                                      SettlementType* peSettlement, BSTR* pbstrEanNumberSection,
                                      VARIANT_BOOL* pbStatus) {
    // Stays at its defaults after a failure, as in GetPhysician.
    ServiceExInputData given;  // what was handed out, for the replay line
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // With this check done, the section text is the one step left that can fail. It is
            // made before the four codes are written, so they stay untouched if it throws.
            if (!peCanton || !peLaw || !peTreatmentType || !peSettlement || !pbstrEanNumberSection)
                return E_POINTER;
            *pbstrEanNumberSection = nullptr;
            *pbstrEanNumberSection = NewString(m_data.bstrSectionEAN);
            *peCanton = m_data.eCanton;
            *peLaw = m_data.eLaw;
            *peTreatmentType = m_data.eTreatmentType;
            *peSettlement = m_data.eSettlement;
            // Copied last, so the replay line shows these values only when the caller has received
            // them.
            given.eCanton = m_data.eCanton;
            given.eLaw = m_data.eLaw;
            given.eTreatmentType = m_data.eTreatmentType;
            given.eSettlement = m_data.eSettlement;
            given.bstrSectionEAN = m_data.bstrSectionEAN;
            return S_OK;
        },
        [&](LONG status) {
            return rechnova::replay::IServiceExInput::GetTreatment(
                static_cast<int>(status), static_cast<int>(given.eCanton), static_cast<int>(given.eLaw),
                static_cast<int>(given.eTreatmentType), static_cast<int>(given.eSettlement),
                ReplayText(given.bstrSectionEAN));
        });
}

// ---------------------------------------------------------------- tokens

HRESULT CServiceExInput::InitToken(VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() {
            // Unlike InitDignity and InitSection, this leaves the position of the walk alone, so a
            // new walk over the tokens has to begin with GetFirstToken.
            m_data.tokenList.clear();
            Touch();
        },
        [&](LONG status) { return ReplayLine(L"%d\tIServiceExInput\tIniToken", static_cast<int>(status)); });
}

// AddToken writes no replay line: the request asks it before every
// ambulatory service, and its query would fill the log.
HRESULT CServiceExInput::AddToken(BSTR bstrToken, BSTR bstrValue, VARIANT_BOOL* pbStatus) {
    // Does one of two things. The token kSyncToken is a question and stores nothing; another token
    // is appended with its value as a new pair. Pairs are not compared with those already there,
    // so a token added twice is in the list twice, in the order of the calls.
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // A null or empty token is an empty text here, which never matches.
            CBstr token;
            // The token is taken in first, so the comparison below works on the form that would be
            // stored. A refusal ends the call before the change counter is read.
            if (const LONG refused = Take(m_pInvoiceBase, this, bstrToken, TextKind::Code, L"AddToken(bstrToken)", &token))
                return refused;
            // Letter case does not matter here. The branch returns before the value is looked at,
            // so a value that would be refused does no harm to the query.
            if (token.CompareNoCase(CBstr(kSyncToken)) == 0) {
                // The synchronisation query: did the object change since the last one?
                const LONG before = m_lModifiedState;
                // Asking also resets. After Initialize the counter is 1: the first query answers
                // S_OK and sets it to 0, and a second one without a change in between answers
                // S_FALSE. Two parties asking the same object would therefore take the answer from
                // each other.
                const bool changed = before != 0;
                if (changed) m_lModifiedState = 0;
                // The base may be null, and the line is formatted only when logging is on, because
                // this query comes before every ambulatory service.
                if (m_pInvoiceBase && m_pInvoiceBase->logging) {
                    char line[256];
                    // snprintf writes at most 255 characters and the closing zero, so a longer
                    // line is cut and not written past the buffer.
                    std::snprintf(line, sizeof line,
                                  "CServiceExInput::AddToken::need2Synchronize: this=[%lx] lModifiedStateOld=[%d] - "
                                  "lModifiedStateNew=[%d]  need2Synchronize=[%s]",
                                  rechnova::core::ReplayPointer(this), static_cast<int>(before),
                                  static_cast<int>(m_lModifiedState), changed ? "true" : "false");
                    m_pInvoiceBase->Trace(std::string(line));
                }
                // S_FALSE means "unchanged" here, while for an ordinary token it means that the
                // pair could not be stored.
                return changed ? S_OK : S_FALSE;
            }
            CBstr value;
            // Reached only for ordinary tokens. A refused value leaves the list and the change
            // counter as they were.
            if (const LONG refused = Take(m_pInvoiceBase, this, bstrValue, TextKind::Code, L"AddToken(bstrValue)", &value))
                return refused;
            // Both texts are moved into the pair, so token and value must not be read after this
            // line.
            if (!Append(m_data.tokenList, ServiceExInputPair{std::move(token), std::move(value)})) return S_FALSE;
            // Tokens count as data: the next synchronisation query answers "changed" after one was
            // added.
            Touch();
            return S_OK;
        },
        nullptr);
}

HRESULT CServiceExInput::GetFirstToken(BSTR* pbstrToken, BSTR* pbstrValue, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // There is no filter for tokens, so the hook does nothing; true puts the position back
            // to 0.
            return Step(m_data.tokenList, m_lTokenPosition, m_tokenBuffer, true, pbstrToken, pbstrValue, [] {});
        },
        [&](LONG status) {
            // Built from the buffer that Fetch filled, because the strings handed out belong to
            // the caller. At the end of the list both texts are empty.
            return rechnova::replay::IServiceExInput::GetFirstToken(
                static_cast<int>(status), ReplayText(m_tokenBuffer.first), ReplayText(m_tokenBuffer.second));
        });
}

HRESULT CServiceExInput::GetNextToken(BSTR* pbstrToken, BSTR* pbstrValue, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // Moves on from the position that GetFirstToken set. It advances before it reads, so a
            // walk started with this method would miss the first entry.
            return Step(m_data.tokenList, m_lTokenPosition, m_tokenBuffer, false, pbstrToken, pbstrValue, [] {});
        },
        [&](LONG status) {
            return rechnova::replay::IServiceExInput::GetNextToken(
                static_cast<int>(status), ReplayText(m_tokenBuffer.first), ReplayText(m_tokenBuffer.second));
        });
}

// ---------------------------------------------------------------- dignities

HRESULT CServiceExInput::InitDignity(VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() {
            m_data.dignityList.clear();
            // Position 0 is where GetFirstDignity would stand. GetNextDignity advances before it
            // reads, so the entry at 0 is still reached only through GetFirstDignity.
            m_lDignityPosition = 0;
            Touch();
        },
        [&](LONG status) { return rechnova::replay::IServiceExInput::InitDignity(static_cast<int>(status)); });
}

HRESULT CServiceExInput::AddDignity(BSTR bstrEanNumber, BSTR bstrQLCode, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // Both texts are taken into local variables first, so a refusal of the code does not
            // leave a number without its code in the list.
            CBstr ean, code;
            if (const LONG refused = Take(m_pInvoiceBase, this, bstrEanNumber, TextKind::Number, L"AddDignity(bstrEanNumber)", &ean))
                return refused;
            if (const LONG refused = Take(m_pInvoiceBase, this, bstrQLCode, TextKind::Code, L"AddDignity(bstrQLCode)", &code))
                return refused;
            // Entries are appended without a search for an equal one; duplicates stay and come
            // back in the order in which they were added.
            if (!Append(m_data.dignityList, ServiceExInputPair{std::move(ean), std::move(code)}))
                return S_FALSE;
            Touch();
            return S_OK;
        },
        [&](LONG status) {
            return rechnova::replay::IServiceExInput::AddDignity(
                static_cast<int>(status), ReplayText(bstrEanNumber), ReplayText(bstrQLCode));
        });
}

// The filter texts go through Intake and not Take, so a character without a stored form is not
// refused with a status here. A null filter becomes the empty text.
HRESULT CServiceExInput::GetFirstDignity(BSTR bstrEanNumber, BSTR bstrQLCode, BSTR* pbstrEanNumber,
                                         BSTR* pbstrQLCode, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // The filter is kept, but the iteration always starts at the first entry.
            return Step(m_data.dignityList, m_lDignityPosition, m_dignityBuffer, true, pbstrEanNumber, pbstrQLCode,
                        [&] { m_dignityFilter = ServiceExInputPair{Intake(bstrEanNumber), Intake(bstrQLCode)}; });
        },
        [&](LONG status) {
            // Logs the filter as the caller passed it, followed by the entry found; for an empty
            // list the entry's two texts are empty.
            return rechnova::replay::IServiceExInput::GetFirstDignity(
                static_cast<int>(status), ReplayText(bstrEanNumber), ReplayText(bstrQLCode),
                ReplayText(m_dignityBuffer.first), ReplayText(m_dignityBuffer.second));
        });
}

HRESULT CServiceExInput::GetNextDignity(BSTR* pbstrEanNumber, BSTR* pbstrQLCode, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // The kept filter is not consulted: the walk simply goes to the following entry, and
            // past the last one the answer is S_FALSE with empty strings.
            return Step(m_data.dignityList, m_lDignityPosition, m_dignityBuffer, false, pbstrEanNumber, pbstrQLCode,
                        [] {});
        },
        [&](LONG status) {
            return rechnova::replay::IServiceExInput::GetNextDignity(
                static_cast<int>(status), ReplayText(m_dignityBuffer.first), ReplayText(m_dignityBuffer.second));
        });
}

// ---------------------------------------------------------------- sections

HRESULT CServiceExInput::InitSection(VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() {
            m_data.sectionList.clear();
            // Reset together with the list, so that the position does not point behind entries
            // that are gone.
            m_lSectionPosition = 0;
            Touch();
        },
        [&](LONG status) { return rechnova::replay::IServiceExInput::InitSection(static_cast<int>(status)); });
}

// The counterpart of AddDignity for the section list, with the same rules: both texts are accepted
// before the list changes, and Touch follows only a successful append.
HRESULT CServiceExInput::AddSection(BSTR bstrEanNumber, BSTR bstrCode, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            CBstr ean, code;
            if (const LONG refused = Take(m_pInvoiceBase, this, bstrEanNumber, TextKind::Number, L"AddSection(bstrEanNumber)", &ean))
                return refused;
            if (const LONG refused = Take(m_pInvoiceBase, this, bstrCode, TextKind::Code, L"AddSection(bstrCode)", &code))
                return refused;
            // S_FALSE tells the caller that memory ran out and the pair is missing; the entries
            // added before are still there.
            if (!Append(m_data.sectionList, ServiceExInputPair{std::move(ean), std::move(code)}))
                return S_FALSE;
            Touch();
            return S_OK;
        },
        [&](LONG status) {
            return rechnova::replay::IServiceExInput::AddSection(
                static_cast<int>(status), ReplayText(bstrEanNumber), ReplayText(bstrCode));
        });
}

// Uses its own position, buffer and filter, so a walk over the sections does not disturb one over
// the dignities or tokens.
HRESULT CServiceExInput::GetFirstSection(BSTR bstrEanNumber, BSTR bstrCode, BSTR* pbstrEanNumber, BSTR* pbstrCode,
                                         VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // The filter is kept, but the iteration always starts at the first entry.
            return Step(m_data.sectionList, m_lSectionPosition, m_sectionBuffer, true, pbstrEanNumber, pbstrCode,
                        [&] { m_sectionFilter = ServiceExInputPair{Intake(bstrEanNumber), Intake(bstrCode)}; });
        },
        [&](LONG status) {
            // The entry comes from m_sectionBuffer, which holds copies, so the line does not
            // depend on strings that the caller may free.
            return rechnova::replay::IServiceExInput::GetFirstSection(
                static_cast<int>(status), ReplayText(bstrEanNumber), ReplayText(bstrCode),
                ReplayText(m_sectionBuffer.first), ReplayText(m_sectionBuffer.second));
        });
}

HRESULT CServiceExInput::GetNextSection(BSTR* pbstrEanNumber, BSTR* pbstrCode, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // Continues the walk of GetFirstSection. Entries added during a walk are reached as
            // long as the position has not passed them; calls made beyond the end keep moving it
            // forward.
            return Step(m_data.sectionList, m_lSectionPosition, m_sectionBuffer, false, pbstrEanNumber, pbstrCode,
                        [] {});
        },
        [&](LONG status) {
            return rechnova::replay::IServiceExInput::GetNextSection(
                static_cast<int>(status), ReplayText(m_sectionBuffer.first), ReplayText(m_sectionBuffer.second));
        });
}

// ---------------------------------------------------------------- abort information, external factors

HRESULT CServiceExInput::GetAbortInfo(BSTR* pbstrAbort, VARIANT_BOOL* pbStatus) {
    // Left to the shared helper as a whole. Like the synchronisation query it does not touch the
    // data or the change counter.
    return rechnova::core::FrameGetAbortInfo(SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, pbstrAbort, pbStatus);
}

// Runs without a frame: reading one number can fail only on a null pointer, which is answered
// directly and without a replay line.
HRESULT CServiceExInput::get_ExternalFactor_MT(double* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = m_data.dExternalFactorMT;
    return S_OK;
}

// A property has no status argument, so the frame gets a null status pointer and the outcome
// reaches the caller only through the HRESULT.
HRESULT CServiceExInput::put_ExternalFactor_MT(double newVal) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, nullptr,
        [&]() {
            // The factor is stored as given, without a range check; Initialize puts it back to
            // 1.0.
            m_data.dExternalFactorMT = newVal;
            Touch();
        },
        [&](LONG status) {
            return rechnova::replay::IServiceExInput::put_ExternalFactor_MT(static_cast<int>(status), newVal);
        },
        kShortFrame);
}

// Changes nothing, so the counter for the synchronisation query stays as it is.
HRESULT CServiceExInput::get_ExternalFactor_TT(double* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = m_data.dExternalFactorTT;
    return S_OK;
}

HRESULT CServiceExInput::put_ExternalFactor_TT(double newVal) {
    return RunFrame(
        SERVICEEX_FRAME(), RECHNOVA_FRAME_SITE, nullptr,
        [&]() {
            m_data.dExternalFactorTT = newVal;
            // Touched even when the new factor equals the old one, so setting the same value again
            // also makes the next query answer "changed".
            Touch();
        },
        [&](LONG status) {
            return rechnova::replay::IServiceExInput::put_ExternalFactor_TT(static_cast<int>(status), newVal);
        },
        kShortFrame);
}
