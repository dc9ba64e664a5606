// The invoice data block: the records and lists that the request object holds
// for one invoice, and the groups of its header, treatment and totals.
//
// Conventions of the whole block:
// - Text fields are CBstr and hold the empty text (never the null text) in
//   their cleared state. Writers store CBstr(L"") for a null argument.
// - Enumeration fields hold the type library's values; a field that no method
//   has set holds -1 (kUnset). Dates are DATE (0 = unset); amounts, factors and
//   rates are double; flags are bool.
// - Each struct's default member initializers are its cleared state, so a
//   group or record is cleared by assigning a default-constructed one
//   (Clear()). A Set method clears its whole group before it stores.
// - Lists are RecordList<T>: records held by value, appended by copy; an
//   append that cannot grow the storage fails and leaves the list unchanged.
#pragma once

#include "model/addressrecord.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// The value of an enumeration field that no method has set.
template <class E>
inline constexpr E kUnset = static_cast<E>(-1);

// ------------------------------------------------------------------ list

// A growable array of records held by value, addressed by 0-based index.
// Capacity starts at 0, becomes 1 on the first append and doubles whenever the
// array is full. An append or insert that cannot grow the storage (or copy the
// record) fails and leaves the list as it was. RemoveAll frees the storage.
template <class T, class Alloc = std::allocator<T>>
class RecordList {
public:
    using value_type = T;
    using iterator = typename std::vector<T, Alloc>::iterator;
    using const_iterator = typename std::vector<T, Alloc>::const_iterator;

    RecordList() = default;
    explicit RecordList(const Alloc& alloc) : m_items(alloc) {}

    LONG GetSize() const noexcept { return static_cast<LONG>(m_items.size()); }
    bool IsEmpty() const noexcept { return m_items.empty(); }
    size_t GetCapacity() const noexcept { return m_items.capacity(); }

    // The record at index; the index must lie inside the list.
    T& operator[](LONG index) { return m_items[static_cast<size_t>(index)]; }
    const T& operator[](LONG index) const { return m_items[static_cast<size_t>(index)]; }
    // The record at index, or null outside the list.
    T* At(LONG index) noexcept { return InRange(index) ? &m_items[static_cast<size_t>(index)] : nullptr; }
    const T* At(LONG index) const noexcept {
        return InRange(index) ? &m_items[static_cast<size_t>(index)] : nullptr;
    }
    bool InRange(LONG index) const noexcept { return index >= 0 && static_cast<size_t>(index) < m_items.size(); }

    // Appends a copy of the record; returns its index, or -1 when the list
    // cannot grow (the list is then unchanged).
    LONG Add(const T& record) noexcept { return InsertAt(GetSize(), record) ? GetSize() - 1 : -1; }
    // The same, moving the record in instead of copying it (it is left as
    // moved from only on success).
    LONG AddMoved(T&& record) noexcept { return Put(GetSize(), record) ? GetSize() - 1 : -1; }

    // Inserts a copy of the record before index (0..size); false when the
    // index is outside that range or the list cannot grow (list unchanged).
    bool InsertAt(LONG index, const T& record) noexcept {
        try {
            T copy(record);  // a throwing copy must not leave a half-shifted list
            return Put(index, copy);
        } catch (...) {
            return false;
        }
    }

    // Makes room for `count` records at the least, so that appending up to
    // that many moves nothing; false when the storage cannot grow (the list is
    // then unchanged and grows by doubling as before).
    bool Reserve(size_t count) noexcept {
        try {
            m_items.reserve(count);
            return true;
        } catch (...) {
            return false;
        }
    }

    // Removes the record at index; false outside the list.
    bool RemoveAt(LONG index) noexcept {
        if (!InRange(index)) return false;
        m_items.erase(m_items.begin() + index);
        return true;
    }

    // Removes every record and frees the storage.
    void RemoveAll() noexcept { std::vector<T, Alloc>(m_items.get_allocator()).swap(m_items); }

