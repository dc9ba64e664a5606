// The form fillers' frame: construction, loading and output through the host,
// the field setters, the page estimate, the print arguments, the order of the
// sections, the error report, the titles and the text formats they share.
#include "print/llinvoice.h"

#include "print/controlcalls.h"
#include "print/fillertext.h"
#include "print/symbols/qrbill.h"

#include <rechnova/guard.h>
#include <rechnova/invoicebase.h>
#include <rechnova/qrbilltext.h>
#include <rechnova/comutil.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <new>

namespace rechnova::print {

namespace {

// Turns one invoice and its print job into the named texts of a report form. FillFields runs the
// sections in a fixed order through FillInvoiceFields, and FetchServiceRow then delivers the
// service table one row at a time. LoadForm and Output run the host's work under core::Guarded,
// check for a cancel first and leave other failures to ReportFormError. The sections answer 0 for
// success while the hooks the base calls answer 1, so FillFields and FetchServiceRow convert
// between the two. DumpFieldMap takes the same fill and row path without a form and mirrors the
// row fields through m_rowCapture.
std::wstring EscapeDump(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        // The backslash is doubled too, so that a typed backslash followed by n stays distinct
        // from an escaped line feed.
        if (c == L'\n')
            out += L"\\n";
        else if (c == L'\r')
            out += L"\\r";
        else if (c == L'\\')
            out += L"\\\\";
        else
            out += c;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- construction

CllInvoiceFiller::CllInvoiceFiller(const Invoice* invoice, FillerJob job, bool is450)
    : m_invoice(invoice),
      m_job(std::move(job)),
      m_is450(is450),
      m_servicePlaces(ServicePlaces()),
      m_detailPlaces(DetailPlaces()),
      m_shortPlaces(ShortPlaces()) {
    // Fixed once for the filler's life; without an invoice it stays false. SetFollowsPages and
    // FillTitles both read it, and it implies enTiersGarant.
    if (m_invoice)
        m_shortLineMode = m_invoice->law.eLawType == enORG && m_invoice->tiers.eTiersMode == enTiersGarant;
    // Language() reads m_job, not the parameter, which has been moved from by now.
    SetLanguage(Language());
}

CllInvoiceFiller::~CllInvoiceFiller() = default;

CllInvoice450::CllInvoice450(const Invoice* invoice, FillerJob job) : CllInvoiceFiller(invoice, std::move(job), true) {
    // Replaces whatever version the job came with; LoadForm later sets it again from its own
    // argument.
    m_job.targetVersion = 450;
}

CllInvoice440::CllInvoice440(const Invoice* invoice, FillerJob job) : CllInvoiceFiller(invoice, std::move(job), false) {
    // Only 430 is kept. Any other value, also the job's default of 450, becomes 440.
    if (m_job.targetVersion != 430) m_job.targetVersion = 440;
}

// The language of the error report, taken from the common object; captions and titles follow
// Language() instead, so the two can differ within one job.
int32_t CllInvoiceFiller::ModuleLanguage() const {
    return m_job.common ? static_cast<int32_t>(m_job.common->language) : Language();
}

int32_t CllInvoiceFiller::Language() const {
    if (m_job.language != 0) return m_job.language;
    return m_invoice ? static_cast<int32_t>(m_invoice->eDataLanguage) : 1;
}

std::wstring CllInvoiceFiller::Caption(LONG id) const {
    return CInvoiceBase::LoadErrorText(Language(), id).str();
}

// ---------------------------------------------------------------- loading and output

LONG CllInvoiceFiller::LoadForm(const std::wstring& formPath, const std::wstring& dataPath,
                                const std::wstring& jobTag, int32_t targetVersion, const std::wstring& stamp) {
    const LONG status = core::Guarded(SourceName(), RECHNOVA_FRAME_SITE, [&]() -> LONG {
        m_job.targetVersion = targetVersion;
        // Any nonzero answer means the form is loaded. The cancel and error checks below run only
        // after a failure.
        if (LoadDocument(formPath, formPath.empty(), 0, L"", L"", dataPath, stamp, jobTag)) return 0;
        // Asked before the error report, so that a cancel by the user gives 1223 and not a host
        // subcode.
        if (IsCancelled()) {
            if (m_job.common) m_job.common->SetAbortCode(m_job.errorKey, CBstr(L"-1223"), 1223);
            return 1223;
        }
        return ReportFormError();
    });
    // Negative results are folded into -1; 0, 1223 and positive subcodes pass unchanged.
    return status < 0 ? -1 : status;
}

LONG CllInvoiceFiller::Output(bool pageSetupOnly, bool preview, int32_t copies) {
    const LONG status = core::Guarded(SourceName(), RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // Page setup ends here with 0 whatever the user did in it; neither a cancel nor a host
        // error is reported.
        if (pageSetupOnly) {
            (void)PageSetup(false);
            return 0;
        }
        // Both results are dropped because the outcome is read below from IsCancelled and the
        // recorded error. The number of copies matters for printing only.
        if (preview)
            (void)Preview();
        else
            (void)MSPrint(-1, -1, copies);
        if (IsCancelled()) {
            if (m_job.common) m_job.common->SetAbortCode(m_job.errorKey, CBstr(L"-1223"), 1223);
            return 1223;
        }
        return ReportFormError();
    });
    return status < 0 ? -1 : status;
}

// ---------------------------------------------------------------- hooks and fields

int CllInvoiceFiller::TraceHook(const std::string& text) {
    if (!m_invoice || !m_job.common) return 0;
    return m_job.common->Trace(rechnova::sys::FromUtf8(text), 10, 0) ? 1 : 0;
}

void CllInvoiceFiller::LogHook(const std::string& text) {
    if (m_invoice && m_job.common) (void)m_job.common->WriteLog(text);
}

void CllInvoiceFiller::SetField(int32_t, std::wstring_view name, const std::wstring& value) {
    // StoreField answers 0 on failure. The throw comes before the capture, so a dump shows only
    // fields that were really stored.
    if (StoreField(name, value) == 0) throw ::com_error(E_FAIL);
    if (m_rowCapture) m_rowCapture->emplace_back(std::wstring(name), FieldText(name, value));
}

void CllInvoiceFiller::SetLineField(int32_t, std::wstring_view name, const std::wstring& value) {
    // A row field that cannot be stored is skipped without an error and is missing from the
    // capture as well.
    if (StoreField(name, value) != 0 && m_rowCapture) m_rowCapture->emplace_back(std::wstring(name), FieldText(name, value));
}

int CllInvoiceFiller::SetChargePrinted() {
    // Stored directly, not through SetLineField, so this text never enters m_rowCapture;
    // DumpFieldMap reads it from the map after the last row.
    AssignMoney(m_chargeText, m_chargePrinted);
    (void)StoreField(m_chargePlace, m_chargeText);
    return 1;
}

int CllInvoiceFiller::ContinueDocument() { return 1; }
int CllInvoiceFiller::BeginTable() { return 1; }

int CllInvoiceFiller::FetchServiceRow(int32_t rowIndex) {
    // Row 0 starts the list and every other index continues it. A nonzero status ends the table,
    // and so does a row that WriteServiceLine cannot write.
    const LONG status = rowIndex == 0 ? FirstServiceRow(rowIndex) : NextServiceRow(rowIndex);
    if (status != 0) return 0;
    return WriteServiceLine(0) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------- page estimate

int32_t CllInvoiceFiller::CountPages(int32_t firstPageTop, int32_t continuationTop) {
    if (!m_invoice) return 1;
    // With firstPageTop 5000 the count starts at 5156. 26 rows without remarks end at 14542 and
    // need one page; 27 end at 14903, which is within the row limit but beyond the final limit of
    // 14720, so they need two.
    int64_t position = int64_t(firstPageTop) + 156;
    int32_t pages = 1;
    // A row takes 361, or 517 with a remark. The row that passes 15150 closes its page, and
    // counting goes on from continuationTop.
    auto row = [&](const CBstr& remark) {
        position += 361;
        if (!remark.str().empty()) position += 156;
        if (position > 15150) {
            ++pages;
            position = continuationTop;
        }
    };
    // Rows are counted list by list, whatever order SetRowOrder chose.
    for (const ServiceExRecord& s : m_invoice->serviceExList) row(s.bstrRemark);
    // Therapy, laboratory, device, drug, DRG, other.
    for (int list : {kServiceListParamed, kServiceListLab, kServiceListMigel, kServiceListDrug, kServiceListDrg,
                     kServiceListOther})
        for (const ServiceRecord& s : m_invoice->serviceLists[list]) row(s.bstrRemark);
    // The last page has a tighter limit than the rows, so a table ending between 14720 and 15150
    // takes one more page.
    if (position > 14720) ++pages;
    return pages;
}

// ---------------------------------------------------------------- print arguments and sections

int CllInvoiceFiller::ApplyPrintArguments(IReportView* control) {
    std::vector<DefinitionRecord> records;
    for (const auto& [key, value] : m_job.printArguments) {
        DefinitionRecord r;
        r.name = key;
        r.text = value;
        r.kind = 4;
        records.push_back(std::move(r));
    }
    // Without arguments the form's objects are left untouched. The result is dropped, so the hook
    // always answers 1.
    if (!records.empty()) (void)RedefineObjects(control, records, 1, 0x7fffffff);
    return 1;
}

int CllInvoiceFiller::FillFields() { return FillInvoiceFields(0) == 0 ? 1 : 0; }

LONG CllInvoiceFiller::FillInvoiceFields(int32_t rowIndex) {
    bool modeArgument = false;
    // A template argument of this name, in any letter case, takes precedence: the field is then
    // not stored at all. Otherwise it is stored for each job, empty outside test mode.
    for (const auto& argument : m_job.printArguments)
        if (EqualsNoCase(argument.first, L"DOCUMENT_MODE")) modeArgument = true;
    if (!modeArgument) SetField(rowIndex, L"DOCUMENT_MODE", m_job.modus == enTest ? L"Mode=Test" : L"");
    // Must stay ahead of the other sections: it answers -1 without an invoice, and the slip choice
    // below dereferences m_invoice unchecked.
    if (LONG status = FillTitles(rowIndex)) return status;
    FillParties(rowIndex);
    FillTreatment(rowIndex);
    FillInvoice(rowIndex);
    FillCharges(rowIndex);
    FillVat(rowIndex);
    if (m_is450) return FillPaymentSlip(rowIndex);
    // Older forms have two kinds of slip. Their fields are cleared first, then exactly one kind is
    // filled, chosen by whether the invoice carries the red slip's record.
    ClearSlipFields(rowIndex);
    return m_invoice->esrRed.bPresent ? FillEsrRedSlip(rowIndex) : FillEsrSlip(rowIndex);
}

// ---------------------------------------------------------------- error report

LONG CllInvoiceFiller::ReportFormError() {
    const ReportErrorRecord& error = RecordedError();
    const int32_t subcode = error.Subcode();
    // No recorded error: the abort information is left as it was.
    if (subcode == 0) return 0;
    const int32_t line = error.Line();
    // The control's text is taken whole: its reason comes last (after the file it names, which
    // the renderer shortens in its middle), and a cut would take the reason away.
    std::wstring text = (ControlErrorNumber() != 0 ? L"ReportViewProError01: [" : L"ReportViewProError02: [") +
                        std::to_wstring(subcode) + L"]/[" + std::to_wstring(line) + L"]";
    if (ControlErrorNumber() != 0)
        text += L"/[" + std::to_wstring(int(ControlErrorNumber())) + L"] - [" + ControlErrorText() + L"]";
    else
        text += L" - ";
    // A renderer that could not be created is the cause itself: its text stands in place of
    // the system's message for the handle error it leads to, and closes the text.
    const int32_t language = ModuleLanguage();
    const std::wstring rendererFailure = RendererFailure(language);
    const bool rendererMissing = !rendererFailure.empty();
    text += rendererMissing ? rendererFailure : SubcodeMessage(subcode, language);
    if (!rendererMissing) {
        switch (subcode) {
            case 1: case 6: case 13: case 14: case 87: case 111: case 122: case 1003: case 1411:
                text += L" ( #" + std::to_wstring(line) + L")";
                break;
            default: break;
        }
    }
    // Messages may bring line breaks of their own; they are removed so that the abort text is a
    // single line.
    std::wstring clean;
    for (wchar_t c : text)
        if (c != L'\r' && c != L'\n') clean += c;
    if (!rendererMissing) clean += L"]";
    // With a common object the caller gets SetAbortCode's answer, otherwise the bare subcode.
    if (m_job.common) return m_job.common->SetAbortCode(m_job.errorKey, CBstr(clean), subcode);
    return subcode;
}

// ---------------------------------------------------------------- titles

LONG CllInvoiceFiller::FillTitles(int32_t rowIndex) {
    if (!m_invoice) return -1;
    const Invoice& inv = *m_invoice;
    const bool copy = inv.request.bIsCopy;
    // The storno prefix wins over the copy prefix, which is added only where this one is empty. A
    // copied storno therefore shows as a copy only in INVOICE_REPRINT.
    std::wstring prefix = inv.request.bIsStorno ? Caption(4102) : L"";
    std::wstring summary, detail;
    // A reminder is tested first and so overrides a credit advice; both use one title for summary
    // and detail.
    if (inv.reminder.bReminderPresent) {
        wchar_t title[256];
        const int32_t language = Language();
        // Level 2 gives "2° " before the caption in French and Italian, "2. " in the other
        // languages.
        std::swprintf(title, 256, (language == 2 || language == 3) ? L"%d° %ls" : L"%d. %ls",
                      int(inv.reminder.lReminderLevel), Caption(4097).c_str());
        if (copy && prefix.empty()) prefix = Caption(4109);
        summary = detail = prefix + title;
    } else if (!inv.request.bCreditAdvice) {
        if (copy && prefix.empty()) prefix = Caption(4109);
        summary = prefix + Caption(m_shortLineMode ? 4115 : 4103);
        LONG detailId;
        // The dental technician's caption 4117 applies to payant invoices and to the short-line
        // form; an ordinary garant invoice takes 4104 whatever the role.
        if (inv.tiers.eTiersMode == enTiersPayant)
            detailId = inv.request.eRoleType == enRoleDentalTechnician ? 4117 : 4105;
        else if (!m_shortLineMode)
            detailId = 4104;
        else
            detailId = inv.request.eRoleType == enRoleDentalTechnician ? 4117 : 4116;
        detail = prefix + Caption(detailId);
    } else {
        // A credit advice never gets the copy prefix, only the storno one.
        summary = detail = prefix + Caption(4106);
    }
    SetField(rowIndex, L"DOCUMENT_TITLE_SUMMARY", summary);
    SetField(rowIndex, L"DOCUMENT_TITLE_DETAIL", detail);
    SetField(rowIndex, L"INVOICE_REPRINT", Caption(copy ? 4200 : 4201));
    return 0;
}

// ---------------------------------------------------------------- dump

std::string CllInvoiceFiller::DumpFieldMap() {
    std::wstring out;
    m_fieldMap.Clear();
    if (FillFields() == 0) return "#fill failed\n";
    // Written out before any row is fetched, since the rows store their fields in the map as well.
    for (const FieldMap::Entry* entry : m_fieldMap.InOrder())
        out += entry->first + L"=" + EscapeDump(entry->second) + L"\n";
    std::vector<FieldMap::Entry> row;
    // Set only after the invoice fields are filled, so that the blocks below hold row fields
    // alone. It points to a local vector and has to be reset before this method returns.
    m_rowCapture = &row;
    for (int32_t index = 0;; ++index) {
        // Emptied for each row, else a block would repeat the fields of the rows before it.
        row.clear();
        const bool more = FetchRow(index == 0, index, &m_fieldMap);
        if (!more) break;
        out += L"#row " + std::to_wstring(index + 1) + L"\n";
        for (const auto& [name, value] : row) out += name + L"=" + EscapeDump(value) + L"\n";
    }
    m_rowCapture = nullptr;
    if (const std::wstring* charge = m_fieldMap.Find(L"INVOICE_CHARGE_PRINTED"))
        out += L"#end\nINVOICE_CHARGE_PRINTED=" + *charge + L"\n";
    return sys::ToUtf8(out);
}

// ---------------------------------------------------------------- text formats

// A cut ends on a grapheme boundary (rechnova::GraphemeCut, the cut of the file and the QR
// payload): never between a letter and its marks, inside a flag or a joiner sequence.
std::wstring CllInvoiceFiller::CutText(const std::wstring& text, long n) {
    if (n < 1 || text.empty()) return L"";
    // The cast relies on the check above: a negative n would turn into a huge size and return the
    // whole text.
    if (static_cast<size_t>(n) >= text.size()) return text;
    return text.substr(0, rechnova::GraphemeCut(text, static_cast<size_t>(n)));
}

std::wstring CllInvoiceFiller::CutTextEllipsis(const std::wstring& text, long n) {
    if (n < 1 || text.empty()) return L"";
    if (static_cast<size_t>(n) >= text.size()) return text;
    // One position is kept for the ellipsis, so the result stays within n: "Abcdef" with n = 4
    // gives "Abc…".
    return text.substr(0, rechnova::GraphemeCut(text, static_cast<size_t>(n - 1))) + L"\u2026";
}

std::wstring CllInvoiceFiller::ZipWithCountry(const std::wstring& zip, const std::wstring& countryCode) {
    const std::wstring country = rechnova::ForeignCountryCode(countryCode);
    // Where ForeignCountryCode gives "DE", zip 79098 becomes "DE-79098"; where it gives nothing,
    // the zip stands alone.
    return country.empty() ? zip : country + L"-" + zip;
}

std::wstring CllInvoiceFiller::PhoneText(const PhoneRecord& phone) {
    std::wstring text;
    const std::wstring international = phone.bstrInternationalCode.str();
    // A code containing 41 is left out and the number keeps its national form. Other codes get a
    // plus sign unless they already start with "+" or "00".
    if (!international.empty() && international.find(L"41") == std::wstring::npos)
        text = (international.rfind(L"+", 0) == 0 || international.rfind(L"00", 0) == 0) ? international
                                                                                         : L"+" + international;
    std::wstring local = phone.bstrLocalCode.str();
    if (!local.empty()) {
        if (!text.empty()) {
            // The leading zero is dropped only behind an international code: "49", "089", "123"
            // give "+49 89 123", while "41", "044", "123" give "044 123".
            if (local[0] == L'0') local.erase(0, 1);
            text += L" " + local;
        } else {
            text = local;
        }
    }
    if (!text.empty()) text += L" ";
    return text + phone.bstrNumber.str();
}

std::wstring CllInvoiceFiller::GlnText(const std::wstring& gln) {
    // This one number prints as 13 blanks, as many as it has digits, so the field is blank but not
    // empty.
    return gln == L"2099999999998" ? std::wstring(13, L' ') : gln;
}

std::wstring CllInvoiceFiller::FormatQRAmount(int32_t esrType, double amount) {
    // One rule with the payload: what the QR symbol carries is what the slip prints.
    const auto cents = QrAmountCents(esrType, amount);
    // An amount for which QrAmountCents has no value prints as empty text.
    return cents ? QrPrintedAmountText(*cents) : L"";
}

std::wstring CllInvoiceFiller::PlainNumberText(double value) {
    char text[64];
    // Independent of the locale, so the decimal sign is always a point. 15 digits hide binary
    // noise: 0.1 + 0.2 gives "0.3". Large values turn to exponent form, 1e15 giving "1e+15".
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);  // "%.15g"
    // A failed conversion yields an empty text instead of reading the unset buffer.
    return sys::FromUtf8(std::string(text, written.ec == std::errc() ? written.ptr : text));
}

}  // namespace rechnova::print
