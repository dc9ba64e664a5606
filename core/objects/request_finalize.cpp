// Finalize and the pipeline it shares with the manager's GetXML and Print:
// completion of the parties, the validators' checks of the whole invoice,
// the amounts (amounts.cpp), the final rules of the target version with the
// payment slip's coding data, the QR bill's creditor checks and cuts, and
// CutToLength.
//
// The pipeline runs any number of times on the same invoice. What it
// completes stays completed; the line amounts are computed while bAmountsDone
// is clear; balance, VAT lines and sums per tariff are rebuilt on every run.
// Its failures are recorded under the key of the calling COM object: the
// request for Finalize, the manager for GetXML and Print.
#include "model/amounts.h"
#include "objects/generalinvoicerequest.h"

#include <rechnova/qrbilltext.h>
#include <rechnova/invoicebase.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <string>

using rechnova::core::AmountText;
using rechnova::core::RoundFiveCents;
using rechnova::core::RunFrame;

namespace {

// Error-table ids.
using rechnova::ErrorId;

constexpr LONG kVersion450 = 450;

// Group codes of the validator families.
constexpr LONG kCheckerAssay = 1006;
constexpr LONG kCheckerOther = 1009;
constexpr LONG kTariffLab = 317;

// A slip amount below this is written as 0.
constexpr double kSlipAmountMinimum = 0.01;

// Lengths of the QR code's creditor fields, remarks and note.
constexpr LONG kQRNameLength = 35;
constexpr LONG kQRZipLength = 10;
constexpr LONG kQRRemarksLength = 140;
constexpr LONG kQRNoteLength = 70;
constexpr LONG kQRReferenceLength = 27;

// Records an error under the key and answers its status.
LONG Raise(CInvoiceBase* common, const void* key, ErrorId id, const wchar_t* insert = nullptr) {
    return CInvoiceBase::RaiseOrStatus(common, id, key, insert);
}

// The parties an invoice is routed to must not hold the placeholder in place
// of a GLN the caller gave: the file would go to 2099999999998. Error 101
// names the party and the text given; a party given without a GLN keeps the
// placeholder and passes.
LONG RefuseReplacedRoutingGln(const Invoice& invoice, CInvoiceBase* common, const void* key) {
    auto refuse = [&](LONG label, const CBstr& given) {
        const CBstr party = common ? common->GetErrorText(label) : CBstr(L"");
        return CInvoiceBase::RaiseOrStatus(common, ErrorId::EanFormat, key, party.str().c_str(), given.str().c_str());
    };
    if (invoice.tiers.eTiersMode == enTiersPayant && !invoice.insurance.bstrEANReplaced.IsEmpty() &&
        invoice.insurance.bstrEAN == kPlaceholderGLN)
        return refuse(kLabelInsurance, invoice.insurance.bstrEANReplaced);
    if (!invoice.transport.bstrToEANReplaced.IsEmpty() && invoice.transport.bstrToEAN == kPlaceholderGLN)
        return refuse(kLabelRecipient, invoice.transport.bstrToEANReplaced);
    return 0;
}

}  // namespace

// ================================================================ Finalize

HRESULT CGeneralInvoiceRequest::Finalize(double* pdRoundDifference, VARIANT_BOOL* pbStatus) {
    double roundDifference = 0.0;
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (!pdRoundDifference) return E_POINTER;
            *pdRoundDifference = 0.0;
            const LONG status = DoFinalize(0, this);
            // The five-cent rounding of the total itself; the amount due is
            // already rounded.
            if (status == 0) roundDifference = RoundFiveCents(balance.dAmount) - balance.dAmount;
            *pdRoundDifference = roundDifference;
            return status;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::Finalize(status, roundDifference);
        });
}

// ================================================================ the pipeline

