// The nine parties of the invoice (SetBiller ... SetEmployer) and the copy of
// a client's address object into one of the request's address records, which
// the payment-slip methods use as well.
//
// Most identifiers never fail a call: an unusable GLN becomes the placeholder
// "2099999999998", an unusable ZSR or NIF number the empty text. Only the
// provider's ZSR number and an incomplete required address are errors (102,
// 109). A refused call leaves the party's record as it was before the call.
#include "objects/generalinvoicerequest.h"
#include "objects/textintake.h"

#include <rechnova/addressrefusals.h>
#include <rechnova/comptr.h>
#include <rechnova/invoicebase.h>
#include <rechnova/qrbilltext.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <cwchar>
#include <ctime>
#include <string>

using rechnova::ErrorId;

using rechnova::core::ReplayLine;
using rechnova::core::ReplayPointer;
using rechnova::core::RunFrame;

namespace {


// Trace numbers of the comment written for a missing social-security number.
constexpr LONG kTracePatientSSN = 3224;
constexpr LONG kTraceInsuredSSN = 3225;

// Text intake of identifiers (TakeNumberText): a null or empty argument is the empty text; any
// other is read with the decimal digits of every script as 0-9 and takes its single-byte form,
// whole; a character without one, or one XML cannot carry, is refused (error 130 naming the
// method's argument) before anything of the call is stored.
LONG TakeNumber(CGeneralInvoiceRequest& request, BSTR text, CBstr* taken, const wchar_t* field) {
    return rechnova::core::TakeArg(text, rechnova::core::TextKind::Number, 0, taken, request.m_pCommon, &request, field);
}

// Text intake of a free text (the specialty, a register number): its single-byte form, or the
// refusal of a text with a character that has none or with a NUL (error 130 naming the
// method's argument), or of one longer than `maxLength` (the schema's length where the file
// carries the text whole; 0 where the file cuts it) with 131.
LONG TakeFreeText(CGeneralInvoiceRequest& request, BSTR text, CBstr* taken, const wchar_t* field,
                  size_t maxLength = 0) {
    return rechnova::core::TakeArg(text, rechnova::core::TextKind::Code, maxLength, taken, request.m_pCommon, &request,
                                   field);
}

// The schema's length of a party's specialty, which the file carries whole.
constexpr size_t kSpecialtyLength = 350;

// An argument for a replay line.
const wchar_t* Arg(BSTR text) { return text ? text : L""; }

// The checks with the common object's switches; the default switches (all
// on) when the request has no common object.
const CInvoiceChecks& Checks(const CGeneralInvoiceRequest& request) {
    static const CInvoiceChecks defaults;
    return request.m_pCommon ? static_cast<const CInvoiceChecks&>(*request.m_pCommon) : defaults;
}

// The label of a party or slip address in the module language.
CBstr Label(const CGeneralInvoiceRequest& request, LONG lId) {
    return request.m_pCommon ? request.m_pCommon->GetErrorText(lId) : CBstr(L"");
}

// Records a failed check under the request and answers its status.
LONG Raise(CGeneralInvoiceRequest& request, ErrorId id, const wchar_t* insert1, const wchar_t* insert2 = nullptr) {
    return CInvoiceBase::RaiseOrStatus(request.m_pCommon, id, &request, insert1, insert2);
}

// A ZSR number that never fails the call: empty when none or a refused one
// is given, else its normalised form.
CBstr ZsrOrEmpty(const CGeneralInvoiceRequest& request, const CBstr& given) {
    if (given.IsEmpty()) return CBstr(L"");
    std::wstring zsr = given.str();
    if (!Checks(request).CheckZSR(zsr, zsr)) return CBstr(L"");
    return CBstr(zsr);
}

// The same for a NIF number (its digits).
CBstr NifOrEmpty(const CGeneralInvoiceRequest& request, const CBstr& given) {
    if (given.IsEmpty()) return CBstr(L"");
    std::wstring nif = given.str();
    if (!Checks(request).CheckShortDigits(nif, nif)) return CBstr(L"");
    return CBstr(nif);
}

// The social-security number of a patient or insured: its digits when
// accepted, else as given. An empty result (no number given) is traced.
void StoreSSN(CGeneralInvoiceRequest& request, PatientRecord& person, const CBstr& given, const wchar_t* pszWhose,
              LONG lTraceNumber) {
    std::wstring ssn = given.str();
    // A refused number stays as given (the check writes it back unchanged).
    static_cast<void>(Checks(request).CheckSSN(ssn, ssn, false));
    person.bstrSSN = CBstr(ssn);
    if (person.bstrSSN.IsEmpty() && request.m_pCommon)
        request.m_pCommon->Trace(std::wstring(L"ssn of ") + pszWhose + L" is incorrect: [" + given.str() + L"]",
                                 lTraceNumber);
}

// An [out] text of a call on the client's address object, freed with this.
struct OutText {
    BSTR p = nullptr;
    OutText() = default;
    OutText(const OutText&) = delete;
    OutText& operator=(const OutText&) = delete;
    ~OutText() { SysFreeString(p); }
    // The place for the next answer; a previous answer is freed first.
    BSTR* Receive() {
        SysFreeString(p);
        p = nullptr;
        return &p;
    }
    // The text as the object answered it, whole (null: the empty text).
    CBstr Text() const { return rechnova::core::TextArg(p); }
};

std::wstring Widen(const char* text) {
    std::wstring wide;
    for (const char* c = text ? text : ""; *c; ++c) wide.push_back(static_cast<unsigned char>(*c));
    return wide;
}

const wchar_t* W(const CBstr& text) { return text.IsNull() ? L"" : static_cast<const wchar_t*>(text); }
// A text as its replay-line field (rechnova::ReplayField): the copy's lines read back as the others.
std::wstring F(const CBstr& text) { return rechnova::ReplayField(W(text)); }

}  // namespace

