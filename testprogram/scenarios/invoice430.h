// The sample invoices of the 4.30 core: the base CInvoiceBase430 with its
// scenario members and request preparation, the samples physician, hospital,
// pharmacist and dentist (CInvoice430_01 to CInvoice430_04), and the tests
// 05 to 09 (physician storno, reminder, reminder storno, credit advice,
// laboratory), which share one sequence of calls (CInvoice430Sample) and
// differ in the values their classes give it.
#pragma once

#include "scenarios/oldercommon.h"

namespace rechnova::testprog {

// The physician (or the dentist) of the practice samples.
Party PractitionerOf(bool dentist);

class CInvoiceBase430 : public CScenario {
public:
    // The manager is the backend's manager object (IRechnova430 is asked of it); null is allowed.
    CInvoiceBase430(ScenarioHost& host, IUnknown* manager, bool inProcess);

    // The scenario record's defaults; a sample sets its own values over them.
    virtual LONG InitParties();
    // S_OK when prepared (also when single calls were refused), E_FAIL without
    // a request, the document step's result, or the status of a caught exception.
    HRESULT PrepareRequest(LONG mode, const bool& initOnly);
    // The start of every sample's run: the sample's record (InitParties),
    // then the whole request preparation. 0 to go on.
    LONG StartRequest(LONG mode);
    // The practice samples' tiers, provider (its address filled from
    // `provider`), treatment and the diagnoses A1 and B2.
    // A new service input with the record's physician, patient and
    // treatment, both external factors 1.
    ComPtr<IServiceExInput430> NewServiceInput();
    // The laboratory parameters providerType=praxis and
    // expandChapter4Services=on (their status not looked at). 0, or the
    // status of a caught exception, recorded under the source name.
    LONG AddLabParameters(DATE date, const char* sourceName);
    void SetPractice(LONG tiersMode, const wchar_t* tiersId, const Party& provider, const std::wstring& providerGln,
                     const wchar_t* specialty);

protected:
    bool m_bInProcess;
    ScenarioHost* m_pDialog;
    CoreCaller call;
    ComPtr<IRechnova430> m_spManager;  // declared before the request: released after it
    ComPtr<IGeneralInvoiceRequest430> m_spRequest;

    LONG m_eMedicalRole = 0, m_eBillingRole = 0, m_eCanton = 0, m_eSex = 0, m_eLaw = 0, m_eTreatmentType = 0;
    LONG m_eTreatmentReason = 0, m_eLanguage = 1, m_eSettlement = 0, m_eModus = 0, m_eIsStorno = 0, m_eIsCopy = 0;
    LONG m_eRole = 0, m_ePlace = 0, m_eEsrType = 0, m_eTiersMode = 0;
    std::wstring m_bstrRoleTitle, m_bstrSenderGLN, m_bstrIntermediateGLN, m_bstrRecipientGLN;
    DATE m_dDateBegin = 0, m_dDateEnd = 0, m_dBirthdate = 0;
    std::wstring m_bstrSectionGLN, m_bstrProviderGLN, m_bstrResponsibleGLN;
};

// ---------------------------------------------------------------- tests 01 to 04

class CInvoice430_01 : public CInvoiceBase430 {
public:
    using CInvoiceBase430::CInvoiceBase430;
    LONG Run(LONG lGenerationAttributes) override;

private:
    LONG InitParties() override;
    void AddServices();
    void AddTarmedServices(LONG lSwitch);
    void AddLabServices(LONG lSwitch);
    void AddDrugServices(LONG lSwitch);
    void AddPhysioServices(LONG lSwitch);
};

class CInvoice430_02 : public CInvoiceBase430 {
public:
    using CInvoiceBase430::CInvoiceBase430;
    LONG Run(LONG lGenerationAttributes) override;

private:
    LONG InitParties() override;
    void AddServices();
    void AddDrgServices(LONG lSwitch);
};

class CInvoice430_03 : public CInvoiceBase430 {
public:
    using CInvoiceBase430::CInvoiceBase430;
    LONG Run(LONG lGenerationAttributes) override;

private:
    LONG InitParties() override;
    void AddServices();
    void AddPharmacyServices(LONG lSwitch);
};

class CInvoice430_04 : public CInvoiceBase430 {
public:
    using CInvoiceBase430::CInvoiceBase430;
    LONG Run(LONG lGenerationAttributes) override;

private:
    LONG InitParties() override;
    void AddServices();
    void AddDrugServices(LONG lSwitch);
    void AddDentalServices(LONG lSwitch);
};

// ---------------------------------------------------------------- tests 05 to 09

// The call sequence of test 05 and the differences of tests 06 to 09.
class CInvoice430Sample : public CInvoiceBase430 {
public:
    LONG Run(LONG mode) override;

    enum class InvoiceStep { Invoice, Reminder, InvoiceAndReminder, None };
    enum class AmbulantBlock { Family, Credit, Positive };
    enum class LabBlock { WithParameters, Family, ThreeRecords };
    struct Variant {
        const char* sourceName;     // "Invoice430_05"
        bool storno;                // test 05's set-up (m_eIsStorno 1)
        LONG tiersMode, law, role, place;
        bool credit;                // the SetCredit step
        InvoiceStep invoiceStep;
        bool dentist;               // test 05's provider; else the physician of test 06
        LONG enable[7];             // ambulant, cantonal, laboratory, drug, devices, physiotherapy, other
        AmbulantBlock ambulant;
        LabBlock lab;
        double drugQuantity;
    };

protected:
    CInvoice430Sample(ScenarioHost& host, IUnknown* manager, bool inProcess, const Variant& variant)
        : CInvoiceBase430(host, manager, inProcess), m_variant(variant) {}

    LONG InitParties() override;
    void AddServices();
    void AddTarmedServices(LONG enable);
    void AddLabServices(LONG enable);
    void AddDrugServices(LONG enable);
    void AddMigelServices(LONG enable);
    void AddPhysioServices(LONG enable);
    void AddMiscServices(LONG enable);

private:
    const Variant& m_variant;
};

#define RECHNOVA_OLDER_SAMPLE_430(cls)                                                      \
    class cls : public CInvoice430Sample {                                                 \
    public:                                                                                \
        cls(ScenarioHost& host, IUnknown* manager, bool inProcess);                      \
    };
RECHNOVA_OLDER_SAMPLE_430(CInvoice430_05)
RECHNOVA_OLDER_SAMPLE_430(CInvoice430_06)
RECHNOVA_OLDER_SAMPLE_430(CInvoice430_07)
RECHNOVA_OLDER_SAMPLE_430(CInvoice430_08)
RECHNOVA_OLDER_SAMPLE_430(CInvoice430_09)
#undef RECHNOVA_OLDER_SAMPLE_430

}  // namespace rechnova::testprog
