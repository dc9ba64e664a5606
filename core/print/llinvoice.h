// The form fillers of the invoice standard: CllInvoice450 for 4.50 forms,
// CllInvoice440 for 4.40 and 4.30 forms. A filler puts one invoice into a
// report form: it fills the field map from the invoice and the print job,
// hands out the service rows of the table and estimates the page count.
//
// Use by the print driver, one filler per print job:
//
//   FillerJob job;                      // what the job adds to the invoice
//   job.common = base; job.errorKey = manager; job.targetVersion = 450;
//   job.generationAttributes = ...; job.printArguments = ...; job.receiver = ...;
//   CllInvoice450 filler(&invoice, std::move(job));
//   if (LONG s = filler.LoadForm(form, L"", tag, 450, stamp)) return s;   // 0: loaded
//   filler.SetRowOrder(order);
//   filler.SetFollowsPages(follows);    // pages of an earlier job precede in the output
//   filler.SetSlipPage(slipPageMode, ambulatory);
//   filler.SetNoPrint(true); filler.SetPageFilePrefix(...);              // host settings
//   LONG s = filler.Output(false, preview, copies);                     // 0: done, 1223: cancelled
//
// The filler reads the invoice and never changes it; the invoice and the
// common object must outlive it. Failures of the host become the manager's
// abort information (ReportFormError); an exception inside LoadForm or Output
// is recorded in the exception list and gives -1.
//
// DumpFieldMap is a test seam: the field map of one rendering as text,
// without a form.
#pragma once

#include "model/invoice.h"
#include "print/fillertext.h"
#include "print/llinvoicebase.h"
#include "print/payable.h"
#include "print/slips/slipdraw.h"

#include <rechnova/Rechnova450.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

class CInvoiceBase;

namespace rechnova::print {

// What a print job tells its filler besides the invoice.
struct FillerJob {
    CInvoiceBase* common = nullptr;  // trace, session log and abort information; may be null
    const void* errorKey = nullptr;  // key of the abort information (the manager)
    int32_t targetVersion = 450;     // 450; CllInvoice440: 440 or 430
    // The language of captions and titles: 1 German, 2 French, 3 Italian; 0 takes the
    // invoice's data language.
    int32_t language = 0;
    // Generation attributes of the print, after the exclusion cascade (bit 1 sets 2 to 1024).
    LONG generationAttributes = 0;
    ModusType modus = enProduction;
    // The key=value arguments of the print template, in the order kept; each sets the text
    // of the form objects of that name in every section.
    std::vector<std::pair<std::wstring, std::wstring>> printArguments;
    PartyRecord receiver;  // the recipient this job prints for
    std::wstring senderId;
    // The form's boxes of the payment part's and the receipt's texts: their font and the width
    // their lines have (twips, inside the margins); the default forms' where the job's form has none.
    BoxFont qrInformationFont;
    int32_t qrInformationWidth = 4900;
    BoxFont qrReceiptFont{kSlipFont, 8};
    int32_t qrReceiptWidth = 2950;
    // The QR-bill payload (UTF-8) of the job's symbol, when it has one: the receipt and the
    // payment part print their party lines from it.
    std::string qrPayload;
};

// One row of the service table: 26 texts (tariff type, code, reference code, quantity,
// session, date, text, side, tax points, internal factor MT, external factor MT, tax point
// value, amount MT, unit TT, internal factor TT, external factor TT, unit factor TT,
// amount TT, charge, VAT rate, GLN physician, GLN responsible, their identifiers, remark,
// obligation).
using ServiceLineRecord = std::array<std::wstring, 26>;

// One entry of the row list of the service table.
struct ServiceRowEntry {
    int32_t tariffCode = 0;
    int32_t listCode = 0;
    DATE dateBegin = 0;
    int32_t serviceId = 0;  // position in its list
};

// The filler code that both versions share; the two classes below choose the version.
class CllInvoiceFiller : public CllInvoiceBase {
public:
    ~CllInvoiceFiller() override;

    // Loads the form (empty path: the user chooses one). 0 when loaded; 1223 when the user
    // cancelled; the host's subcode through ReportFormError; -1 after an exception.
    LONG LoadForm(const std::wstring& formPath, const std::wstring& dataPath, const std::wstring& jobTag,
                  int32_t targetVersion, const std::wstring& stamp);
    // Page setup only, or preview, or print (all pages, `copies`). 0, 1223 or as LoadForm.
    LONG Output(bool pageSetupOnly, bool preview, int32_t copies);