// ==================================================================== address copy

LONG CGeneralInvoiceRequest::ReadAddress(const char* pszTag, IAddress* pIAddress, AddressRecord& target) {
    if (!pIAddress) return 1;
    const time_t copyStart = ::time(nullptr);
    const std::wstring tag = Widen(pszTag);
    const unsigned long pointer = ReplayPointer(pIAddress);
    // One replay line per address call, under the request's identity.
    auto log = [&](time_t start, const std::wstring& line) {
        if (m_pCommon && m_pCommon->logging) m_pCommon->LogMethodCall(line, start, taskID, this);
    };

    target.Clear();
    AddressType type = enAddressUndefined;
    HRESULT hr = pIAddress->get_Type(&type);
    if (FAILED(hr)) return hr;
    target.eAddressType = type;
    // An address object of this system (the core's, or the out-of-process server's with the core's
    // behind it) tells which of its calls it refused, so that a part those calls would have given
    // is named by them.
    rechnova::ComPtr<IAddressRefusals> refusals;
    if (SUCCEEDED(pIAddress->QueryInterface(IID_IAddressRefusals, refusals.put_void())) && refusals) {
        BSTR name = nullptr, postal = nullptr;
        if (SUCCEEDED(refusals->GetRefusedCalls(&name, &postal))) {
            target.bstrRefusedName = CBstr(name, false);
            target.bstrRefusedPostal = CBstr(postal, false);
        } else {
            SysFreeString(name);
            SysFreeString(postal);
        }
    }

    if (type == enAddressPerson) {
        log(copyStart, ReplayLine(L"%d\t%ls\tInitialize\t%lx", 0, tag.c_str(), pointer));
        OutText family, given, salutation, title, subaddressing;
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = pIAddress->GetPerson(family.Receive(), given.Receive(), salutation.Receive(), title.Receive(),
                                  subaddressing.Receive(), &ok);
        target.bstrFamilyname = target.bstrPersonFamilyname = family.Text();
        // A person without given name has a single blank there.
        CBstr givenName = given.Text();
        if (givenName.IsEmpty()) givenName = L" ";
        target.bstrGivenname = target.bstrPersonGivenname = givenName;
        target.bstrSalutation = salutation.Text();
        target.bstrTitle = title.Text();
        target.bstrSubaddressing = subaddressing.Text();
        log(copyStart, ReplayLine(L"%d\t%ls\tSetPerson\t%ls\t%ls\t%ls\t%ls\t%ls\t%lx", hr, tag.c_str(),
                                  F(target.bstrFamilyname).c_str(), F(target.bstrGivenname).c_str(), F(target.bstrSalutation).c_str(),
                                  F(target.bstrTitle).c_str(), F(target.bstrSubaddressing).c_str(), pointer));
        if (FAILED(hr)) return hr;
    } else if (type == enAddressCompany) {
        log(copyStart, ReplayLine(L"%d\t%ls\tInitialize\t%lx", 0, tag.c_str(), pointer));
        OutText company, department, subaddressing;
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = pIAddress->GetCompany(company.Receive(), department.Receive(), subaddressing.Receive(), &ok);
        // The company's name and department are also the record's two name lines.
        target.bstrFamilyname = target.bstrCompanyName = company.Text();
        target.bstrGivenname = target.bstrDepartment = department.Text();
        target.bstrSubaddressing = subaddressing.Text();
        log(copyStart, ReplayLine(L"%d\t%ls\tSetCompany\t%ls\t%ls\t%ls\t%lx", hr, tag.c_str(),
                                  F(target.bstrCompanyName).c_str(), F(target.bstrDepartment).c_str(), F(target.bstrSubaddressing).c_str(),
                                  pointer));
        if (FAILED(hr)) return hr;
    } else {
        return 1;
    }

    {
        const time_t start = ::time(nullptr);
        OutText street, poBox, zip, city, stateCode, countryCode;
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = pIAddress->GetPostal(street.Receive(), poBox.Receive(), zip.Receive(), city.Receive(),
                                  stateCode.Receive(), countryCode.Receive(), &ok);
        target.bstrStreet = street.Text();
        target.bstrPoBox = poBox.Text();
        target.bstrZip = zip.Text();
        target.bstrCity = city.Text();
        target.bstrStateCode = stateCode.Text();
        target.bstrCountryCode = CBstr(rechnova::CountryCodeForm(countryCode.Text().str()));
        if (!target.bstrStreet.IsEmpty() || !target.bstrPoBox.IsEmpty() || !target.bstrZip.IsEmpty() ||
            !target.bstrCity.IsEmpty())
            log(start, ReplayLine(L"%d\t%ls\tSetPostal\t%ls\t%ls\t%ls\t%ls\t%ls\t%ls\t%lx", hr, tag.c_str(),
                                  F(target.bstrStreet).c_str(), F(target.bstrPoBox).c_str(), F(target.bstrZip).c_str(), F(target.bstrCity).c_str(),
                                  F(target.bstrStateCode).c_str(), F(target.bstrCountryCode).c_str(), pointer));
        if (FAILED(hr)) return hr;
    }

    {
        // Every entry the object answers is kept, also one of empty texts;
        // only entries with some text are logged.
        const time_t start = ::time(nullptr);
        OutText number, localCode, internationalCode, ext;
        VARIANT_BOOL more = VARIANT_FALSE;
        hr = pIAddress->GetFirstPhone(number.Receive(), localCode.Receive(), internationalCode.Receive(),
                                      ext.Receive(), &more);
        while (SUCCEEDED(hr) && more != VARIANT_FALSE) {
            PhoneRecord phone;
            phone.bstrNumber = number.Text();
            phone.bstrLocalCode = localCode.Text();
            phone.bstrInternationalCode = internationalCode.Text();
            phone.bstrExt = ext.Text();
            target.phones.push_back(phone);
            if (!phone.bstrNumber.IsEmpty() || !phone.bstrLocalCode.IsEmpty() ||
                !phone.bstrInternationalCode.IsEmpty() || !phone.bstrExt.IsEmpty())
                log(start, ReplayLine(L"%d\t%ls\tAddPhone\t%ls\t%ls\t%ls\t%ls\t%lx", 0, tag.c_str(),
                                      F(phone.bstrNumber).c_str(), F(phone.bstrLocalCode).c_str(), F(phone.bstrInternationalCode).c_str(),
                                      F(phone.bstrExt).c_str(), pointer));
            more = VARIANT_FALSE;
            hr = pIAddress->GetNextPhone(number.Receive(), localCode.Receive(), internationalCode.Receive(),
                                         ext.Receive(), &more);
        }
        if (FAILED(hr)) return hr;
    }

    {
        const time_t start = ::time(nullptr);
        OutText number, localCode, internationalCode, ext;
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = pIAddress->GetFax(number.Receive(), localCode.Receive(), internationalCode.Receive(), ext.Receive(),
                               &ok);
        target.fax.bstrNumber = number.Text();
        target.fax.bstrLocalCode = localCode.Text();
        target.fax.bstrInternationalCode = internationalCode.Text();
        target.fax.bstrExt = ext.Text();
        const PhoneRecord& fax = target.fax;
        if (!fax.bstrNumber.IsEmpty() || !fax.bstrLocalCode.IsEmpty() || !fax.bstrInternationalCode.IsEmpty() ||
            !fax.bstrExt.IsEmpty())
            log(start, ReplayLine(L"%d\t%ls\tSetFax\t%ls\t%ls\t%ls\t%ls\t%lx", hr, tag.c_str(), F(fax.bstrNumber).c_str(),
                                  F(fax.bstrLocalCode).c_str(), F(fax.bstrInternationalCode).c_str(), F(fax.bstrExt).c_str(), pointer));
        if (FAILED(hr)) return hr;
    }

    const time_t start = ::time(nullptr);
    OutText email, url;
    VARIANT_BOOL ok = VARIANT_FALSE;
    hr = pIAddress->GetOnline(email.Receive(), url.Receive(), &ok);
    target.bstrEMail = email.Text();
    target.bstrUrl = url.Text();
    if (!target.bstrEMail.IsEmpty() || !target.bstrUrl.IsEmpty())
        log(start, ReplayLine(L"%d\t%ls\tSetOnline\t%ls\t%ls\t%lx", hr, tag.c_str(), F(target.bstrEMail).c_str(),
                              F(target.bstrUrl).c_str(), pointer));
    return FAILED(hr) ? hr : 0;
}