    iterator begin() noexcept { return m_items.begin(); }
    iterator end() noexcept { return m_items.end(); }
    const_iterator begin() const noexcept { return m_items.begin(); }
    const_iterator end() const noexcept { return m_items.end(); }

private:
    // Moves the record in before index; false (list and record unchanged) when
    // the index is outside 0..size or the list cannot grow.
    bool Put(LONG index, T& record) noexcept {
        if (index < 0 || static_cast<size_t>(index) > m_items.size()) return false;
        if (m_items.size() >= static_cast<size_t>(INT32_MAX)) return false;
        try {
            if (m_items.size() == m_items.capacity()) {
                // Grow on new storage so that a failure leaves this list untouched;
                // records whose move cannot fail are moved, the others copied.
                std::vector<T, Alloc> grown(m_items.get_allocator());
                grown.reserve(m_items.empty() ? 1 : m_items.capacity() * 2);
                const auto at = m_items.begin() + index;
                if constexpr (std::is_nothrow_move_constructible_v<T>) {
                    grown.insert(grown.end(), std::make_move_iterator(m_items.begin()), std::make_move_iterator(at));
                    grown.push_back(std::move(record));
                    grown.insert(grown.end(), std::make_move_iterator(at), std::make_move_iterator(m_items.end()));
                } else {
                    grown.insert(grown.end(), m_items.begin(), at);
                    grown.push_back(record);
                    grown.insert(grown.end(), at, m_items.end());
                }
                m_items.swap(grown);
            } else {
                m_items.insert(m_items.begin() + index, std::move(record));
            }
            return true;
        } catch (...) {
            return false;
        }
    }

    std::vector<T, Alloc> m_items;
};

// ------------------------------------------------------------------ records

// biller, provider, insurance, guarantor, debitor, referrer, employer.
struct PartyRecord {
    AddressRecord address;      // copied from the client's IAddress
    CBstr bstrEAN{L""};         // GLN
    CBstr bstrZSR{L""};         // ZSR number
    CBstr bstrNIF{L""};         // NIF number
    CBstr bstrUID{L""};         // UID number (filled by Finalize)
    CBstr bstrSpecialty{L""};
    CBstr bstrRegNumber{L""};   // register number (employer)
    // The text a setter was given for the GLN when it was not one and the
    // placeholder stands in bstrEAN instead; empty otherwise.
    CBstr bstrEANReplaced{L""};
    // Finalize filled this party as a copy of another (guarantor, debitor, insurance); it is
    // copied again from its source on every run until a setter gives the party itself.
    bool bCompletedAsCopy = false;
    // The party's setter refused the address it was given (the debitor's): Finalize copies
    // nothing in its place, whatever part of the address was missing, until a setter call
    // takes one.
    bool bRefused = false;
    // The abort text of the debitor's refused call (its GLN, or the address it was given): the
    // payer is refused with it, whatever address an earlier call or copy left.
    CBstr bstrRefusal{L""};

    void Clear() { *this = PartyRecord{}; }
};

// patient, insured.
struct PatientRecord {
    AddressRecord address;
    DATE dBirthdate = 0;
    SexType eSexType = kUnset<SexType>;
    CBstr bstrSSN{L""};

    void Clear() { *this = PatientRecord{}; }
};

// SetEsr.
struct EsrRecord {
    bool bPresent = false;
    EsrType eEsrType = kUnset<EsrType>;
    CBstr bstrParticipantNumber{L""};
    CBstr bstrReferenceNumber{L""};
    CBstr bstrBankAccount{L""};
    CBstr bstrCodingLine{L""};  // built by Finalize
    LONG lPaymentPeriod = 0;
    AddressRecord bankAddress;
    AddressRecord creditorAddress;

    void Clear() { *this = EsrRecord{}; }
};

// SetEsrRed.
struct EsrRedRecord {
    bool bPresent = false;
    bool bPaymentToBank = false;  // a bank address was given
    CBstr bstrPostAccount{L""};
    CBstr bstrIBAN{L""};
    CBstr bstrBankClearing{L""};  // from an IBAN given as IBAN#account
    CBstr bstrBankAccount{L""};
    CBstr bstrReferenceNumber{L""};
    CBstr bstrCodingLine1{L""};   // built by Finalize
    CBstr bstrCodingLine2{L""};
    CBstr bstrRemarks{L""};
    LONG lPaymentPeriod = 0;
    AddressRecord bankAddress;
    AddressRecord creditorAddress;

    void Clear() { *this = EsrRedRecord{}; }
};