LONG CGeneralInvoiceRequest::DoFinalize(LONG lTargetVersion, const void* key) {
    return rechnova::core::GuardedWork(kFrameClass.sourceName, RECHNOVA_FRAME_SITE, false, [&]() -> LONG {
        LONG status = CompleteParties();
        if (status != 0) return status;
        status = RefuseReplacedRoutingGln(*this, m_pCommon, key);
        if (status != 0) return status;
        // An invoice read from a file is never sent to the validators.
        if (!bLoadedFromXML) {
            status = CheckInvoiceWithValidators(key);
            if (status != 0) return status;
        }
        if (!bAmountsDone) {
            status = ComputeAmounts();
            if (status != 0) return status;
        }
        // The prepaid and reminder amounts take the storno mark of this run.
        SignPrepaidAndReminder();
        status = ComputeBalance(lTargetVersion, key);
        if (status != 0) return status;
        status = SumPerTariff();
        if (status != 0) return status;
        // The page's sum per tariff, as every other amount, within the invoice's maximum.
        for (const TariffCounter& counter : tariffCounterList)
            if (!rechnova::core::IsAmountWithinMaximum(counter.dAmountSum)) {
                const std::wstring name = L"amount [" + counter.bstrTariffType.str() + L"]";
                const std::wstring amount = rechnova::core::DoubleToText(counter.dAmountSum);
                return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::AmountNotFinite, key, name.c_str(),
                                                   amount.c_str());
            }
        return ApplyFinalRules(lTargetVersion, key);
    });
}

// ================================================================ parties

LONG CGeneralInvoiceRequest::CompleteParties() {
    // The SSN form of the manager's common object, or the default one.
    const CInvoiceChecks fallbackChecks;
    return Invoice::CompleteParties(m_pCommon ? static_cast<const CInvoiceChecks&>(*m_pCommon) : fallbackChecks);
}

// ================================================================ validators

LONG CGeneralInvoiceRequest::CheckInvoiceWithValidators(const void* key) {
    ValidatorInvoiceChecks checks;

    // Extended services that were not all handed to the ambulatory validator
    // (some stored unchecked, or the counts disagree) are not sent to it as a
    // whole: each is marked as not validated.
    if (lServiceExIgnoredCount != 0 || (lServiceExCount != 0 && lServiceExCount != serviceExList.GetSize())) {
        for (ServiceExRecord& service : serviceExList) service.eIgnoreValidate = enYes;
    } else {
        checks.bAmbulant = !serviceExList.IsEmpty();
    }

    for (const TariffCounter& counter : tariffCounterList) {
        if (counter.lServiceCount < 1) continue;
        if (counter.lTariffCode == kTariffLab && counter.lCheckerCode == kCheckerAssay) checks.bAssay = true;
        if (counter.lCheckerCode == kCheckerOther) checks.otherTariffs.push_back(counter.bstrTariffType);
    }
    return RunValidatorInvoiceChecks(checks, key);
}

// ================================================================ final rules

LONG CGeneralInvoiceRequest::ApplyFinalRules(LONG lTargetVersion, const void* key) {
    // A QR bill exists only from version 4.50 on. What a refused QR-bill setter left half stored
    // is no QR bill: the refusal of that call is the answer (WhyNotPayable), whatever the version.
    if (lTargetVersion > 0 && lTargetVersion < kVersion450 && esrQR.bPresent && !slipRefusal.bRefused)
        return Raise(m_pCommon, key, ErrorId::QrDowngrade);

    // A reminder level its setter refused stays stored and is refused for the file and the page.
    if (lTargetVersion > 0) {
        const LONG refused = RefuseReminderLevel(key);
        if (refused != 0) return refused;
    }

    // The 4.50 tiers payant balance has no prepaid amount, and the due counts every cent of one.
    if (lTargetVersion == kVersion450 && tiers.eTiersMode == enTiersPayant &&
        !rechnova::core::IsZeroToTheCent(tiers.dAmountPrepaid)) {
        const std::wstring prepaid = AmountText(std::fabs(tiers.dAmountPrepaid));
        return Raise(m_pCommon, key, ErrorId::PrepaidInTiersPayant, prepaid.c_str());
    }

    // A slip whose setter refused its last call is refused by GetXML and Print naming that
    // call; what the call left half stored is no slip to build coding data from.
    if (slipRefusal.bRefused && lTargetVersion > 0) return 0;

    // The slip never asks for a negative amount.
    double slipAmount = balance.dAmountDue;
    if (slipAmount < kSlipAmountMinimum) slipAmount = 0.0;

    CInvoiceChecks fallbackChecks;
    CInvoiceChecks& checks = m_pCommon ? static_cast<CInvoiceChecks&>(*m_pCommon) : fallbackChecks;

    if (esrRed.bPresent) {
        std::wstring line1;
        std::wstring line2;
        if (!checks.BuildESRRedCodingLine(esrRed.bPaymentToBank, esrRed.bstrPostAccount.str(), esrRed.bstrIBAN.str(),
                                          esrRed.bstrBankClearing.str(), esrRed.bstrBankAccount.str(),
                                          esrRed.bstrReferenceNumber.str(), line1, line2))
            return Raise(m_pCommon, key, ErrorId::CodingLineFailed);
        esrRed.bstrCodingLine1 = CBstr(line1);
        esrRed.bstrCodingLine2 = CBstr(line2);
        return 0;
    }
    if (esrQR.bPresent) return CheckQRCreditor(esrQR, key);

    // An ESR slip, or no slip at all (its type is then unset and the line empty).
    std::wstring line;
    std::wstring reference;
    if (!checks.BuildESRCodingLine(&esr.eEsrType, &slipAmount, esr.bstrReferenceNumber.str(),
                                   esr.bstrParticipantNumber.str(), std::wstring(), line, reference))
        return Raise(m_pCommon, key, ErrorId::CodingLineFailed);
    esr.bstrCodingLine = CBstr(line);
    esr.bstrReferenceNumber = CBstr(reference);
    return 0;
}

