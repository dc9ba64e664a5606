// The address object: one postal address between a client and the core.
#include "objects/address.h"

#include "objects/methodframe.h"

#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

namespace {

using rechnova::core::FrameClass;

const FrameClass kFrameClass = {"Address", &IID_IAddress, nullptr};

// Text intake of the Set methods: a null argument is the empty text; any other
// passes through the single-byte code page and back, so that what the code
// page cannot hold arrives as '?'. The argument is read up to its terminator.
CBstr Intake(BSTR text) {
    if (!text) return CBstr(L"");
    return CBstr(rechnova::sys::AnsiRoundTrip(std::wstring(text, std::wcslen(text))));
}

// The intake with every character below U+0020 removed, wherever it stands.
CBstr IntakeWithoutControls(BSTR text) {
    CBstr in = Intake(text);
    std::wstring out;
    out.reserve(in.length());
    for (wchar_t c : in.str())
        if (static_cast<uint32_t>(c) >= 0x20) out += c;
    return CBstr(out);
}

// E-mail addresses are kept only with at least one character before the first
// at sign and at least three after it.
bool IsUsableEMail(const CBstr& email) {
    const int length = email.GetLength();
    const int at = email.FindChar(L'@');
    return length > 3 && at > 0 && at < length - 3;
}

// One out text and the value it receives.
struct OutText {
    BSTR* target;
    const CBstr* value;
};

// Any null out pointer among them.
bool AnyNull(std::initializer_list<BSTR*> targets) {
    for (BSTR* target : targets)
        if (!target) return true;
    return false;
}

// Hands out new strings owned by the caller (an empty or null field as an
// empty string). All are made before any is stored, so that a failed
// allocation leaves the caller's pointers untouched and leaks nothing.
void HandOut(std::initializer_list<OutText> outs) {
    BSTR made[8] = {};
    size_t count = 0;
    try {
        for (const OutText& out : outs) {
            const CBstr& value = *out.value;
            BSTR copy = value.IsNull() ? SysAllocString(L"") : value.copy();
            if (!copy) throw std::bad_alloc();
            made[count++] = copy;
        }
    } catch (...) {
        for (size_t i = 0; i < count; ++i) SysFreeString(made[i]);
        throw;
    }
    count = 0;
    for (const OutText& out : outs) *out.target = made[count++];
}

// One field that a Set method fills and the argument it takes.
struct InText {
    CBstr* field;
    BSTR value;
};

// Takes every argument in (Intake) before any field changes, so that a failed
// intake leaves the address as it was.
void TakeIn(std::initializer_list<InText> ins) {
    CBstr taken[8];
    size_t count = 0;
    for (const InText& in : ins) taken[count++] = Intake(in.value);
    count = 0;
    for (const InText& in : ins) *in.field = std::move(taken[count++]);
}

void HandOutPhone(const PhoneRecord& phone, BSTR* pbstrNumber, BSTR* pbstrLocalCode, BSTR* pbstrInternationalCode,
                  BSTR* pbstrExt) {
    HandOut({{pbstrNumber, &phone.bstrNumber},
             {pbstrLocalCode, &phone.bstrLocalCode},
             {pbstrInternationalCode, &phone.bstrInternationalCode},
             {pbstrExt, &phone.bstrExt}});
}

PhoneRecord IntakePhone(BSTR bstrNumber, BSTR bstrLocalCode, BSTR bstrInternationalCode, BSTR bstrExt) {
    PhoneRecord phone;
    TakeIn({{&phone.bstrNumber, bstrNumber},
            {&phone.bstrLocalCode, bstrLocalCode},
            {&phone.bstrInternationalCode, bstrInternationalCode},
            {&phone.bstrExt, bstrExt}});
    return phone;
}

}  // namespace

// ==================================================================== object

#define ADDRESS_FRAME() rechnova::core::FrameObject{&kFrameClass, &m_pInvoiceBase, this, nullptr}

CAddress::~CAddress() {
    CInvoiceBase::DropAbortInfo(this);
    // Last: the owner may take the common object with it.
    m_pOwner.reset();
}

HRESULT CAddress::CreateInstance(CInvoiceBase* pInvoiceBase, IUnknown* pOwner, const AddressRecord* pRecord,
                                 IAddress** ppIAddress) {
    if (!ppIAddress) return E_POINTER;
    *ppIAddress = nullptr;
    // Held until the interface is handed out: the caller's reference, if any, keeps it.
    rechnova::ComPtr<rechnova::CComObject<CAddress>> object;
    HRESULT hr = rechnova::CreateHeldInstance(object);
    if (FAILED(hr)) return hr;
    object->m_pInvoiceBase = pInvoiceBase;
    object->m_pOwner = rechnova::ComPtr<IUnknown>::Retain(pOwner);
    try {
        if (pRecord) object->LoadRecord(*pRecord);
        hr = object->QueryInterface(IID_IAddress, reinterpret_cast<void**>(ppIAddress));
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_FAIL;
    }
    return hr;
}

