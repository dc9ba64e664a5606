// CGeneralInvoiceResult: the result object (coclass GeneralInvoiceResult,
// interface IGeneralInvoiceResult), the read side of the one invoice that a
// manager holds. It owns no invoice data: every getter reads the request's
// data block at the moment of the call. The manager creates exactly one
// result in its final construction, links it to its common object, itself and
// its request, and keeps it for its whole life; LoadXML, GetXML and Print hand
// it out.
//
// Every COM method runs in the method frame (objects/methodframe.h). A getter
// answers 0 when it found and copied its part, 1 (no abort text) when the part
// was never set or a list is at its end, error id + 513 for a failure with an
// abort text, and a negative HRESULT for a system failure. Texts are handed
// out as new BSTRs (an empty field as the empty text), parties and slip
// addresses as new address objects that the caller owns (null for an
// undefined address).
//
// Once its manager is released the result has no invoice to read (the manager
// clears the three links): every getter then fails with RPC_E_DISCONNECTED
// and COM error information, and touches nothing.
//
// The getters of the header, balance, VAT lines, payment slips, parties, law
// and card are in generalinvoiceresult.cpp; the first/next pairs, the document
// getter and the drug and DRG extras in result_lists.cpp.
#pragma once

#include "model/invoice.h"
#include "model/invoicedata.h"
#include "objects/methodframe.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/Rechnova450_decl.h>
#include <rechnova/Rechnova450_invoker.h>
#include <rechnova/Rechnova450_replay.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>
#include <rechnova/comobj.h>
#include <rechnova/invoicebase.h>

#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>

class CRechnova;
class CGeneralInvoiceRequest;

