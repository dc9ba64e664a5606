// The extended service input object (coclass ServiceExInput, interface
// IServiceExInput).
//
// An ambulatory service needs more context than AddServiceEx's arguments
// carry: physician roles and GLNs, the patient's birth date and sex, the
// treatment's canton, law, kind and settlement, the physicians' qualitative
// dignities and sections, free tokens and the two external factors. A client
// collects these once in a service input object and hands it to every
// AddServiceEx call; the request copies its content into the ambulatory
// validator whenever it changed.
//
// Clients never create the object: the request's CreateServiceExInput hands
// out a new one (CServiceExInput::CreateInstance). It is a plain store; no
// method checks its input. Every successful changing method raises the
// modification counter by one; AddToken with the token "need2Synchronize"
// (any case) is the synchronisation query instead of a token: it answers
// S_OK (pbStatus true) and clears the counter when the object changed since
// the last query, S_FALSE (pbStatus false) when it did not, and stores
// nothing. A new object has gone through Initialize, so its first query
// answers "changed".
//
// Text intake (GLNs, tokens, dignities, sections, the in-arguments of the
// GetFirst methods): a null BSTR is the empty text, any other text passes
// through the single-byte code page and back, as in the address object.
//
// The request reads the object through IServiceExInput (the object handed to
// AddServiceEx may come from anywhere). Data() and ModifiedState() give the
// core's own code and tests read access to one of ours.
#pragma once

#include <rechnova/Rechnova450.h>
#include <rechnova/Rechnova450_decl.h>
#include <rechnova/Rechnova450_invoker.h>
#include <rechnova/Rechnova450_replay.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>
#include <rechnova/comobj.h>
#include <rechnova/comptr.h>

#include <cstdint>
#include <vector>

class CInvoiceBase;

// One entry of the token, dignity or section list: (token, value),
// (GLN, qualitative dignity code) or (GLN, section code).
struct ServiceExInputPair {
    CBstr first{L""};
    CBstr second{L""};
};

// What a service input holds; the initializers are the values after Initialize.
struct ServiceExInputData {
    // Physician (SetPhysician).
    MedicalRoleType eMedicalRole = enMedicalRoleSelfEmployed;
    BillingRoleType eBillingRole = enBillingRoleBoth;
    CBstr bstrProviderEAN{L""};
    CBstr bstrResponsibleEAN{L""};
    // Patient (SetPatient).
    DATE dBirthdate = 0.0;
    SexType eSex = enMale;
    // Treatment (SetTreatment); a law enORG is stored as enKVG.
    CantonType eCanton = enAG;
    LawType eLaw = enKVG;
    TreatmentType eTreatmentType = enAmbulatory;
    SettlementType eSettlement = enSettlementElectronic;
    CBstr bstrSectionEAN{L""};
    // External factors of the medical and the technical part.
    double dExternalFactorMT = 1.0;
    double dExternalFactorTT = 1.0;
    // In the order of addition; duplicates allowed, no limit.
    std::vector<ServiceExInputPair> tokenList;
    std::vector<ServiceExInputPair> dignityList;
    std::vector<ServiceExInputPair> sectionList;
};

class CServiceExInput : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
                        public rechnova::dispatch::IDispatchInvokeImpl<IServiceExInput>,
                        public rechnova::ISupportErrorInfoImpl<&IID_IServiceExInput> {
public:
    BEGIN_COM_MAP(CServiceExInput)
        COM_INTERFACE_ENTRY(IServiceExInput)
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // The token of the synchronisation query (compared without case).
    static constexpr const wchar_t* kSyncToken = L"need2Synchronize";
    // The one tariff type that has an extended service input.
    static constexpr const wchar_t* kTariffType = L"001";

    // Counter 0, instance id from the tick count; no common object yet.
    CServiceExInput();
    // Drops the object's abort information, then releases the owner.
    ~CServiceExInput();
    CServiceExInput(const CServiceExInput&) = delete;
    CServiceExInput& operator=(const CServiceExInput&) = delete;

    // A new service input for a client: the tariff type it was asked for is
    // stored, the common object set, the construction trace written and
    // Initialize run (counter 1). pInvoiceBase is the manager's common object
    // (may be null: no abort information, traces or replay lines then). pOwner,
    // when not null, is an object that keeps pInvoiceBase alive (the manager);
    // the service input holds a reference on it until it is destroyed. On
    // success *ppIServiceExInput holds the one reference the caller owns; on
    // failure it is null and the HRESULT tells why.
    static HRESULT CreateInstance(CInvoiceBase* pInvoiceBase, IUnknown* pOwner, const CBstr& tariffType,
                                  IServiceExInput** ppIServiceExInput);

    // Writes the "serviceExInput::finalConstruct ..." trace when the common
    // object is set (the framework's call at creation has none yet; the
    // creator calls it again once it has set it). Always S_OK.
    HRESULT FinalConstruct();
    // Writes the "serviceExInput::finalRelease ..." trace when the common object is set.
    void FinalRelease();

    CInvoiceBase* GetInvoiceBase() const { return m_pInvoiceBase; }
    const CBstr& TariffType() const { return m_bstrTariffType; }
    // The modification counter (cleared by the synchronisation query).
    LONG ModifiedState() const { return m_lModifiedState; }
    // The stored content.
    const ServiceExInputData& Data() const { return m_data; }

    // ------------------------------------------------------------ IServiceExInput
    // Every member of the interface, declared from the IDL.
    RECHNOVA_DECLARE_IServiceExInput

private:
    // Both GLNs empty, both roles 0.
    void ResetPhysician();
    // Canton enAG, law enKVG, treatment type enAmbulatory, settlement electronic, section GLN empty.
    void ResetTreatment();
    // Raises the modification counter by one.
    void Touch();
    // Entry index of a list into its buffer (two empty texts when there is
    // none) and out as new strings: S_OK when the entry exists, else S_FALSE.
    static HRESULT Fetch(const std::vector<ServiceExInputPair>& list, LONG index, ServiceExInputPair& buffer,
                         BSTR* pbstrFirst, BSTR* pbstrSecond);
    // The work of a GetFirst or GetNext call: E_POINTER for a null out, else
    // both outs cleared, `before` run, the position set to the first entry
    // (bFirst) or moved on by one, and the entry there fetched.
    template <class Before>
    static HRESULT Step(const std::vector<ServiceExInputPair>& list, LONG& position, ServiceExInputPair& buffer,
                        bool bFirst, BSTR* pbstrFirst, BSTR* pbstrSecond, Before&& before);

    CInvoiceBase* m_pInvoiceBase = nullptr;  // not owned
    rechnova::ComPtr<IUnknown> m_pOwner;            // counted reference keeping the common object alive
    CBstr m_bstrTariffType{L"001"};          // stored by the creator; read by no method
    LONG m_lTaskId = 0;                      // never changed
    LONG m_lInstanceId = 0;
    LONG m_lModifiedState = 0;
    ServiceExInputData m_data;

    // Iteration: the last fetched entry of each list and each list's position.
    // A position is -1 until its first GetFirst (or Init), so that a GetNext
    // before any of them reads the first entry.
    ServiceExInputPair m_tokenBuffer;
    ServiceExInputPair m_dignityBuffer;
    ServiceExInputPair m_sectionBuffer;
    LONG m_lTokenPosition = -1;
    LONG m_lDignityPosition = -1;
    LONG m_lSectionPosition = -1;
    // The in-arguments of the last GetFirstDignity and GetFirstSection; they select nothing.
    ServiceExInputPair m_dignityFilter;
    ServiceExInputPair m_sectionFilter;
};
