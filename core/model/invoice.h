// Invoice: the data of one invoice as a plain value, and the computations on
// it that need neither a COM object nor a validator: line amounts, balance
// and VAT lines, sums per tariff, treatment days, the GLN indexes of the
// services, the tariff counters, the look-ups of services and their extra
// data, and the completion of the parties that Finalize applies.
//
// The request object (objects/generalinvoicerequest.h) is an Invoice with its
// COM methods around it; the XML writers and readers work on an Invoice and
// an InvoiceContext (model/invoicecontext.h) and never see the request. The
// conventions of the fields (cleared values, lists) are those of
// model/invoicedata.h; each member's initializer is its cleared value.
#pragma once

#include "model/invoicedata.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>

class CInvoiceChecks;

struct Invoice {
    LONG lRequestTimestamp = 0;  // seconds since 1970-01-01 UTC; see SetRequestTimestamp
    // Language of the invoice data; kept by Reset. German until the first
    // Initialize or load, so that every reader of it sees a valid language.
    LanguageType eDataLanguage = enGerman;

    bool bLoadedFromXML = false;  // filled by a reader: Finalize skips the validator checks
    bool bAmountsDone = false;    // Finalize's amount computation has run

    RequestGroup request;
    ProcessingGroup processing;
    TransportGroup transport;
    CreditGroup credit;
    InvoiceGroup invoice;
    ReminderGroup reminder;
    TiersGroup tiers;
    PackageGroup package;
    GeneratorGroup generator;
    RecordList<DependsOnRecord> dependsOnList;  // one entry per opened validator or read depends_on element

    // Payment slips: each slip method clears all three before it stores its own.
    EsrRecord esr;
    EsrRedRecord esrRed;
    EsrQRRecord esrQR;
    SlipRefusalRecord slipRefusal;
    // The setters of the head whose last call was refused, in the order of their refusals.
    std::vector<SetterRefusalRecord> setterRefusals;

    // Parties.
    PartyRecord biller;
    PartyRecord provider;
    PartyRecord insurance;
    PatientRecord patient;
    PatientRecord insured;
    PartyRecord guarantor;
    PartyRecord debitor;
    PartyRecord referrer;
    PartyRecord employer;

    TreatmentGroup treatment;
    HospitalGroup hospital;
    GrouperRecordSlot grouperSlots[kGrouperSlotCount];  // index = GrouperRecordType - 1
    GrouperRecordSlot bfsSlots[kBfSSlotCount];          // index = BfSRecordType - 1
    LawGroup law;
    CardRecord card;         // card given without the "insured:" prefix
    CardRecord insuredCard;  // card given with the "insured:" prefix

    // Totals (written by Finalize).
    BalanceRecord balance;
    RecordList<VatRateEntry> vatRateList;  // one entry per rate, ascending rate order
    double listAmount[kListAmountCount] = {};
    double listAmountObligatory[kListAmountCount] = {};

    // Lists and counters.
    RecordList<CBstr> glnList;  // distinct provider and responsible GLNs of the services
    RecordList<CaseDetailRecord> caseDetailList;
    RecordList<DiagnosisRecord> diagnosisList;
    RecordList<TokenValuePair> instructionList;
    RecordList<DocumentRecord> documentList;
    RecordList<TariffCounter> tariffCounterList;  // ascending numeric tariff code
    RecordList<ServiceExRecord> serviceExList;
    RecordList<ServiceRecord> serviceLists[kServiceListCount];  // by ServiceListOfListCode
    RecordList<XtraDrugRecord> xtraDrugList;
    RecordList<XtraDrgRecord> xtraDrgList;
    LONG lServiceExCount = 0;         // extended services handed to the ambulatory validator
    LONG lServiceExIgnoredCount = 0;  // those of them with eIgnoreValidate set

    // ------------------------------------------------------------ request timestamp
    // The request timestamp in seconds since 1970.
    LONG GetRequestTimestamp() const { return lRequestTimestamp; }
    // t >= 1 becomes the request timestamp. Otherwise the current time does,
    // or the current time + 1 when that equals the stored value, so that two
    // calls within one second give different timestamps. Answers the stored value.
    LONG SetRequestTimestamp(LONG t);

    // ------------------------------------------------------------ amounts (model/amounts.cpp)
    // The computed amount of a line: R2(external factor x unit factor x unit x quantity).
    static double ServiceAmount(const ServiceRecord& service);
    // The computed amount of an extended line: lPart 1 the medical part, 2 the
    // technical part, any other the sum of both stored parts.
    static double ServiceExAmount(const ServiceExRecord& service, LONG lPart);
    // Line amounts with the storno sign (sets bAmountsDone). Always 0.
    LONG ComputeAmounts();
    // Signs the prepaid and reminder amounts as entered by the current storno mark.
    void SignPrepaidAndReminder();
    // After a file was read: the quantities, prepaid and reminder amounts as entered are the
    // file's signed values times the file's storno sign, so that a later change of the storno
    // mark signs them anew.
    void TakeSignedAmountsAsEntered();
    // Balance, VAT lines, charge sums and the credit-advice flag from the lines.
    void ComputeTotals();
    // The amount sum of every tariff counter. Always 0.
    LONG SumPerTariff();
    // Without a VAT number: one VAT line of rate 0 with the whole amount. Always 0.
    LONG CollapseVatRates();
    // The indexes of the two GLNs in glnList; a GLN not yet listed is appended.
    // Throws std::bad_alloc when the list cannot grow.
    void GetPartyIndexes(const CBstr& providerEAN, const CBstr& responsibleEAN, LONG* plProviderIndex,
                         LONG* plResponsibleIndex);

