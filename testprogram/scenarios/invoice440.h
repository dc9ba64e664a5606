// The sample invoices of the 4.40 core: the base CInvoiceBase440 with its
// scenario record, request preparation and hospital code lists, and the
// samples physician (CInvoice440_01), hospital (CInvoice440_02) and
// laboratory (CInvoice440_03).
//
// A sample is built with the dialog and the manager of one kind (in process
// or out of process); every call goes to that manager's objects with the same
// values, except where a sample passes other values on the out-of-process path.
// Run fills the manager's request and returns 0, the non-zero result of the
// preparation, or the status of a caught exception.
#pragma once

#include "scenarios/oldercommon.h"

namespace rechnova::testprog {

class CInvoiceBase440 : public CScenario {
public:
    // The manager is the backend's manager object (IRechnova440 is asked of it); null is allowed.
    CInvoiceBase440(ScenarioHost& host, IUnknown* manager, bool inProcess);

    // The scenario record's defaults; a sample sets its own values over them.
    virtual LONG InitParties();
    // 0 when prepared (also when single calls were refused), E_FAIL without a
    // request, the document step's result, or the status of a caught exception.
    LONG PrepareRequest(LONG lGenerationAttributes, const bool* pbStop);
    // The start of every sample's run: the sample's record (InitParties),
    // then the whole request preparation. 0 to go on.
    LONG StartRequest(LONG lGenerationAttributes);

    // Names of the hospital's grouper and statistics records in the dialog's language.
    std::wstring GetGrouperRecordName(LONG lType, LONG lNumber);
    std::wstring GetBfSRecordName(LONG lType, LONG lNumber);

protected:
    // The start of the physician and laboratory samples: SetProcessing with
    // the trust center's token, the credit reference, SetTiers with the
    // samples' VAT number; a new address object of the request.
    ComPtr<IAddress440> StartPractice(const wchar_t* trustCenter);
    // The laboratory block, ten days before the treatment's end: the
    // parameter providerType=none (its status not looked at; a caught
    // exception recorded under the source name), the analyses 1020.00 and
    // 3094.00 of tariff 317 (before the switch date 8006.00 and 9116.01 of
    // 316), the first with the service attributes `firstAttributes`;
    // `orderTax` adds the order tax 4700.00.
    void AddLabBlock(const char* sourceName, LONG firstAttributes, bool orderTax);

    ScenarioHost* pDialog;
    CoreCaller call;
    bool bInProcess;
    ComPtr<IRechnova440> m_spManager;          // declared before the request: released after it
    ComPtr<IGeneralInvoiceRequest440> m_spRequest;

    // The scenario record.
    LONG eMedicalRole = 0, eBillingRole = 0, eTreatmentCanton = 0, eSexType = 0, eLawType = 0;
    LONG eTreatmentType = 0, eTreatmentReason = 0, eLanguage = 1, eSettlement = 0, eModus = 0;
    LONG eIsStorno = 0, eIsCopy = 0, eRoleType = 0, ePlaceType = 0, eEsrType = 0, eTiersMode = 0;
    std::wstring bstrRoleTitle, bstrFromEAN, bstrViaEAN, bstrToEAN;
    DATE dTreatmentBegin = 0, dTreatmentEnd = 0, dBirthdate = 0;
    std::wstring bstrSectionEAN, bstrProviderEAN, bstrResponsibleEAN;
};

class CInvoice440_01 : public CInvoiceBase440 {
public:
    using CInvoiceBase440::CInvoiceBase440;
    LONG Run(LONG lGenerationAttributes) override;

private:
    LONG InitParties() override;
    void AddServices();
    void AddTarmedServices(LONG lSwitch);
    void AddLabServices(LONG lSwitch);
    void AddDrugServices(LONG lSwitch);
    void AddPhysioServices(LONG lSwitch);
};

class CInvoice440_02 : public CInvoiceBase440 {
public:
    using CInvoiceBase440::CInvoiceBase440;
    LONG Run(LONG lGenerationAttributes) override;

private:
    LONG InitParties() override;
    void AddServices();
    void AddDrgServices(LONG lSwitch);
};

class CInvoice440_03 : public CInvoiceBase440 {
public:
    using CInvoiceBase440::CInvoiceBase440;
    LONG Run(LONG lGenerationAttributes) override;

private:
    LONG InitParties() override;
    void AddServices();
    void AddLabServices(LONG lSwitch);
};

}  // namespace rechnova::testprog
