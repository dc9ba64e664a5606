// The sample invoices of the 4.10 core, tests 01 to 06 (dentist, laboratory,
// physiotherapy, orthopaedic shoe technician, storno, negative amount due).
// They share one call sequence (CInvoice410Sample, test 01's) and differ in
// the values and service blocks that each class gives it.
//
// Run returns 0, E_FAIL when no request can be obtained, or the status of an
// exception caught before the validator gate, so that the runner can tell a
// failed run from a good one.
#pragma once

#include "scenarios/oldercommon.h"

namespace rechnova::testprog {

class CInvoice410Sample : public CScenario {
public:
    // Runs with the 4.10 manager; the run value is not used.
    LONG Run(LONG runValue) override;

    enum class Block {
        Ambulant, AmbulantWithoutFactors, Ambulant04, Ambulant05, Lab, Lab01, Lab02, Drug, Migel, Migel03,
        Physio01, Physio03, Unclassified, Unclassified01, Dental01, ExpressFee02, Svot04, Cantonal, None
    };
    struct GateStep {
        Block block;
        LONG lSwitch;
    };
    struct Variant {
        int test;                    // 1 to 6
        const char* sourceName;      // "Invoice410_01"
        LONG medicalRole, billingRole, canton, law, role, place;
        const wchar_t* roleTitle;
        LONG slipKind, requestFlag;
        LONG printFlag;              // -1: the set-up leaves the dialog's print flag
        GateStep gate[7];            // ambulant, region, assay, pharma, device, therapy, oral (None: not asked)
        GateStep tail[2];            // called whatever is installed (None: no step)
    };

protected:
    CInvoice410Sample(ScenarioHost& host, IUnknown* manager, const Variant& variant);

private:
    void InitParties();
    void AddServices();
    void RunBlock(const GateStep& step);
    void AddAmbulantServices(LONG lSwitch, bool withFactors);
    void AddConsultation(const ComPtr<IServiceExInput430>& input, const DATE& date, double unitFactorMT,
                         double unitFactorTT, const LONG& quantity, const LONG& session);
    void AddAmbulantServices04(LONG lSwitch);
    void AddAmbulantServices05(LONG lSwitch);
    void AddLabServices(LONG lSwitch);
    void AddLabServices01(LONG lSwitch);
    void AddLabServices02(LONG lSwitch);
    void AddDrugServices(LONG lSwitch);
    void AddMigelServices(LONG lSwitch);
    void AddMigelServices03(LONG lSwitch);
    void AddPhysioServices01(LONG lSwitch);
    void AddPhysioServices03(LONG lSwitch);
    void AddUnclassifiedServices(LONG lSwitch);
    void AddUnclassifiedServices01(LONG lSwitch);
    void AddDentalServices01(LONG lSwitch);
    void AddExpressFee02(LONG lSwitch);
    void AddSvotServices04(LONG lSwitch);
    // Shows the request's abort text when the status of a service call is not VARIANT_TRUE.
    template <class... P, class... Args>
    void Service(HRESULT (IGeneralInvoiceRequest410::*method)(P...), Args&&... args);
    LONG NextRecord() { return m_lRecordCounter++; }

    ScenarioHost* m_pDialog;
    CoreCaller call;
    const Variant& m_variant;
    ComPtr<IRechnova410> m_spManager;  // declared before the request: released after it
    ComPtr<IGeneralInvoiceRequest410> m_spRequest;

    LONG m_eMedicalRole = 0, m_eBillingRole = 0, m_eCanton = 0, m_eSex = 0, m_eLaw = 0, m_eTreatment = 0;
    LONG m_eLanguage = 1, m_eSettlement = 0, m_eRole = 0, m_ePlace = 0, m_eSlipKind = 0, m_eRequestFlag = 0;
    std::wstring m_bstrRoleTitle, m_bstrSenderGLN, m_bstrIntermediateGLN, m_bstrRecipientGLN;
    DATE m_dBirthdate = 0;
    LONG m_lRecordCounter = 0;
    std::wstring m_bstrSectionGLN, m_bstrProviderGLN, m_bstrResponsibleGLN, m_bstrFourthGLN;
};

#define RECHNOVA_OLDER_SAMPLE_410(cls)                                      \
    class cls : public CInvoice410Sample {                                 \
    public:                                                                \
        cls(ScenarioHost& host, IUnknown* manager, bool inProcess = true); \
    };
RECHNOVA_OLDER_SAMPLE_410(CInvoice410_01)
RECHNOVA_OLDER_SAMPLE_410(CInvoice410_02)
RECHNOVA_OLDER_SAMPLE_410(CInvoice410_03)
RECHNOVA_OLDER_SAMPLE_410(CInvoice410_04)
RECHNOVA_OLDER_SAMPLE_410(CInvoice410_05)
RECHNOVA_OLDER_SAMPLE_410(CInvoice410_06)
#undef RECHNOVA_OLDER_SAMPLE_410

}  // namespace rechnova::testprog