    // The order of the service rows: 0 tariff first, any other value date first.
    void SetRowOrder(int32_t rowOrder) { m_rowOrder = rowOrder; }
    // Whether the pages of this job follow pages that an earlier job of the same print put into
    // the same output. The pages of a short-line form are then numbered from 2 (after the fee
    // summary), else from 1 like every other form.
    void SetFollowsPages(bool follows) { m_pageNumberOffset = m_shortLineMode && follows ? 1 : 0; }
    FillerJob& Job() { return m_job; }
    const Invoice* GetInvoice() const { return m_invoice; }
    bool ShortLineMode() const { return m_shortLineMode; }

    // ------------------------------------------------ the virtual operations of the base
    int TraceHook(const std::string& text) override;
    void LogHook(const std::string& text) override;
    // The pages the service table needs with these table tops (twips).
    int32_t CountPages(int32_t firstPageTop, int32_t continuationTop) override;
    int ApplyPrintArguments(IReportView* control) override;
    int FillFields() override;
    int SetChargePrinted() override;
    int ContinueDocument() override;
    int BeginTable() override;
    int FetchServiceRow(int32_t rowIndex) override;

    // The error the host recorded as the manager's abort text; 0 when none, else its subcode.
    LONG ReportFormError();

    // Test seam: fills the field map as a rendering does and answers it as UTF-8 lines
    // "NAME=value" in map order (line feed, carriage return and backslash escaped as \n, \r,
    // \\), followed by one block "#row N" per service row with the fields the row stored.
    std::string DumpFieldMap();

    // ------------------------------------------------ text formats shared by the sections
    static std::wstring CutText(const std::wstring& text, long n);
    static std::wstring CutTextEllipsis(const std::wstring& text, long n);
    static std::wstring ZipWithCountry(const std::wstring& zip, const std::wstring& countryCode);
    static std::wstring PhoneText(const PhoneRecord& phone);
    static std::wstring GlnText(const std::wstring& gln);
    // Printed amount of the QR-bill: the amount the payload carries, digits grouped by three.
    static std::wstring FormatQRAmount(int32_t esrType, double amount);
    // The text of `value` with as many decimals as make value x factor come out at target, into a
    // text kept from row to row; the number that the text reads back as.
    static double AssignFactorText(std::wstring& text, double value, double factor, double target);
    // A double as a plain number text: shortest form, at most 15 significant digits.
    static std::wstring PlainNumberText(double value);
    // Seconds since 1970 as a file time (100 ns since 1601); false for -1.
    static bool TimeToFileTime(int64_t seconds, int64_t* fileTime);
    // Seconds since 1970 as local calendar time; false for -1.
    static bool TimeToLocalSystemTime(int64_t seconds, std::tm* local);

    // The QR-bill's address lines of the creditor or the payer (and their caption lines) for a
    // line width, from the job's payload where one was made, else from the record as the payload
    // would take it (`inBox`: the name's lines also fit the payment part's information box as
    // the font measures them); its additional information, as the symbol's message shows it.
    void BuildQRAddressLines(size_t width, const AddressRecord& address, bool creditor, std::wstring* lines,
                             std::wstring* captions, bool inBox = false) const;
    void BuildQRAdditionalInfo(std::wstring* text, std::wstring* captions) const;

protected:
    CllInvoiceFiller(const Invoice* invoice, FillerJob job, bool is450);

    // Sections, each (row index) → 0, or -1 without an invoice.
    LONG FillInvoiceFields(int32_t rowIndex);
    LONG FillTitles(int32_t rowIndex);
    void FillParties(int32_t rowIndex);
    void FillTreatment(int32_t rowIndex);
    void FillHospitalStay(int32_t rowIndex);
    void FillInvoice(int32_t rowIndex);
    void FillCharges(int32_t rowIndex);
    void FillVat(int32_t rowIndex);
    LONG FillPaymentSlip(int32_t rowIndex);
    void ClearSlipFields(int32_t rowIndex);
    LONG FillEsrSlip(int32_t rowIndex);
    LONG FillEsrRedSlip(int32_t rowIndex);
    LONG FillQRBill(int32_t rowIndex);

    // Service rows.
    int WriteServiceLine(int32_t rowIndex);
    void BuildRowList(int32_t order);
    LONG FirstServiceRow(int32_t rowIndex);
    LONG NextServiceRow(int32_t rowIndex);