void CAddress::LoadRecord(const AddressRecord& record) {
    AddressRecord copy;
    copy.eAddressType = record.eAddressType;
    copy.bstrSalutation = record.bstrSalutation;
    copy.bstrTitle = record.bstrTitle;
    copy.bstrFamilyname = record.bstrFamilyname;
    copy.bstrGivenname = record.bstrGivenname;
    copy.bstrCompanyName = record.bstrCompanyName;
    copy.bstrDepartment = record.bstrDepartment;
    copy.bstrSubaddressing = record.bstrSubaddressing;
    copy.bstrStreet = record.bstrStreet;
    copy.bstrPoBox = record.bstrPoBox;
    copy.bstrZip = record.bstrZip;
    copy.bstrCity = record.bstrCity;
    copy.bstrStateCode = record.bstrStateCode;
    copy.bstrCountryCode = record.bstrCountryCode;
    copy.phones = record.phones;
    copy.fax = record.fax;
    copy.bstrEMail = record.bstrEMail;
    copy.bstrUrl = record.bstrUrl;
    // The person's copied names, block name and method name stay empty.
    // Shared texts change copy-on-write, so the source's later changes stay out.
    m_address = std::move(copy);
}

HRESULT CAddress::Initialize(VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus, [&]() { m_address.Clear(); }, nullptr);
}

HRESULT CAddress::SetPerson(BSTR bstrFamilyname, BSTR bstrGivenname, BSTR bstrSalutation, BSTR bstrTitle,
                            BSTR bstrSubaddressing, VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() {
            TakeIn({{&m_address.bstrFamilyname, bstrFamilyname},
                    {&m_address.bstrGivenname, bstrGivenname},
                    {&m_address.bstrSalutation, bstrSalutation},
                    {&m_address.bstrTitle, bstrTitle},
                    {&m_address.bstrSubaddressing, bstrSubaddressing}});
            m_address.eAddressType = enAddressPerson;
        },
        nullptr);
}

HRESULT CAddress::GetPerson(BSTR* pbstrFamilyname, BSTR* pbstrGivenname, BSTR* pbstrSalutation, BSTR* pbstrTitle,
                            BSTR* pbstrSubaddressing, VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull({pbstrFamilyname, pbstrGivenname, pbstrSalutation, pbstrTitle, pbstrSubaddressing}))
                return E_POINTER;
            const bool person = m_address.eAddressType == enAddressPerson;
            const CBstr empty(L"");
            HandOut({{pbstrFamilyname, person ? &m_address.bstrFamilyname : &empty},
                     {pbstrGivenname, person ? &m_address.bstrGivenname : &empty},
                     {pbstrSalutation, person ? &m_address.bstrSalutation : &empty},
                     {pbstrTitle, person ? &m_address.bstrTitle : &empty},
                     {pbstrSubaddressing, person ? &m_address.bstrSubaddressing : &empty}});
            return person ? S_OK : S_FALSE;
        },
        nullptr);
}

HRESULT CAddress::SetCompany(BSTR bstrCompanyName, BSTR bstrDepartment, BSTR bstrSubaddressing,
                             VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() {
            TakeIn({{&m_address.bstrCompanyName, bstrCompanyName},
                    {&m_address.bstrDepartment, bstrDepartment},
                    {&m_address.bstrSubaddressing, bstrSubaddressing}});
            m_address.eAddressType = enAddressCompany;
        },
        nullptr);
}

HRESULT CAddress::GetCompany(BSTR* pbstrCompanyName, BSTR* pbstrDepartment, BSTR* pbstrSubaddressing,
                             VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull({pbstrCompanyName, pbstrDepartment, pbstrSubaddressing})) return E_POINTER;
            const bool company = m_address.eAddressType == enAddressCompany;
            const CBstr empty(L"");
            HandOut({{pbstrCompanyName, company ? &m_address.bstrCompanyName : &empty},
                     {pbstrDepartment, company ? &m_address.bstrDepartment : &empty},
                     {pbstrSubaddressing, company ? &m_address.bstrSubaddressing : &empty}});
            return company ? S_OK : S_FALSE;
        },
        nullptr);
}

HRESULT CAddress::SetPostal(BSTR bstrStreet, BSTR bstrPoBox, BSTR bstrZip, BSTR bstrCity, BSTR bstrStateCode,
                            BSTR bstrCountryCode, VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() {
            TakeIn({{&m_address.bstrStreet, bstrStreet},
                    {&m_address.bstrPoBox, bstrPoBox},
                    {&m_address.bstrZip, bstrZip},
                    {&m_address.bstrCity, bstrCity},
                    {&m_address.bstrStateCode, bstrStateCode},
                    {&m_address.bstrCountryCode, bstrCountryCode}});
        },
        nullptr);
}