// SetEsrQR and SetEsrRedQR (eEsrType 5, 6 or 7 tells them apart).
struct EsrQRRecord {
    bool bPresent = false;
    EsrType eEsrType = kUnset<EsrType>;
    CBstr bstrIBAN{L""};
    CBstr bstrReferenceNumber{L""};
    CBstr bstrCustomerNote{L""};
    CBstr bstrRemarks{L""};
    // Where a payment reason of a read file begins in the remarks (after the first): the
    // remarks join them without a separator, the printed slip starts a line there.
    std::vector<size_t> remarkBreaks;
    // Finalize cut the note or the remarks to their length between words; the payment part
    // marks it with "…".
    bool bNoteCut = false;
    bool bRemarksCut = false;
    LONG lPaymentPeriod = 0;
    AddressRecord bankAddress;
    AddressRecord creditorAddress;

    void Clear() { *this = EsrQRRecord{}; }
};

// The last call of a slip method (SetEsr, SetEsrRed, SetEsrQR, SetEsrRedQR) was refused, by
// whatever check: the slips set before are gone, and GetXML and Print refuse the invoice naming
// the method until a slip method succeeds.
struct SlipRefusalRecord {
    bool bRefused = false;
    bool bQrBill = false;         // SetEsrQR or SetEsrRedQR
    CBstr bstrSetter{L""};        // "SetEsrQR"
    CBstr bstrText{L""};          // the call's abort text

    void Clear() { *this = SlipRefusalRecord{}; }
};

// A setter of a part the file or the page needs whose last call was refused (SetTiers,
// SetBiller, SetTreatment, ...; by a check or an exception): the part it sets is left unset, half
// set or as an earlier call left it, so GetXML and every Print answer the refusal, its text and
// status as the call answered them, until the setter succeeds.
struct SetterRefusalRecord {
    CBstr bstrSetter{L""};  // "SetTiers"
    CBstr bstrText{L""};    // the call's abort text
    LONG lStatus = 0;       // the call's status
};

// SetCard: the patient's card and the card given with the "insured:" prefix.
struct CardRecord {
    bool bPresent = false;
    CBstr bstrCardID{L""};
    DATE dExpiryDate = 0;
    DATE dValidationDate = 0;
    CBstr bstrValidationID{L""};
    CBstr bstrValidationServer{L""};

    void Clear() { *this = CardRecord{}; }
};

// One grouper or BfS record (AddGrouperRecord, AddBfSRecord).
struct GrouperRecordSlot {
    bool bPresent = false;
    LONG lNumber = 0;
    CBstr bstrName{L""};

    void Clear() { *this = GrouperRecordSlot{}; }
};

// The balance computed by Finalize or read from a file.
struct BalanceRecord {
    double dAmount = 0;
    double dAmountObligatory = 0;
    double dAmountPrepaid = 0;
    double dAmountReminder = 0;
    double dAmountDue = 0;
    double dAmountVat = 0;

    void Clear() { *this = BalanceRecord{}; }
};

// One VAT line: the rate, the VAT amount and the amount at that rate.
struct VatRateEntry {
    double dVatRate = 0;
    double dVat = 0;
    double dAmount = 0;
};

// One module the invoice depends on (an opened validator or a read depends_on element).
struct DependsOnRecord {
    bool bPresent = false;  // set when the record is made
    CBstr bstrName{L""};
    CBstr bstrCopyright{L""};
    CBstr bstrDescription{L""};
    LONG lVersion = 0;
    LONG lID = 0;
};

// AddCaseDetail.
struct CaseDetailRecord {
    bool bPresent = false;  // set when the record is made
    CBstr bstrTariffType{L""};
    CBstr bstrCode{L""};
    DATE dDateBegin = 0;
    DATE dDateEnd = 0;
    CBstr bstrACID{L""};
};

// AddDiagnosis.
struct DiagnosisRecord {
    DiagnosisType eDiagnosisType = kUnset<DiagnosisType>;
    CBstr bstrCode{L""};
    CBstr bstrText{L""};
};

// A token and its value: the instructions of the request, and the token,
// dignity and section lists of the extended service input.
struct TokenValuePair {
    CBstr bstrToken{L""};
    CBstr bstrValue{L""};
};

// One attached document (AddDocument, or read from a file).
struct DocumentRecord {
    bool bIsURL = false;
    CBstr bstrURL{L""};         // source of a URL document
    CBstr bstrFile{L""};        // source of a file document; after staging the staged copy's path
    CBstr bstrStagedName{L""};  // file name of the staged copy in the working folder
    CBstr bstrMimeType{L""};
    CBstr bstrTitle{L""};
    CBstr bstrBase64File{L""};  // full path of the staged base64 file; empty when none
};

