// The address object: one postal address between a client and the core.
#include "objects/address.h"

#include "objects/methodframe.h"
#include "objects/textintake.h"
#include "xml/xmlbase.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/invoicebase.h>
#include <rechnova/qrbilltext.h>
#include <rechnova/textconv.h>
#include <rechnova/sysutil.h>

#include <algorithm>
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

// The zip is the one postal text the file writes whole (names, street and city are cut to their
// lines): a zip it cannot carry is refused where it is given.
const rechnova::core::FilePlace kZipPlace = {"postalAddressType", "zip"};
// A phone entry and the fax are written whole as one text (rechnova::xml::PhoneToText); the
// e-mail is written cut to its length (CleanText), so its cut form is what the file must carry.
const rechnova::core::FilePlace kPhonePlace = {"telecomAddressType", "phone"};
const rechnova::core::FilePlace kFaxPlace = {"telecomAddressType", "fax"};
const rechnova::core::FilePlace kEMailPlace = {"onlineAddressType", "email"};

// Text intake of the Set methods: a null argument is the empty text; any other takes its
// single-byte form (composed, a Latin letter outside the code page as its base letter), read
// whole (WholeText). A text with a character that has no such form, or with a NUL, is refused
// (error 130 naming the method and the argument) and nothing of the call is stored.
// A part of nothing that shows (rechnova::IsMissingText: blanks, no-break spaces, soft hyphens,
// zero-width spaces) is a missing part, which the party's setter names (622): it is taken without
// the characters that have no single-byte form, never refused for them.
LONG Intake(BSTR text, CBstr* taken, CInvoiceBase* common, const void* key, const wchar_t* field) {
    const std::wstring_view given = rechnova::core::WholeText(text);
    if (!given.empty() && rechnova::IsMissingText(given)) {
        std::wstring kept;
        for (const wchar_t c : given) {
            char32_t refused = 0;
            const std::wstring form = rechnova::SingleByteForm(std::wstring_view(&c, 1), &refused);
            if (refused == 0) kept += form;
        }
        *taken = CBstr(kept);
        return 0;
    }
    return rechnova::core::TakeArg(text, rechnova::core::TextKind::Code, 0, taken, common, key, field);
}

// The intake with every control character (U+0001 to U+001F) removed first, wherever it stands,
// so that it is dropped rather than refused; a NUL is refused as by every setter.
LONG IntakeWithoutControls(BSTR text, CBstr* taken, CInvoiceBase* common, const void* key, const wchar_t* field) {
    std::wstring given;
    for (wchar_t c : rechnova::core::WholeText(text))
        if (c == L'\0' || static_cast<uint32_t>(c) >= 0x20) given += c;
    std::wstring form;
    if (const LONG refused = rechnova::core::TakeText(given, &form, common, key, field)) return refused;
    *taken = CBstr(form);
    return 0;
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

// One field that a Set method fills, the argument it takes and the argument's name.
struct InText {
    CBstr* field;
    BSTR value;
    const wchar_t* name;
    // Where the file carries the text as it is stored (no cut): judged against the schema there.
    const rechnova::core::FilePlace* place = nullptr;
};

// Takes every argument in (Intake) before any field changes, so that a refused or failed
// intake leaves the address's texts as they were. 0, or the refusal of the first refused
// argument, named "<method>(<argument>)". With `refusedCall`, that name is kept there on a
// refusal and cleared on success, so that a part the call would have given is named by it.
LONG TakeIn(CInvoiceBase* common, const void* key, const wchar_t* method, std::initializer_list<InText> ins,
            CBstr* refusedCall = nullptr) {
    CBstr taken[8];
    size_t count = 0;
    for (const InText& in : ins) {
        const std::wstring field = std::wstring(method) + L"(" + in.name + L")";
        LONG refused = Intake(in.value, &taken[count], common, key, field.c_str());
        // A missing part is not judged against the file's form: its party's setter refuses it.
        if (refused == 0 && in.place && !rechnova::IsMissingText(taken[count].str()))
            refused = rechnova::core::RefuseOutsideSchema(taken[count].str(), *in.place, common, key, field);
        if (refused != 0) {
            if (refusedCall) *refusedCall = CBstr(field);
            return refused;
        }
        ++count;
    }
    count = 0;
    for (const InText& in : ins) *in.field = std::move(taken[count++]);
    if (refusedCall) *refusedCall = L"";
    return 0;
}

void HandOutPhone(const PhoneRecord& phone, BSTR* pbstrNumber, BSTR* pbstrLocalCode, BSTR* pbstrInternationalCode,
                  BSTR* pbstrExt) {
    HandOut({{pbstrNumber, &phone.bstrNumber},
             {pbstrLocalCode, &phone.bstrLocalCode},
             {pbstrInternationalCode, &phone.bstrInternationalCode},
             {pbstrExt, &phone.bstrExt}});
}

// The entry's texts taken in, then the one text the file writes of them judged at `place` (an entry
// without a number is not written), named by the arguments that give it; `*phone` is set only
// when both hold.
LONG IntakePhone(CInvoiceBase* common, const void* key, const wchar_t* method, BSTR bstrNumber, BSTR bstrLocalCode,
                 BSTR bstrInternationalCode, BSTR bstrExt, const rechnova::core::FilePlace& place, PhoneRecord* phone) {
    PhoneRecord taken;
    if (const LONG refused = TakeIn(common, key, method,
                                    {{&taken.bstrNumber, bstrNumber, L"bstrNumber"},
                                     {&taken.bstrLocalCode, bstrLocalCode, L"bstrLocalCode"},
                                     {&taken.bstrInternationalCode, bstrInternationalCode, L"bstrInternationalCode"},
                                     {&taken.bstrExt, bstrExt, L"bstrExt"}}))
        return refused;
    if (!taken.bstrNumber.IsEmpty()) {
        std::wstring field;
        for (const auto& [text, name] : {std::pair{&taken.bstrInternationalCode, L"bstrInternationalCode"},
                                         std::pair{&taken.bstrLocalCode, L"bstrLocalCode"},
                                         std::pair{&taken.bstrNumber, L"bstrNumber"}})
            if (!text->IsEmpty()) field += (field.empty() ? L"" : L", ") + std::wstring(name);
        field = std::wstring(method) + L"(" + field + L")";
        if (const LONG refused =
                rechnova::core::RefuseOutsideSchema(rechnova::xml::PhoneToText(taken), place, common, key, field))
            return refused;
    }
    *phone = std::move(taken);
    return 0;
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
        [&]() -> LONG {
            if (const LONG refused = TakeIn(m_pInvoiceBase, this, L"SetPerson",
                                            {{&m_address.bstrFamilyname, bstrFamilyname, L"bstrFamilyname"},
                                             {&m_address.bstrGivenname, bstrGivenname, L"bstrGivenname"},
                                             {&m_address.bstrSalutation, bstrSalutation, L"bstrSalutation"},
                                             {&m_address.bstrTitle, bstrTitle, L"bstrTitle"},
                                             {&m_address.bstrSubaddressing, bstrSubaddressing, L"bstrSubaddressing"}},
                                            &m_address.bstrRefusedName))
                return refused;
            m_address.eAddressType = enAddressPerson;
            return 0;
        },
        nullptr);
}

