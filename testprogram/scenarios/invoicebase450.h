// CInvoiceBase450: the base of the seven 4.50 sample invoices. It holds the
// scenario record (identifiers, dates, type-library enumerations), the host,
// and counted references to the manager and request of either the core (in
// process) or the out-of-process server, and offers what every sample shares:
// the record's defaults (InitParties), the common request content
// (PrepareRequest), the hospital statistics code texts and the VAT rate by date.
//
// Each sample's Run: its own InitParties (base first), PrepareRequest(attrs,
// false, true), its own calls, then its service-block step. Both roads make
// the same calls through the same declarations (the server's interfaces have
// the core's layout); where a sample sends other values out of process it
// tests m_bInProcess.
#pragma once

#include "scenarios/scenario.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/com.h>
#include <rechnova/comptr.h>

#include <functional>
#include <string>

namespace rechnova::testprog {

// The texts of the hospital's grouper records (types 1 to 3) and statistics
// (BfS) records (types 1 to 4) in a language (2 French, 3 Italian, else
// German); a code a list does not name gives the list's fallback text, an
// unknown type "unbekannt" (grouper) or "Unbekannt" (BfS). The 4.50 and 4.40
// hospital samples share them.
std::wstring GrouperRecordText(LONG recordType, LONG code, int32_t language);
std::wstring BfSRecordText(LONG recordType, LONG code, int32_t language);

// The insurer of the samples of every version under a law (0 to 5): company
// and department; null for any other law.
const wchar_t* const* SampleInsurer(LONG law);

class CInvoiceBase450 : public CScenario {
public:
    ~CInvoiceBase450() override;

    // The VAT rate as a fraction of a service dated `date`: kind 0 none, kind 1
    // reduced, any other kind standard (changes on 2011-01-01, 2018-01-01,
    // 2024-01-01; the date counts from 0.01 day before midnight).
    static double GetVatRate(DATE date, LONG kind);

    // The hospital statistics texts in the host's language (read at each call).
    std::wstring GetGrouperRecordText(LONG recordType, LONG code) const;
    std::wstring GetBfSRecordText(LONG recordType, LONG code) const;
    std::wstring GetGrouperAdmissionTypeText(LONG code) const;
    std::wstring GetGrouperDischargeTypeText(LONG code) const;
    std::wstring GetGrouperProviderTypeText(LONG code) const;
    std::wstring GetBfSResidenceBeforeAdmissionText(LONG code) const;
    std::wstring GetBfSAdmissionTypeText(LONG code) const;
    std::wstring GetBfSDecisionForDischargeText(LONG code) const;
    std::wstring GetBfSResidenceAfterDischargeText(LONG code) const;

protected:
    // The manager pointer is the road's manager interface (scenario.h); the
    // object keeps its own reference.
    CInvoiceBase450(ScenarioHost& host, IUnknown* manager, bool inProcess);

    // The record's defaults; always 0. Each sample sets its own values after these.
    virtual LONG InitParties();
    // The values the samples 03 to 07 share: transport GLNs, production
    // mode, canton BS, employed provider billing TT, QR bill; with `hospital`
    // also a stationary KVG case of a hospital under tiers payant.
    void SetSampleDefaults(bool hospital);
    // InitParties, then PrepareRequest(attributes, false, true): the first
    // non-zero result, or 0.
    LONG InitAndPrepare(LONG lGenerationAttributes);
    // SetInvoice with the sample's number and date, SetTiers with the
    // samples' VAT number.
    void SetSampleInvoice(const wchar_t* invoiceId, DATE invoiceDate);
    // Initialize, SetPerson and SetPostal on the address.
    void FillPerson(IAddress* address, const wchar_t* family, const wchar_t* given, const wchar_t* salutation,
                    const wchar_t* title, const wchar_t* street, const wchar_t* zip, const wchar_t* city,
                    const wchar_t* state = L"");
    // Obtains and initialises the request and fills what every sample shares.
    // 0; E_FAIL when no request can be obtained; after an exception the last
    // exception code when negative, else E_FAIL.
    LONG PrepareRequest(LONG lGenerationAttributes, const bool& bInitializeOnly, const bool& bWithInsurance);

    // The objects of the road in use.
    IRechnova* Manager() const { return m_bInProcess ? m_pManager.get() : m_pOopManager.get(); }
    IGeneralInvoiceRequest* Request() const { return m_bInProcess ? m_pRequest.get() : m_pOopRequest.get(); }
    // A new address object of the request (com_error on failure).
    ComPtr<IAddress> CreateAddress();

    // Runs a guarded scenario step: an exception is recorded under the
    // source name with the message box (quiet false) and answers the last
    // exception code when negative, else E_FAIL.
    template <class Body>
    LONG Guarded(const char* sourceName, int line, Body&& body);
    // The frame of a sample's Run, guarded as above: InitAndPrepare, then,
    // when it answered 0, `body` with the request; the first non-zero result.
    template <class Body>
    LONG RunSample(const char* sourceName, int line, LONG lGenerationAttributes, Body&& body) {
        return Guarded(sourceName, line, [&]() -> LONG {
            LONG result = InitAndPrepare(lGenerationAttributes);
            return result != 0 ? result : body(Request());
        });
    }