// ================================================================ QR bill

LONG CGeneralInvoiceRequest::CheckQRCreditor(EsrQRRecord& qr, const void* key) {
    auto creditorError = [&]() -> LONG {
        const CBstr label = m_pCommon ? m_pCommon->GetErrorText(kLabelCreditor) : CBstr(L"");
        return Raise(m_pCommon, key, ErrorId::QrCreditorData, label.IsNull() ? L"" : label.GetBSTR());
    };
    // A field longer than its limit is cut in place between words (FitQrField); `cut` says
    // whether it was, for the payment part's mark.
    auto fit = [](CBstr& field, LONG limit, bool* cut = nullptr) { field = FitQrField(field, limit, cut); };

    AddressRecord& creditor = qr.creditorAddress;
    // The QR-bill carries the name whole (70 characters); the file's fields get the cuts below.
    if (creditor.bstrWholeName.IsEmpty()) {
        if (creditor.eAddressType == enAddressCompany) {
            const std::wstring department = creditor.bstrDepartment.str();
            creditor.bstrWholeName =
                CBstr(creditor.bstrCompanyName.str() + (department.empty() ? L"" : L" " + department));
        } else {
            creditor.bstrWholeName = creditor.bstrPersonFamilyname;
        }
    }
    CBstr& name = creditor.eAddressType == enAddressCompany ? creditor.bstrCompanyName : creditor.bstrPersonFamilyname;
    if (name.IsEmpty()) return creditorError();
    bool nameCut = false;
    fit(name, kQRNameLength, &nameCut);
    if (nameCut) creditor.bNameCut = true;
    // The first name line is what the writers and forms print as the name:
    // it carries the same name and gets the same cut.
    fit(creditor.bstrFamilyname, kQRNameLength);

    if (creditor.bstrZip.IsEmpty()) return creditorError();
    fit(creditor.bstrZip, kQRZipLength);
    if (creditor.bstrCity.IsEmpty()) return creditorError();
    bool cityCut = false;
    creditor.bstrCity = QrCreditorCity(creditor.bstrCity, &cityCut);
    if (cityCut) creditor.bCityCut = true;
    // The QR-bill's country is a code of two letters: an alpha-3 code takes its alpha-2 form
    // ("AUT" is "AT"), never its first two letters ("AU", another country). A code of no
    // country stays as given; the print refuses it.
    if (creditor.bstrCountryCode.IsEmpty()) {
        creditor.bstrCountryCode = CBstr(L"CH");
    } else {
        const std::wstring alpha2 = rechnova::Alpha2CountryCode(creditor.bstrCountryCode.str());
        if (!alpha2.empty()) creditor.bstrCountryCode = CBstr(alpha2);
    }

    if (qr.eEsrType == enRedPayinSlipQR) {
        fit(qr.bstrRemarks, kQRRemarksLength, &qr.bRemarksCut);
    } else {
        const LONG length = qr.bstrReferenceNumber.GetLength();
        if (length < 1 || length > kQRReferenceLength) {
            const std::wstring reference = qr.bstrReferenceNumber.str();
            return Raise(m_pCommon, key, ErrorId::EsrReferenceFormat, reference.c_str());
        }
    }
    fit(qr.bstrCustomerNote, kQRNoteLength, &qr.bNoteCut);
    return 0;
}