// The services of one numeric tariff code.
struct TariffCounter {
    LONG lTariffCode = 0;
    CBstr bstrTariffType{L""};
    LONG lServiceCount = 0;
    LONG lValidatedCount = 0;
    double dAmountSum = 0;
    LONG lListCode = 999;     // group codes of the tariff type, 999 = none
    LONG lCheckerCode = 999;
};

// One service of AddService; its defaults are the values a record is made with.
struct ServiceRecord {
    LONG lID = -1;               // index in its list, returned as plID
    LONG lSessionNumber = -1;
    LONG lTariffCode = 0;        // numeric code of the tariff type
    CBstr bstrTariffType{L""};
    CBstr bstrCode{L""};
    CBstr bstrReferenceCode{L""};
    CBstr bstrText{L""};
    double dQuantityEntered = 0;  // before the storno sign
    double dQuantity = 0;         // with the storno sign
    DATE dDateBegin = 0;
    DATE dDateEnd = 0;
    CBstr bstrProviderEAN{L""};
    CBstr bstrResponsibleEAN{L""};
    LONG lProviderIndex = -1;     // index of the provider GLN in glnList
    LONG lResponsibleIndex = -1;  // index of the responsible GLN in glnList
    double dUnit = 0;
    double dUnitFactor = 1.0;
    double dExternalFactor = 1.0;
    double dAmount = 0;
    double dVatRate = 0;
    YesNoType eIgnoreValidate = enNo;
    CBstr bstrRemark{L""};
    CBstr bstrSectionCode{L""};
    ObligationType eIsObligatory = enObligationAutomatic;
    LONG lServiceAttributes = 0;
    LONG lValidatorResult = 0;  // what the tariff validator returned for the service
    LONG lListIndex = -1;       // index in its list (pharma, caseGroup, other and unknown paths)
};

// One service of AddServiceEx; its defaults are the values a record is made with.
struct ServiceExRecord {
    LONG lID = -1;
    LONG lSessionNumber = -1;
    TreatmentType eTreatmentType = kUnset<TreatmentType>;
    LONG lTariffCode = 0;
    CBstr bstrTariffType{L"001"};
    CBstr bstrCode{L""};
    CBstr bstrText{L""};
    double dQuantity = 0;  // signed
    double dQuantityEntered = 0;
    CBstr bstrReferenceCode{L""};
    DATE dDateBegin = 0;
    DATE dDateEnd = 0;
    CBstr bstrProviderEAN{L""};
    CBstr bstrResponsibleEAN{L""};
    LONG lProviderIndex = -1;
    LONG lResponsibleIndex = -1;
    BillingRoleType eBillingRole = kUnset<BillingRoleType>;
    MedicalRoleType eMedicalRole = kUnset<MedicalRoleType>;
    SideType eSide = kUnset<SideType>;
    double dUnitMT = 0;
    double dUnitFactorMT = 0;
    double dUnitInternalScalingFactorMT = 1.0;
    double dExternalFactorMT = 1.0;
    double dAmountMT = 0;
    double dUnitTT = 0;
    double dUnitFactorTT = 0;
    double dUnitInternalScalingFactorTT = 1.0;
    double dExternalFactorTT = 1.0;
    double dAmountTT = 0;
    double dAmount = 0;
    double dVatRate = 0;
    YesNoType eIgnoreValidate = enNo;
    CBstr bstrRemark{L""};
    CBstr bstrSectionCode{L""};
    ObligationType eIsObligatory = enObligationAutomatic;
    LONG lServiceAttributes = 0;
    LONG lValidatorResult = 0;
    // The patient and treatment data that the service input handed to the
    // ambulatory validator.
    CantonType eCanton = kUnset<CantonType>;
    SettlementType eSettlement = kUnset<SettlementType>;
    LawType eLaw = kUnset<LawType>;
    CBstr bstrEanNumberSection{L""};
    SexType eSex = kUnset<SexType>;
    DATE dBirthdate = 0;
    LONG lGroupSize = 0;
};