LONG CGeneralInvoiceRequest::CopyAddress(const char* pszTag, IAddress* pIAddress, AddressRecord& target,
                                         bool bOptional, const wchar_t* pszLabel, bool bOneLine) {
    const wchar_t* label = pszLabel ? pszLabel : L"";
    if (!pIAddress) {
        target.Clear();
        return bOptional ? 0 : Raise(*this, ErrorId::AddressIncomplete, label);
    }
    LONG r = ReadAddress(pszTag, pIAddress, target);
    if (r == 1) {  // neither person nor company
        ClearKeepingRefusedCalls(target);
        r = 0;
    }
    if (r != 0) return r;  // a failed call on the address object; the record keeps what was read
    if (bOneLine) MakeAddressOneLine(target);
    if (IsAddressComplete(target, bOptional)) return 0;
    // The party and the part it lacks: "Debitor (bstrZip)".
    return Raise(*this, ErrorId::AddressIncomplete, (std::wstring(label) + L" (" + MissingAddressPart(target) + L")").c_str());
}

// ==================================================================== GLNs

CBstr CGeneralInvoiceRequest::StoreGln(const CBstr& given, const wchar_t* party, CBstr& replaced) {
    CBstr gln = ::GlnOrPlaceholder(given);
    replaced = L"";
    if (given.IsEmpty() || !(gln == kPlaceholderGLN) || given == kPlaceholderGLN) return gln;
    // A text the caller meant as a GLN does not vanish unnoticed.
    replaced = given;
    if (m_pCommon)
        m_pCommon->Trace(std::wstring(L"gln of ") + party + L" is not a GLN (13 digits from 20-23 or 76): [" +
                         given.str() + L"], stored as " + kPlaceholderGLN);
    return gln;
}