HRESULT CAddress::GetRefusedCalls(BSTR* pbstrName, BSTR* pbstrPostal) {
    if (!pbstrName || !pbstrPostal) return E_POINTER;
    *pbstrName = m_address.bstrRefusedName.IsEmpty() ? SysAllocString(L"") : m_address.bstrRefusedName.copy();
    *pbstrPostal = m_address.bstrRefusedPostal.IsEmpty() ? SysAllocString(L"") : m_address.bstrRefusedPostal.copy();
    return S_OK;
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
        [&]() -> LONG {
            if (const LONG refused = TakeIn(m_pInvoiceBase, this, L"SetCompany",
                                            {{&m_address.bstrCompanyName, bstrCompanyName, L"bstrCompanyName"},
                                             {&m_address.bstrDepartment, bstrDepartment, L"bstrDepartment"},
                                             {&m_address.bstrSubaddressing, bstrSubaddressing, L"bstrSubaddressing"}},
                                            &m_address.bstrRefusedName))
                return refused;
            m_address.eAddressType = enAddressCompany;
            return 0;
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
        [&]() -> LONG {
            return TakeIn(m_pInvoiceBase, this, L"SetPostal",
                          {{&m_address.bstrStreet, bstrStreet, L"bstrStreet"},
                           {&m_address.bstrPoBox, bstrPoBox, L"bstrPoBox"},
                           {&m_address.bstrZip, bstrZip, L"bstrZip", &kZipPlace},
                           {&m_address.bstrCity, bstrCity, L"bstrCity"},
                           {&m_address.bstrStateCode, bstrStateCode, L"bstrStateCode"},
                           {&m_address.bstrCountryCode, bstrCountryCode, L"bstrCountryCode"}},
                          &m_address.bstrRefusedPostal);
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
        [&]() -> LONG {
            PhoneRecord fax;
            if (const LONG refused = IntakePhone(m_pInvoiceBase, this, L"SetFax", bstrNumber, bstrLocalCode,
                                                 bstrInternationalCode, bstrExt, kFaxPlace, &fax))
                return refused;
            m_address.fax = std::move(fax);
            return 0;
        },
        nullptr);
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
        [&]() -> LONG {
            PhoneRecord phone;
            if (const LONG refused = IntakePhone(m_pInvoiceBase, this, L"AddPhone", bstrNumber, bstrLocalCode,
                                                 bstrInternationalCode, bstrExt, kPhonePlace, &phone))
                return refused;
            m_address.phones.push_back(std::move(phone));
            return 0;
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
        [&]() -> LONG {
            CBstr email, url;
            if (const LONG refused =
                    IntakeWithoutControls(bstrEMail, &email, m_pInvoiceBase, this, L"SetOnline(bstrEMail)"))
                return refused;
            if (const LONG refused = IntakeWithoutControls(bstrUrl, &url, m_pInvoiceBase, this, L"SetOnline(bstrUrl)"))
                return refused;
            if (!IsUsableEMail(email)) email = L"";
            // The e-mail as the file writes it: cut to the schema's length.
            if (!email.IsEmpty()) {
                const size_t length = rechnova::xml::ValueFacetsOf(
                    rechnova::xml::SchemaFilePath("generalInvoiceRequest_450.xsd"), kEMailPlace.owner,
                    kEMailPlace.member).maxLength;
                const std::wstring written = rechnova::xml::CleanText(
                    email.str(), static_cast<LONG>(std::min<size_t>(length, INT32_MAX)));
                if (const LONG refused = rechnova::core::RefuseOutsideSchema(written, kEMailPlace, m_pInvoiceBase,
                                                                             this, L"SetOnline(bstrEMail)"))
                    return refused;
            }
            m_address.bstrEMail = email;
            m_address.bstrUrl = url;
            return 0;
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