// SetXtraDrug: extra data of one drug service.
struct XtraDrugRecord {
    LONG lID = -1;  // lID of the drug service
    bool bPresent = false;
    YesNoType eIsIndicated = kUnset<YesNoType>;
    CBstr bstrIOCM{L""};
    DeliveryType eDelivery = kUnset<DeliveryType>;
    LONG lRegulationAttributes = 0;
    YesNoType eHasLimitation = kUnset<YesNoType>;
};

// SetXtraDRG: extra data of one DRG service.
struct XtraDrgRecord {
    LONG lID = -1;  // lID of the DRG service
    bool bPresent = false;
    double dSplitFactor1 = 0;
    double dSplitFactor2 = 0;
};

// ------------------------------------------------------------------ groups of the request

// SetRequest; the readers.
struct RequestGroup {
    bool bRequestPresent = false;  // set only when SetRequest succeeded
    RoleType eRoleType = kUnset<RoleType>;
    PlaceType ePlaceType = kUnset<PlaceType>;
    LONG lPlaceTypeGiven = -1;  // absolute value of the place argument
    CBstr bstrRoleTitle{L""};
    bool bIsStorno = false;
    // A loaded 4.50 payload's if_storno_followup_invoice_probable; true, the
    // schema's default, unless the file states false.
    bool bStornoFollowupProbable = true;
    bool bIsCopy = false;
    CBstr bstrRemark{L""};
    bool bCreditAdvice = false;  // a loaded credit advice, or a total of the wrong sign
    int64_t lValidationStatus = 0;  // root attribute "validation_status" of a loaded file (xs:long)

    void Clear() { *this = RequestGroup{}; }
};

// SetProcessing (no presence flag).
struct ProcessingGroup {
    bool bPrintAtIntermediate = false;
    bool bPrintGuarantorCopy = false;
    CBstr bstrTCToken{L""};

    void Clear() { *this = ProcessingGroup{}; }
};

// SetTransport.
struct TransportGroup {
    bool bTransportPresent = false;  // set by every SetTransport call, also a failing one
    LONG lRoutingVersion = 0;
    CBstr bstrFromEAN{L""};
    bool bSigningAvailable = false;  // the PFX file exists
    bool bPasswordRefused = false;   // the PFX file exists but SetTransport refused its empty password
    CBstr bstrFromPFXFile{L""};
    CBstr bstrFromPFXPassword{L""};  // never logged or shown: "####"
    CBstr bstrViaEAN{L""};
    CBstr bstrVia2EAN{L""};          // filled only by the routing query
    CBstr bstrToEAN{L""};
    CBstr bstrToEANReplaced{L""};       // the recipient text given when it was not a GLN (the placeholder stands)
    bool bEncryptionAvailable = false;  // the recipient's DER certificate exists
    CBstr bstrToBinDERFile{L""};
    // What the caller asked for (a file argument that was not empty), whether
    // or not the file was accepted: GetXML refuses a step that was asked for
    // and cannot run rather than write the file unsigned or in clear.
    CBstr bstrAskedPFXFile{L""};
    CBstr bstrAskedDERFile{L""};

    void Clear() { *this = TransportGroup{}; }
};

// SetCredit.
struct CreditGroup {
    bool bCreditPresent = false;
    CBstr bstrRequestCreditID{L""};
    DATE dRequestCreditDate = 0;
    LONG lRequestCreditTimestamp = 0;

    void Clear() { *this = CreditGroup{}; }
};

// SetInvoice.
struct InvoiceGroup {
    bool bInvoicePresent = false;
    CBstr bstrRequestInvoiceID{L""};
    DATE dRequestInvoiceDate = 0;
    LONG lRequestInvoiceTimestamp = 0;  // 0: the result reports the request timestamp

    void Clear() { *this = InvoiceGroup{}; }
};

// SetReminder.
struct ReminderGroup {
    bool bReminderPresent = false;
    CBstr bstrRequestReminderID{L""};
    DATE dRequestReminderDate = 0;
    LONG lRequestReminderTimestamp = 0;  // 0: the result reports the request timestamp
    LONG lReminderLevel = 1;
    CBstr bstrReminderText{L""};
    double dAmountReminder = 0;         // signed
    double dAmountReminderEntered = 0;  // as entered, rounded to the cent

    void Clear() { *this = ReminderGroup{}; }
};