// ==================================================================== the nine parties

HRESULT CGeneralInvoiceRequest::SetBiller(BSTR bstrEAN, BSTR bstrZSR, BSTR bstrNIF, BSTR bstrSpecialty,
                                          IAddress* pIAddress, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetBiller", RECHNOVA_FRAME_SITE, biller, [&]() -> LONG {
            if (!pIAddress) {
                biller.Clear();
                return 0;
            }
            const CBstr label = Label(*this, kLabelBiller);
            CBstr specialty;
            if (const LONG refused = TakeFreeText(*this, bstrSpecialty, &specialty, L"SetBiller(bstrSpecialty)",
                                                    kSpecialtyLength))
                return refused;
            CBstr zsr, nif;
            if (const LONG refused = TakeNumber(*this, bstrZSR, &zsr, L"SetBiller(bstrZSR)")) return refused;
            if (const LONG refused = TakeNumber(*this, bstrNIF, &nif, L"SetBiller(bstrNIF)")) return refused;
            CBstr ean;
            if (const LONG refused = TakeNumber(*this, bstrEAN, &ean, L"SetBiller(bstrEAN)")) return refused;
            biller.bstrSpecialty = specialty;
            const LONG status = CopyAddress("IAddress_Biller", pIAddress, biller.address, false, W(label));
            biller.bstrEAN = StoreGln(ean, L"biller", biller.bstrEANReplaced);
            biller.bstrZSR = ZsrOrEmpty(*this, zsr);
            biller.bstrNIF = NifOrEmpty(*this, nif);
            return status;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetBiller(
                status, Arg(bstrEAN), Arg(bstrZSR), Arg(bstrNIF), Arg(bstrSpecialty), pIAddress);
        });
}