// GetPostal, GetFax and GetOnline only copy out. They run in the guard all the
// same, so that a failed allocation is reported as a failure and never as an
// S_OK with texts missing.
HRESULT CAddress::GetPostal(BSTR* pbstrStreet, BSTR* pbstrPoBox, BSTR* pbstrZip, BSTR* pbstrCity,
                            BSTR* pbstrStateCode, BSTR* pbstrCountryCode, VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull({pbstrStreet, pbstrPoBox, pbstrZip, pbstrCity, pbstrStateCode, pbstrCountryCode}))
                return E_POINTER;
            HandOut({{pbstrStreet, &m_address.bstrStreet},
                     {pbstrPoBox, &m_address.bstrPoBox},
                     {pbstrZip, &m_address.bstrZip},
                     {pbstrCity, &m_address.bstrCity},
                     {pbstrStateCode, &m_address.bstrStateCode},
                     {pbstrCountryCode, &m_address.bstrCountryCode}});
            return S_OK;
        },
        nullptr);
}

HRESULT CAddress::SetFax(BSTR bstrNumber, BSTR bstrLocalCode, BSTR bstrInternationalCode, BSTR bstrExt,
                         VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() { m_address.fax = IntakePhone(bstrNumber, bstrLocalCode, bstrInternationalCode, bstrExt); }, nullptr);
}

HRESULT CAddress::GetFax(BSTR* pbstrNumber, BSTR* pbstrLocalCode, BSTR* pbstrInternationalCode, BSTR* pbstrExt,
                         VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull({pbstrNumber, pbstrLocalCode, pbstrInternationalCode, pbstrExt})) return E_POINTER;
            HandOutPhone(m_address.fax, pbstrNumber, pbstrLocalCode, pbstrInternationalCode, pbstrExt);
            return S_OK;
        },
        nullptr);
}

HRESULT CAddress::AddPhone(BSTR bstrNumber, BSTR bstrLocalCode, BSTR bstrInternationalCode, BSTR bstrExt,
                           VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() {
            m_address.phones.push_back(IntakePhone(bstrNumber, bstrLocalCode, bstrInternationalCode, bstrExt));
        },
        nullptr);
}

HRESULT CAddress::AnswerPhone(BSTR* pbstrNumber, BSTR* pbstrLocalCode, BSTR* pbstrInternationalCode, BSTR* pbstrExt) {
    const auto& phones = m_address.phones;
    if (m_lPhonePosition >= 0 && static_cast<size_t>(m_lPhonePosition) < phones.size()) {
        HandOutPhone(phones[static_cast<size_t>(m_lPhonePosition)], pbstrNumber, pbstrLocalCode,
                     pbstrInternationalCode, pbstrExt);
        return S_OK;
    }
    HandOutPhone(PhoneRecord(), pbstrNumber, pbstrLocalCode, pbstrInternationalCode, pbstrExt);
    return S_FALSE;
}

HRESULT CAddress::GetFirstPhone(BSTR* pbstrNumber, BSTR* pbstrLocalCode, BSTR* pbstrInternationalCode,
                                BSTR* pbstrExt, VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull({pbstrNumber, pbstrLocalCode, pbstrInternationalCode, pbstrExt})) return E_POINTER;
            m_lPhonePosition = 0;
            return AnswerPhone(pbstrNumber, pbstrLocalCode, pbstrInternationalCode, pbstrExt);
        },
        nullptr);
}

HRESULT CAddress::GetNextPhone(BSTR* pbstrNumber, BSTR* pbstrLocalCode, BSTR* pbstrInternationalCode,
                               BSTR* pbstrExt, VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull({pbstrNumber, pbstrLocalCode, pbstrInternationalCode, pbstrExt})) return E_POINTER;
            // The position keeps growing past the end (an entry added later
            // shows at its index); it stops short of overflowing.
            if (m_lPhonePosition < INT32_MAX) ++m_lPhonePosition;
            return AnswerPhone(pbstrNumber, pbstrLocalCode, pbstrInternationalCode, pbstrExt);
        },
        nullptr);
}

HRESULT CAddress::SetOnline(BSTR bstrEMail, BSTR bstrUrl, VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() {
            m_address.bstrEMail = CBstr(L"");
            CBstr email = IntakeWithoutControls(bstrEMail);
            if (IsUsableEMail(email)) m_address.bstrEMail = email;
            m_address.bstrUrl = IntakeWithoutControls(bstrUrl);
        },
        nullptr);
}

HRESULT CAddress::GetOnline(BSTR* pbstrEMail, BSTR* pbstrUrl, VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(
        ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (AnyNull({pbstrEMail, pbstrUrl})) return E_POINTER;
            HandOut({{pbstrEMail, &m_address.bstrEMail}, {pbstrUrl, &m_address.bstrUrl}});
            return S_OK;
        },
        nullptr);
}

HRESULT CAddress::GetAbortInfo(BSTR* pbstrAbort, VARIANT_BOOL* pbStatus) {
    return rechnova::core::FrameGetAbortInfo(ADDRESS_FRAME(), RECHNOVA_FRAME_SITE, pbstrAbort, pbStatus);
}

HRESULT CAddress::get_Type(AddressType* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = static_cast<AddressType>(m_address.eAddressType);
    return S_OK;
}