    // Store a field: SetField raises E_FAIL when the map cannot grow, SetLineField ignores it.
    void SetField(int32_t rowIndex, std::wstring_view name, const std::wstring& value);
    void SetLineField(int32_t rowIndex, std::wstring_view name, const std::wstring& value);
    void SetLineField(int32_t, FieldMap::Place& place, const std::wstring& value) {  // row after row: inline
        if (StoreField(place, value) != 0 && m_rowCapture)
            m_rowCapture->emplace_back(std::wstring(place.Name()), FieldText(place.Name(), value));
    }

    int32_t Language() const;
    int32_t ModuleLanguage() const override;
    std::wstring Caption(LONG id) const;
    // A generation attribute of the print; the slip exclusion implies every exclusion of its parts.
    bool Has(LONG attribute) const;

    const Invoice* m_invoice;
    FillerJob m_job;
    const bool m_is450;
    int32_t m_rowOrder = 0;
    int32_t m_rowCounter = 0;
    int32_t m_rowCount = 0;
    double m_chargePrinted = 0;
    bool m_printCaseDetails = false;
    bool m_shortLineMode = false;
    std::wstring m_lastPrintedDate, m_caseDetailTitle, m_caseDetailText;
    ServiceLineRecord m_columnTitles, m_serviceLineFields;
    // The row's tax points and tax point value as the short line gives them (points x value x
    // quantity = charge), kept in both modes for the fee table; empty on caption rows.
    std::wstring m_shortPoints, m_shortPointValue;
    std::wstring m_shortCode;  // the short line's tariff column, kept from row to row
    DayTexts m_dayTexts;       // the service date's text, taken again for rows of the same day
    // The row's fields and where they lie in the field map: the service members, the case
    // detail's two and the column titles, the fee table's short columns, the charge printed.
    std::array<FieldMap::Place, 26> m_servicePlaces;
    std::array<FieldMap::Place, 20> m_detailPlaces;
    std::array<FieldMap::Place, 3> m_shortPlaces;
    FieldMap::Place m_chargePlace{L"INVOICE_CHARGE_PRINTED"};
    std::wstring m_chargeText;  // INVOICE_CHARGE_PRINTED's text, kept from row to row
    std::vector<ServiceRowEntry> m_serviceRowList;

private:
    // The places of the row's fields, bound to their names.
    static std::array<FieldMap::Place, 26> ServicePlaces();
    static std::array<FieldMap::Place, 20> DetailPlaces();
    static std::array<FieldMap::Place, 3> ShortPlaces();
    void FillServiceExLine(const ServiceExRecord& record);
    // drgIndex: the position of a DRG-list service in its list, else -1.
    void FillServiceLine(const ServiceRecord& record, int32_t drgIndex);
    void FillCaseDetailRow(const CaseDetailRecord& detail, bool first);
    void FillColumnTitles();
    std::wstring ExternalFactorText(const ServiceRecord& record, int32_t listIndex) const;
    int32_t VatIndex(double rate) const;
    void AppendAttributeRemark(LONG attributes, std::wstring* text) const;
    void AssignRemark(std::wstring& text, const CBstr& remark, LONG attributes) const;
    void FillSlipParty(const std::wstring& prefix, const AddressRecord& address, bool partyExcluded,
                       bool nameExcluded);
    void FillSlipBank(const AddressRecord& bank);
    // Bank, amount and coding lines of the ESR and the red slip.
    void FillSlipHead(const AddressRecord& bank, const std::wstring& line1, const std::wstring& line2);
    void FillSlipParties(const AddressRecord& creditor);
    void BuildQRInformationBlock(size_t width, bool paymentPart, std::wstring* captions, std::wstring* values) const;
    // True when the line fits the payment part's (or the receipt's) information box in the font
    // it prints with.
    bool FitsInformationBox(const std::wstring& line, bool paymentPart = true) const;

    std::vector<FieldMap::Entry>* m_rowCapture = nullptr;  // DumpFieldMap: the fields a row stores
    const char* SourceName() const { return m_is450 ? "llInvoice450" : "llInvoice440"; }
};

// The filler of 4.50 forms.
class CllInvoice450 final : public CllInvoiceFiller {
public:
    CllInvoice450(const Invoice* invoice, FillerJob job);
};

// The filler of 4.40 and 4.30 forms (job.targetVersion 440 or 430).
class CllInvoice440 final : public CllInvoiceFiller {
public:
    CllInvoice440(const Invoice* invoice, FillerJob job);
};

// StripRfeMarker: the remark without its "RFE[...]" marker, trimmed.
std::wstring StripRfeMarker(const std::wstring& remark);

}  // namespace rechnova::print