// SetTiers.
struct TiersGroup {
    bool bTiersPresent = false;
    TiersModeType eTiersMode = kUnset<TiersModeType>;
    CBstr bstrVatNumber{L""};
    double dAmountPrepaid = 0;         // signed
    double dAmountPrepaidEntered = 0;  // as entered, rounded to the cent

    void Clear() { *this = TiersGroup{}; }
};

// SetPackage.
struct PackageGroup {
    bool bPackagePresent = false;
    CBstr bstrSoftwarePackage{L""};
    CBstr bstrSoftwareCopyright{L""};
    CBstr bstrSoftwareDescription{L""};  // filled only by the readers
    LONG lSoftwareVersion = 0;
    LONG lSoftwareID = 0;

    void Clear() { *this = PackageGroup{}; }
};

// The generator block of a loaded file; the writers use it instead of the
// system's own generator data while bGeneratorLoaded is set.
struct GeneratorGroup {
    bool bGeneratorLoaded = false;
    CBstr bstrGeneratorName{L""};
    CBstr bstrGeneratorCopyright{L""};
    CBstr bstrGeneratorDescription{L""};
    LONG lGeneratorVersion = 0;
    LONG lGeneratorID = 0;

    void Clear() { *this = GeneratorGroup{}; }
};

// SetTreatment.
struct TreatmentGroup {
    bool bTreatmentPresent = false;
    CBstr bstrAPID{L""};
    CBstr bstrACID{L""};
    DATE dDateBegin = 0;
    DATE dDateEnd = 0;
    CantonType eTreatmentCanton = kUnset<CantonType>;
    TreatmentType eTreatmentType = kUnset<TreatmentType>;
    TreatmentReasonType eTreatmentReason = kUnset<TreatmentReasonType>;
    DATE dGestationWeek13 = 0;  // kept only for enMaternity

    void Clear() { *this = TreatmentGroup{}; }
};

// SetXtraHospital.
struct HospitalGroup {
    bool bXtraHospitalPresent = false;
    TreatmentType eTreatmentType = kUnset<TreatmentType>;  // the hospital group's own
    DATE dDateHospitalization = 0;
    LONG lTreatmentDays = 0;
    HospitalizationType eHospitalizationType = kUnset<HospitalizationType>;
    HospitalizationMode eHospitalizationMode = kUnset<HospitalizationMode>;
    HospitalizationClass eHospitalizationClass = kUnset<HospitalizationClass>;
    CBstr bstrSectionMajor{L""};
    YesNoType eHasExpenseLoading = enYes;
    LONG bDoCostAssessment = 0;  // "do_cost_assessment" of 4.40 files only

    void Clear() { *this = HospitalGroup{}; }
};

// SetLaw (the cards are records of their own: SetCard replaces one of them).
struct LawGroup {
    bool bLawPresent = false;
    LawType eLawType = kUnset<LawType>;
    DATE dCaseDate = 0;
    CBstr bstrCaseID{L""};
    CBstr bstrInsuredID{L""};
    // --- 4.40 writer: the "contract_number" of a loaded 4.40 or 4.30 file; no Set method fills it
    CBstr bstrContractNumber{L""};

    void Clear() { *this = LawGroup{}; }
};

// Number of grouper slots (index = GrouperRecordType - 1) and BfS slots (index = BfSRecordType - 1).
inline constexpr int kGrouperSlotCount = 3;
inline constexpr int kBfSSlotCount = 4;
// Number of charge sums in listAmount and listAmountObligatory.
inline constexpr int kListAmountCount = 7;

// The six service lists, chosen by the list code of the tariff type.
enum ServiceListIndex : int {
    kServiceListParamed = 0,  // list codes 1000 and 1001
    kServiceListLab = 1,      // 1007
    kServiceListMigel = 2,    // 1008
    kServiceListDrug = 3,     // 1006
    kServiceListDrg = 4,      // 1009
    kServiceListOther = 5,    // every other list code, 999 included
    kServiceListCount = 6
};

// The service list of a list code.
constexpr ServiceListIndex ServiceListOfListCode(LONG lListCode) {
    switch (lListCode) {
        case 1000:
        case 1001: return kServiceListParamed;
        case 1007: return kServiceListLab;
        case 1008: return kServiceListMigel;
        case 1006: return kServiceListDrug;
        case 1009: return kServiceListDrg;
        default: return kServiceListOther;
    }
}