HRESULT CGeneralInvoiceRequest::SetProvider(BSTR bstrEAN, BSTR bstrZSR, BSTR bstrNIF, BSTR bstrSpecialty,
                                            IAddress* pIAddress, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetProvider", RECHNOVA_FRAME_SITE, provider, [&]() -> LONG {
            if (!pIAddress) {
                provider.Clear();
                return 0;
            }
            const CBstr label = Label(*this, kLabelProvider);
            CBstr specialty;
            if (const LONG refused = TakeFreeText(*this, bstrSpecialty, &specialty, L"SetProvider(bstrSpecialty)",
                                                    kSpecialtyLength))
                return refused;
            CBstr zsr, nif;
            if (const LONG refused = TakeNumber(*this, bstrZSR, &zsr, L"SetProvider(bstrZSR)")) return refused;
            if (const LONG refused = TakeNumber(*this, bstrNIF, &nif, L"SetProvider(bstrNIF)")) return refused;
            CBstr ean;
            if (const LONG refused = TakeNumber(*this, bstrEAN, &ean, L"SetProvider(bstrEAN)")) return refused;
            provider.bstrSpecialty = specialty;
            LONG status = CopyAddress("IAddress_Provider", pIAddress, provider.address, false, W(label));
            provider.bstrEAN = StoreGln(ean, L"provider", provider.bstrEANReplaced);
            // The provider needs a valid ZSR number.
            std::wstring checked = zsr.str();
            const bool accepted = Checks(*this).CheckZSR(checked, checked);
            provider.bstrZSR = CBstr(checked);
            if (!accepted && status == 0) status = Raise(*this, ErrorId::ZsrFormat, W(label), W(zsr));
            provider.bstrNIF = NifOrEmpty(*this, nif);
            return status;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetProvider(
                status, Arg(bstrEAN), Arg(bstrZSR), Arg(bstrNIF), Arg(bstrSpecialty), pIAddress);
        });
}

HRESULT CGeneralInvoiceRequest::SetInsurance(BSTR bstrEAN, IAddress* pIAddress, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetInsurance", RECHNOVA_FRAME_SITE, insurance, [&]() -> LONG {
            // The client gives the party itself: Finalize copies it no more.
            insurance.bCompletedAsCopy = false;
            if (!pIAddress) {
                insurance.Clear();
                return 0;
            }
            const CBstr label = Label(*this, kLabelInsurance);
            CBstr ean;
            if (const LONG refused = TakeNumber(*this, bstrEAN, &ean, L"SetInsurance(bstrEAN)")) return refused;
            // With tiers payant the insurance is the payer and needs an address.
            const bool optional = tiers.eTiersMode != enTiersPayant;
            const LONG status = CopyAddress("IAddress_Insurance", pIAddress, insurance.address, optional, W(label));
            insurance.bstrEAN = StoreGln(ean, L"insurance", insurance.bstrEANReplaced);
            return status;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetInsurance(status, Arg(bstrEAN), pIAddress);
        });
}