class CGeneralInvoiceResult : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
                              public rechnova::dispatch::IDispatchInvokeImpl<IGeneralInvoiceResult>,
                              public rechnova::ISupportErrorInfoImpl<&IID_IGeneralInvoiceResult> {
public:
    BEGIN_COM_MAP(CGeneralInvoiceResult)
        COM_INTERFACE_ENTRY(IGeneralInvoiceResult)
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // The identity of the class in the method frame: source name
    // "GeneralInvoiceResult", interface IGeneralInvoiceResult, no ProgID.
    static const rechnova::core::FrameClass kFrameClass;
    // This object as the method frame sees it (key: this).
    rechnova::core::FrameObject Frame() { return {&kFrameClass, &m_pCommon, this, &taskID}; }

    // Clears every field and takes instanceID.
    CGeneralInvoiceResult();
    // Drops this object's abort information.
    ~CGeneralInvoiceResult();
    CGeneralInvoiceResult(const CGeneralInvoiceResult&) = delete;
    CGeneralInvoiceResult& operator=(const CGeneralInvoiceResult&) = delete;

    // Called by the framework at creation (no common object yet: no trace) and
    // by the manager once it has set the links: writes the
    // "generalInvoiceResult::finalConstruct ..." trace. Always S_OK.
    HRESULT FinalConstruct();
    // Writes the "generalInvoiceResult::finalRelease ..." trace.
    void FinalRelease();

    // ------------------------------------------------------------ IGeneralInvoiceResult
    // Every member of the interface, declared from the IDL.
    RECHNOVA_DECLARE_IGeneralInvoiceResult

    // ------------------------------------------------------------ state
    // Links the result to its manager, the manager's request and common object.
    void AttachToManager(CRechnova* manager, CGeneralInvoiceRequest* request, CInvoiceBase* common);
    // Forgets all three links (the manager is going while a client still holds
    // the result); the getters then refuse every call (RunGetter).
    void DetachFromManager();

    // Links set by AttachToManager; not owned.
    CInvoiceBase* m_pCommon = nullptr;             // the manager's common object
    CRechnova* m_pManager = nullptr;               // for temporary file names in the working folder
    CGeneralInvoiceRequest* m_pRequest = nullptr;  // whose data block every getter reads

    LONG taskID = 0;      // 0 at construction and never changed
    LONG instanceID = 0;  // labs(GetTickCount()) at construction

    LONG lCardCounter = 0;  // GetCard calls so far
    LONG lVatCursor = 0;    // VAT line last read by GetFirstVat / GetNextVat
    // Cursors of the first/next pairs.
    LONG lCaseDetailCursor = 0;
    LONG lGrouperCursor = 0;
    LONG lBfSCursor = 0;
    LONG lDiagnosisCursor = 0;
    LONG lInstructionCursor = 0;
    LONG lDocumentCursor = 0;
    LONG lServiceExCursor = 0;
    LONG lServiceCursor = 0;

private:
    // The answer of every getter once the manager is gone: "The object invoked
    // has disconnected from its clients".
    static constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108);

    // Runs a getter in the method frame: refuses the call when the manager is
    // gone, else runs work (answering the status) and writes the replay line.
    template <class Work, class Replay>
    HRESULT RunGetter(rechnova::core::FrameSite site, VARIANT_BOOL* pbStatus, Work&& work, Replay&& replay) {
        return rechnova::core::RunFrame(
            Frame(), site, pbStatus,
            [&]() -> LONG {
                if (!m_pCommon || !m_pManager || !m_pRequest) return RefuseDisconnected();
                return work();
            },
            replay);
    }
    // Records why the call is refused in the exception list and answers kDisconnected.
    static LONG RefuseDisconnected();

    // True when any of the out-parameters is null.
    template <class... P>
    static bool AnyNull(P*... outs) {
        return ((outs == nullptr) || ...);
    }
    // Sets the given string and object out-parameters (those not null) to null.
    template <class... P>
    static void ClearOut(P*... outs) {
        ((outs ? (void)(*outs = nullptr) : (void)0), ...);
    }
    // A new BSTR with the text (the empty text for a null one); throws
    // std::bad_alloc when it cannot be made.
    static void PutText(BSTR* out, const CBstr& text);

    // The same three over a tuple of out-parameters, for the pairs with long
    // lists: any null, the texts cleared, and the values (a tuple of the same
    // length) handed out in order, texts through PutText.
    template <class... P>
    static bool AnyNull(const std::tuple<P*...>& outs) {
        return std::apply([](P*... p) { return AnyNull(p...); }, outs);
    }
    template <class... P>
    static void ClearTexts(const std::tuple<P*...>& outs) {
        std::apply([](P*... p) { (ClearText(p), ...); }, outs);
    }
    template <class... P, class... V>
    static void HandOutValues(const std::tuple<P*...>& outs, const std::tuple<V&...>& values) {
        static_assert(sizeof...(P) == sizeof...(V));
        [&]<size_t... i>(std::index_sequence<i...>) {
            (HandOutValue(std::get<i>(outs), std::get<i>(values)), ...);
        }(std::index_sequence_for<P...>{});
    }
    static void ClearText(BSTR* out) {
        if (out) *out = nullptr;
    }
    template <class T>
    static void ClearText(T*) {}
    static void HandOutValue(BSTR* out, const CBstr& text) { PutText(out, text); }
    template <class T>
    static void HandOutValue(T* out, const T& value) {
        *out = value;
    }
    // The position after a list cursor. The cursors are not clamped to their
    // lists; only at the largest value, past every list, a cursor stays put.
    static LONG NextCursor(LONG lCursor) { return lCursor < INT32_MAX ? lCursor + 1 : lCursor; }

    // A new address object filled from the record, or null for an undefined
    // address; 0, or the HRESULT of a failed creation.
    HRESULT HandOutAddress(const AddressRecord& record, IAddress** ppIAddress);
    // Bank address first, the creditor address only when that succeeded.
    HRESULT HandOutSlipAddresses(const AddressRecord& bank, const AddressRecord& creditor,
                                 IAddress** ppIBankAddress, IAddress** ppICreditorAddress);

    // The records a party getter reads.
    using PartyMember = PartyRecord Invoice::*;
    using PatientMember = PatientRecord Invoice::*;
    // The shared bodies of the party getters: the party read and the method
    // named in the replay line. ProviderParty serves biller, provider and
    // referrer, EanParty insurance and debitor, PatientParty patient and insured.
    HRESULT ProviderParty(PartyMember party, const wchar_t* method, BSTR* pbstrEAN, BSTR* pbstrZSR, BSTR* pbstrNIF,
                          BSTR* pbstrSpecialty, IAddress** ppIAddress, VARIANT_BOOL* pbStatus);
    HRESULT EanParty(PartyMember party, const wchar_t* method, BSTR* pbstrEAN, IAddress** ppIAddress,
                     VARIANT_BOOL* pbStatus);
    HRESULT PatientParty(PatientMember person, const wchar_t* method, SexType* peSexType, DATE* pdBirthdate,
                         BSTR* pbstrSSN, IAddress** ppIAddress, VARIANT_BOOL* pbStatus);

    // A payment slip as its getter shows it: whether the getter finds its
    // slip, the slip's type, its texts in parameter order (three or four),
    // payment period and addresses.
    struct SlipView {
        bool bPresent = false;
        EsrType eEsrType = kUnset<EsrType>;
        const CBstr* texts[4] = {};
        LONG lPaymentPeriod = 0;
        const AddressRecord* bankAddress = nullptr;
        const AddressRecord* creditorAddress = nullptr;
    };
    // The slip each getter shows: the orange slip, the red slip, the QR slip
    // (types 5 and 6) and the red QR slip (type 7), which share one record.
    static SlipView EsrSlip(const CGeneralInvoiceRequest& request);
    static SlipView EsrRedSlip(const CGeneralInvoiceRequest& request);
    static SlipView EsrQRSlip(const CGeneralInvoiceRequest& request);
    static SlipView EsrRedQRSlip(const CGeneralInvoiceRequest& request);
    // The shared body of the slip getters. peEsrType is the type out of the
    // getters that have one (bTyped; they show eNoSlip without their slip).
    // Without its slip a getter sets empty texts and period 0 and answers 1.
    HRESULT SlipGetter(const wchar_t* method, SlipView (*read)(const CGeneralInvoiceRequest&), bool bTyped,
                       EsrType* peEsrType, EsrType eNoSlip, std::initializer_list<BSTR*> texts,
                       IAddress** ppIBankAddress, IAddress** ppICreditorAddress, LONG* plPaymentPeriod,
                       VARIANT_BOOL* pbStatus);

    // The shared body of the VAT pair (bFirst: GetFirstVat).
    HRESULT VatPair(bool bFirst, double* pdVat, double* pdVatRate, VARIANT_BOOL* pbStatus);

    // The service at the cursor of the service sequence (the DRG, laboratory,
    // drug, device, paramedical and other lists one after the other), or null.
    const ServiceRecord* FindService(LONG lCursor) const;
    // The document at the cursor into the four outs (decoding a document of a
    // loaded file into the working folder first); 0, 1 past the end, or the
    // status of error 248.
    LONG ReadDocument(LONG lCursor, YesNoType& eIsURL, CBstr& source, CBstr& title, CBstr& mimeType);

    // The shared body of the grouper and BfS pairs (bFirst: the first
    // method, named method in the replay line): scans the slots from the cursor.
    template <class RecordType, int N>
    HRESULT SlotPair(bool bFirst, const wchar_t* method, LONG CGeneralInvoiceResult::*cursor,
                     GrouperRecordSlot (Invoice::*slots)[N], RecordType* peRecordType, LONG* plNumber,
                     BSTR* pbstrName, VARIANT_BOOL* pbStatus);
    // The shared bodies of the other first/next pairs (bFirst: the first method).
    HRESULT CaseDetailPair(bool bFirst, BSTR* pbstrTariffType, BSTR* pbstrCode, DATE* pdDateBegin,
                           DATE* pdDateEnd, BSTR* pbstrACID, VARIANT_BOOL* pbStatus);
    HRESULT DiagnosisPair(bool bFirst, DiagnosisType* peDiagnosisType, BSTR* pbstrCode, BSTR* pbstrText,
                          VARIANT_BOOL* pbStatus);
    HRESULT InstructionPair(bool bFirst, BSTR* pbstrToken, BSTR* pbstrValue, VARIANT_BOOL* pbStatus);
    HRESULT DocumentPair(bool bFirst, YesNoType* peIsURL, BSTR* pbstrSource, BSTR* pbstrTitle,
                         BSTR* pbstrMimeType, VARIANT_BOOL* pbStatus);
    HRESULT ServiceExPair(bool bFirst, BSTR* pbstrTariffType, BSTR* pbstrCode, BSTR* pbstrReferenceCode,
                          double* pdQuantity, LONG* plSessionNumber, DATE* pdDateBegin, DATE* pdDateEnd,
                          SideType* peSide, BSTR* pbstrText, double* pdUnitMT, double* pdUnitFactorMT,
                          double* pdUnitInternalScalingFactorMT, double* pdAmountMT, double* pdUnitTT,
                          double* pdUnitFactorTT, double* pdUnitInternalScalingFactorTT, double* pdAmountTT,
                          double* pdAmount, double* pdVatRate, YesNoType* peIsObligatory, BSTR* pbstrRemark,
                          LONG* plGroupSize, BSTR* pbstrSectionCode, YesNoType* peIgnoreValidate,
                          LONG* plServiceAttributes, TreatmentType* peTreatmentType, double* pdExternalFactorMT,
                          double* pdExternalFactorTT, BSTR* pbstrProviderEAN, BSTR* pbstrResponsibleEAN,
                          BillingRoleType* peBillingRole, MedicalRoleType* peMedicalRole, LONG* plID,
                          VARIANT_BOOL* pbStatus);
    HRESULT ServicePair(bool bFirst, BSTR* pbstrTariffType, BSTR* pbstrCode, BSTR* pbstrReferenceCode,
                        double* pdQuantity, LONG* plSessionNumber, DATE* pdDateBegin, DATE* pdDateEnd,
                        BSTR* pbstrProviderEAN, BSTR* pbstrResponsibleEAN, BSTR* pbstrText, double* pdUnit,
                        double* pdUnitFactor, double* pdExternalFactor, double* pdAmount, double* pdVatRate,
                        YesNoType* peIsObligatory, BSTR* pbstrRemark, BSTR* pbstrSectionCode,
                        YesNoType* peIgnoreValidate, LONG* plServiceAttributes, LONG* plID,
                        VARIANT_BOOL* pbStatus);
};