    // ------------------------------------------------------------ services (model/invoice.cpp)
    // The tariff type upper-cased and cut to three characters (in place); its
    // numeric code (CInvoiceBase::ParseTariffCode) is answered, its list code and
    // checker code written out (the tariff group table; 999 and 999 when not
    // listed). The request adds the validators' own claims on top.
    static LONG ClassifyTariff(CBstr& tariffType, LONG* plListCode, LONG* plCheckerCode);
    // Counts one stored service in tariffCounterList (ascending numeric code):
    // one service more, and one checked service more unless eIgnoreValidate is
    // set; a new code gets an entry of its own. False when the list cannot grow.
    bool CountTariffService(LONG lTariffCode, const CBstr& tariffType, YesNoType eIgnoreValidate, LONG lListCode,
                            LONG lCheckerCode);
    // The index of the counter of a numeric tariff code; -1 when none.
    LONG FindTariffCounter(LONG lTariffCode) const;
    // The index of the service with that lListIndex in the drug list (group
    // 1006) or the DRG list (1009); -1 when none, for a negative id or another group.
    LONG FindServiceById(LONG lID, LONG lGroupCode) const;
    // The index of the extra record of that service id in xtraDrugList (1006)
    // or xtraDrgList (1009); -1 when none, for a negative id or another group.
    LONG FindXtraRecord(LONG lID, LONG lGroupCode) const;

    // ------------------------------------------------------------ treatment days (model/invoice.cpp)
    // The treatment days of the invoice: ComputeTreatmentDays, counted as
    // nights when any service of the DRG list has tariff code 10.
    LONG GetTreatmentDays() const;
    // The days from the treatment's begin to its end (nights, at least 1, with
    // the DRG-case rule), limited by the stay's lTreatmentDays when above 0 (or
    // that number when the dates give none). 0 without a begin date or for an
    // end before the begin.
    LONG ComputeTreatmentDays(bool bDrgCaseRule) const;
    // The number of treatment days of a stay (GetTreatmentDays).
    LONG TreatmentDaysOfStay() const { return GetTreatmentDays(); }

    // ------------------------------------------------------------ Finalize rules (model/invoice.cpp)
    // Fills the parties the client left out from those it gave (guarantor,
    // debitor, insurance, slip creditors), the law's case and insured ids
    // (SSN form of `checks`), the hospital group of a hospital, the treatment
    // days of a stay, the begin date of the case-group services and the
    // biller's UID. Always 0.
    LONG CompleteParties(const CInvoiceChecks& checks);
    // The label (error-table id) and the setter of the party the client gave for the debitor,
    // the guarantor or the insurance (kLabelDebitor, kLabelGuarantor, kLabelInsurance): the
    // party itself when a setter gave it, else the one Finalize copies it from (patient ->
    // guarantor -> debitor in tiers garant, insurance <-> debitor otherwise), so that a missing
    // or incomplete block names the call that mends it.
    struct PartySetter {
        LONG lLabel;
        const wchar_t* method;
    };
    PartySetter SetterOfParty(LONG lLabel) const;
    // The first record a stationary stay lacks, of its three grouper and four BfS records, in
    // the order the file writes them: the block as a refusal names it and the method that adds
    // it. Null when the stay is not stationary or has all seven. The 4.50 and 4.40 files and
    // the forms that show the records refuse alike (1018).
    struct MissingRecord {
        const wchar_t* block;
        const wchar_t* method;
    };
    const MissingRecord* MissingStayRecord() const;
    // The text cut so that it fits lMaxLength with every line break counted
    // as two characters (and one character less above 64); never longer
    // than lMaxLength.
    static CBstr CutToLength(const CBstr& text, LONG lMaxLength);
    // A QR-bill field longer than `lLimit` cut between words (CutAtWord within the length
    // CutToLength allows), never inside one; as it is when it fits. `*pbCut`, when given, is
    // set when it was cut (and left as it was otherwise).
    static CBstr FitQrField(const CBstr& field, LONG lLimit, bool* pbCut = nullptr);
    // The length of a QR-bill creditor's city, and the city as Finalize writes it (FitQrField).
    static constexpr LONG kQRCityLength = 25;
    static CBstr QrCreditorCity(const CBstr& city, bool* pbCut = nullptr) { return FitQrField(city, kQRCityLength, pbCut); }
};

// The GLN when it passes the GLN check, else the placeholder kPlaceholderGLN.
CBstr GlnOrPlaceholder(const CBstr& gln);