HRESULT CGeneralInvoiceRequest::SetPatient(SexType eSexType, DATE dBirthdate, BSTR bstrSSN, IAddress* pIAddress,
                                           VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetPatient", RECHNOVA_FRAME_SITE, patient, [&]() -> LONG {
            if (!pIAddress) {
                patient.Clear();
                return 0;
            }
            const CBstr label = Label(*this, kLabelPatient);
            CBstr ssn;
            if (const LONG refused = TakeNumber(*this, bstrSSN, &ssn, L"SetPatient(bstrSSN)")) return refused;
            const LONG status = CopyAddress("IAddress_Patient", pIAddress, patient.address, false, W(label));
            patient.eSexType = eSexType;
            patient.dBirthdate = dBirthdate;
            StoreSSN(*this, patient, ssn, L"patient", kTracePatientSSN);
            return status;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetPatient(
                status, static_cast<int>(eSexType), dBirthdate, Arg(bstrSSN), pIAddress);
        });
}

HRESULT CGeneralInvoiceRequest::SetInsured(SexType eSexType, DATE dBirthdate, BSTR bstrSSN, IAddress* pIAddress,
                                           VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetInsured", RECHNOVA_FRAME_SITE, insured, [&]() -> LONG {
            if (!pIAddress) {
                insured.Clear();
                return 0;
            }
            const CBstr label = Label(*this, kLabelInsured);
            CBstr ssn;
            if (const LONG refused = TakeNumber(*this, bstrSSN, &ssn, L"SetInsured(bstrSSN)")) return refused;
            const LONG status = CopyAddress("IAddress_Insured", pIAddress, insured.address, false, W(label));
            insured.eSexType = eSexType;
            insured.dBirthdate = dBirthdate;
            StoreSSN(*this, insured, ssn, L"insured", kTraceInsuredSSN);
            return status;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetInsured(
                status, static_cast<int>(eSexType), dBirthdate, Arg(bstrSSN), pIAddress);
        });
}

HRESULT CGeneralInvoiceRequest::SetGuarantor(IAddress* pIAddress, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetGuarantor", RECHNOVA_FRAME_SITE, guarantor, [&]() -> LONG {
            // The client gives the party itself: Finalize copies it no more.
            guarantor.bCompletedAsCopy = false;
            if (!pIAddress) {
                guarantor.Clear();
                return 0;
            }
            const CBstr label = Label(*this, kLabelGuarantor);
            return CopyAddress("IAddress_Guarantor", pIAddress, guarantor.address, false, W(label));
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetGuarantor(status, pIAddress);
        });
}

HRESULT CGeneralInvoiceRequest::SetDebitor(BSTR bstrEAN, IAddress* pIAddress, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (!pIAddress) {
                debitor.Clear();
                return 0;
            }
            const CBstr label = Label(*this, kLabelDebitor);
            CBstr ean;
            if (const LONG refused = TakeNumber(*this, bstrEAN, &ean, L"SetDebitor(bstrEAN)")) {
                // The earlier payer (given or copied) is not the one asked for: it stays as it was,
                // and the payer is refused with the call's text until a SetDebitor succeeds.
                debitor.bRefused = true;
                debitor.bstrRefusal = m_pCommon ? m_pCommon->GetAbortInfo(this) : CBstr(L"SetDebitor(bstrEAN)");
                return refused;
            }
            const PartyRecord before = debitor;
            // The client gives the party itself: Finalize copies it no more.
            debitor.bCompletedAsCopy = false;
            debitor.bstrRefusal = L"";
            // An exception escaping the copy (the client's address object threw) is a refusal
            // like any other: recorded, and the half-copied payer is never kept.
            const LONG status = rechnova::core::Guarded(kFrameClass.sourceName, RECHNOVA_FRAME_SITE, [&]() -> LONG {
                const LONG copied =
                    CopyAddress("IAddress_Debitor", pIAddress, debitor.address, false, W(label), true);
                debitor.bstrEAN = StoreGln(ean, L"debitor", debitor.bstrEANReplaced);
                return copied;
            });
            debitor.bRefused = false;
            if (status == 0) return 0;
            // A refused address leaves one state, whether it lacked its name (read as no
            // address), its zip or city, or threw: the earlier payer (given or copied) stays as it was,
            // and the payer is refused with the call's text, never replaced by a copy, until a
            // SetDebitor succeeds.
            debitor = before;
            debitor.bRefused = true;
            const CBstr text = m_pCommon ? m_pCommon->GetAbortInfo(this) : CBstr(L"");
            debitor.bstrRefusal = CBstr(L"SetDebitor: " + (text.IsEmpty() ? UnrecordedFailureText() : text.str()));
            return status;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetDebitor(status, Arg(bstrEAN), pIAddress);
        });
}