    // The service-block step of the samples 03 to 07: asks the host for the
    // six validators whose blocks would then be called with -1 (and add
    // nothing), then calls the main block with 0. An exception ends the step:
    // it is recorded under the source name and line with the message box, and
    // the step returns normally.
    void AddServiceBlocks(const char* sourceName, int line, const std::function<void(LONG)>& mainBlock);

    // One AddService call's arguments, with the samples' usual values.
    struct ServiceArgs {
        const wchar_t* tariffType = L"";
        const wchar_t* code = L"";
        double quantity = 1.0;
        DATE dateBegin = 0;
        DATE dateEnd = 0;
        std::wstring providerEAN;
        std::wstring responsibleEAN;
        std::wstring text;
        double unit = 0;
        double unitFactor = 1.0;
        double externalFactor = 1.0;
        double vatRate = 0;
        std::wstring remark;
        const wchar_t* sectionCode = L"";
        LONG ignoreValidate = 0;
        LONG serviceAttributes = 0;
    };
    // ServiceArgs with the provider and responsible GLNs of the record.
    ServiceArgs Service(const wchar_t* tariffType, const wchar_t* code) const;
    // AddService on the request (status shown when false); the new service's id.
    LONG AddService(const ServiceArgs& s);

    // The hospital as provider: the company in Basel with phone and fax, then
    // SetProvider with the record's provider GLN.
    void SetHospitalProvider(IAddress* address, const wchar_t* company, const wchar_t* department);
    // The referring physician of the samples.
    void SetSampleReferrer(IAddress* address);
    // Three grouper records (admission 0, discharge 0, provider type
    // `providerType`) and four BfS records (before admission 1, admission type
    // `admissionType`, decision 1, after discharge 1), each named by its code list.
    void AddStatisticsRecords(LONG providerType, LONG admissionType);
    // The patient Petra Muster, Musterstrasse 5, 7304 Maienfeld, with the
    // record's sex and birth date (SetPatient).
    void SetPatientPetra(IAddress* address);
    // The texts of the diagnosis M00.10 (de, fr, it).
    static constexpr const wchar_t* kArthritis[3] = {
        L"Arthritis und Polyarthritis durch Pneumokokken: Mehrere Lokalisationen",
        L"Arthrite et polyarthrite à pneumocoques: Siège multiples",
        L"Artrite e poliartrite pneumococcica: Localizzazione multiple"};
    // AddDiagnosis (ICD) with the text of the host's language (de, fr, it).
    void AddDiagnosisText(const wchar_t* code, const wchar_t* de, const wchar_t* fr, const wchar_t* it);
    // The text of the host's language.
    const wchar_t* ByLanguage(const wchar_t* de, const wchar_t* fr, const wchar_t* it) const;

    static DATE Now() { return ScenarioNow(); }
    static DATE MakeDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
        return ScenarioDate(year, month, day, hour, minute, second);
    }

    ScenarioHost& m_host;
    ScenarioCalls m_calls;

    bool m_bInProcess;
    ComPtr<IRechnova> m_pManager;
    ComPtr<IGeneralInvoiceRequest> m_pRequest;
    ComPtr<IRechnova> m_pOopManager;
    ComPtr<IGeneralInvoiceRequest> m_pOopRequest;
    LONG m_eMedicalRole = 0;
    LONG m_eBillingRole = 0;
    LONG m_eTreatmentCanton = 0;
    LONG m_eSexType = 0;
    LONG m_eLawType = 0;
    LONG m_eTreatmentType = 0;
    LONG m_eTreatmentReason = 0;
    LONG m_eDataLanguage = 1;
    LONG m_eSettlement = 0;
    LONG m_eModus = 0;
    LONG m_eIsStorno = 0;
    LONG m_eIsCopy = 0;
    LONG m_eRoleType = 0;
    LONG m_ePlaceType = 0;
    std::wstring m_bstrRoleTitle;
    LONG m_eEsrType = 0;
    LONG m_eTiersMode = 0;
    std::wstring m_bstrFromEAN;
    std::wstring m_bstrViaEAN;
    std::wstring m_bstrToEAN;
    DATE m_dDateBegin = 0;
    DATE m_dDateEnd = 0;
    DATE m_dBirthdate = 0;
    std::wstring m_bstrEanNumberSection;
    std::wstring m_bstrEanNumberProvider;
    std::wstring m_bstrEanNumberResponsible;
};

// Records the exception being handled (inside a catch block only) and
// answers the status of a caught exception.
LONG RecordScenarioException(const char* sourceName, int line, bool quiet) noexcept;

template <class Body>
LONG CInvoiceBase450::Guarded(const char* sourceName, int line, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return RecordScenarioException(sourceName, line, false);
    }
}

}  // namespace rechnova::testprog