HRESULT CGeneralInvoiceRequest::SetReferrer(BSTR bstrEAN, BSTR bstrZSR, BSTR bstrNIF, BSTR bstrSpecialty,
                                            IAddress* pIAddress, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetReferrer", RECHNOVA_FRAME_SITE, referrer, [&]() -> LONG {
            if (!pIAddress) {
                referrer.Clear();
                return 0;
            }
            const CBstr label = Label(*this, kLabelReferrer);
            CBstr specialty;
            if (const LONG refused = TakeFreeText(*this, bstrSpecialty, &specialty, L"SetReferrer(bstrSpecialty)",
                                                    kSpecialtyLength))
                return refused;
            CBstr zsr, nif;
            if (const LONG refused = TakeNumber(*this, bstrZSR, &zsr, L"SetReferrer(bstrZSR)")) return refused;
            if (const LONG refused = TakeNumber(*this, bstrNIF, &nif, L"SetReferrer(bstrNIF)")) return refused;
            CBstr ean;
            if (const LONG refused = TakeNumber(*this, bstrEAN, &ean, L"SetReferrer(bstrEAN)")) return refused;
            referrer.bstrSpecialty = specialty;
            const LONG status = CopyAddress("IAddress_Referrer", pIAddress, referrer.address, true, W(label));
            // A referrer without a usable GLN has none at all.
            referrer.bstrEAN = StoreGln(ean, L"referrer", referrer.bstrEANReplaced);
            if (referrer.bstrEAN == kPlaceholderGLN) referrer.bstrEAN = L"";
            referrer.bstrZSR = ZsrOrEmpty(*this, zsr);
            referrer.bstrNIF = NifOrEmpty(*this, nif);
            return status;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetReferrer(
                status, Arg(bstrEAN), Arg(bstrZSR), Arg(bstrNIF), Arg(bstrSpecialty), pIAddress);
        });
}

HRESULT CGeneralInvoiceRequest::SetEmployer(BSTR bstrEAN, BSTR bstrRegNumber, IAddress* pIAddress,
                                            VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetEmployer", RECHNOVA_FRAME_SITE, employer, [&]() -> LONG {
            if (!pIAddress) {
                employer.Clear();
                return 0;
            }
            const CBstr label = Label(*this, kLabelEmployer);
            CBstr regNumber;
            if (const LONG refused = TakeFreeText(*this, bstrRegNumber, &regNumber, L"SetEmployer(bstrRegNumber)"))
                return refused;
            CBstr ean;
            if (const LONG refused = TakeNumber(*this, bstrEAN, &ean, L"SetEmployer(bstrEAN)")) return refused;
            // The employer's GLN is written as given: one the file cannot carry is refused here.
            if (const LONG refused = rechnova::core::RefuseOutsideSchema(
                    ean.str(), {"employerAddressType", "ean_party"}, m_pCommon, this, L"SetEmployer(bstrEAN)"))
                return refused;
            const LONG status = CopyAddress("IAddress_Employer", pIAddress, employer.address, true, W(label));
            employer.bstrEAN = ean;
            employer.bstrRegNumber = regNumber;
            return status;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetEmployer(
                status, Arg(bstrEAN), Arg(bstrRegNumber), pIAddress);
        });
}
