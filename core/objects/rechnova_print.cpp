// The print road of the manager: Print, PrintAdjust and PrintSetup, the print
// driver (DoPrint, RunPrintJob with the image steps), the jobs of a template
// with their form variants, and the PDF and EMF output of the jobs' pages.
#include "model/amounts.h"
#include "objects/generalinvoicerequest.h"
#include "objects/generalinvoiceresult.h"
#include "objects/rechnova.h"
#include "objects/textintake.h"

#include "print/llinvoice.h"
#include "print/printjob.h"
#include "print/paymentrefusal.h"
#include "print/printprofile.h"
#include "print/slips/paymentpart.h"
#include "print/slips/slipart.h"
#include "print/symbols/qrsymbol.h"
#include "print/symbols/symbolfiles.h"

#include <boxedlist.h>
#include <reportattributes.h>
#include <reportform.h>

#include <rechnova/asciicase.h>
#include <rechnova/qrbilltext.h>
#include <rechnova/errortable.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <unistd.h>

using rechnova::core::ReplayText;
using rechnova::core::RunFrame;
using rechnova::print::OutputGroup;
using rechnova::print::PrintArgList;
using rechnova::print::PrintJob;

namespace {

// Bits of the generation attributes read by the print road.
constexpr LONG kGenerateV430 = 524288;  // no name in the type library

// Error ids of the print road.
using rechnova::ErrorId;
using rechnova::ErrorNumber;
constexpr LONG kErrorTokenCodingLine = ErrorNumber(ErrorId::CodingLineFailed);
constexpr LONG kErrorTemplate = ErrorNumber(ErrorId::PrintTemplateInvalid);
constexpr LONG kErrorOutputFile = ErrorNumber(ErrorId::PrintOutputFailed);
constexpr LONG kErrorTextNotDrawn = ErrorNumber(ErrorId::PrintTextNotDrawn);
constexpr LONG kErrorNoDisplay = ErrorNumber(ErrorId::PrintNeedsDisplay);
constexpr LONG kErrorQrSymbol = ErrorNumber(ErrorId::QrCreditorData);
constexpr LONG kErrorNoTemplateFile = ErrorNumber(ErrorId::TemplateFileInvalid);
// The composed detail canvas is drawn at 96 dpi.
constexpr int32_t kTwipsPerCanvasPixel = 1440 / 96;

// Timestamp values that select the special modes of a print.
constexpr LONG kAdjustModeA = -42;
constexpr LONG kAdjustModeB = -21;
constexpr LONG kPreviewMode1 = -123456781;
constexpr LONG kPreviewMode2 = -123456782;

// Texts of the form variants.
constexpr LONG kTextCopySummary = 4326;
constexpr LONG kTextDebitorSummary = 4328;
constexpr LONG kTextCopyDetail = 4329;
constexpr LONG kTextReprintYes = 4200;

std::wstring W(const std::string& utf8) { return rechnova::sys::FromUtf8(utf8); }
std::string U(const std::wstring& wide) { return rechnova::sys::ToUtf8(wide); }

bool Contains(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }

LONG TargetVersionOf(LONG attributes) {
    LONG version = 450;
    if (attributes & kGenerateV430) version = 430;
    if (attributes & enGenerateDowngradeToV440) version = 440;
    return version;
}

bool IsAdjustMode(LONG timestamp) { return timestamp == kAdjustModeA || timestamp == kAdjustModeB; }
bool IsPreviewMode(LONG timestamp) { return timestamp == kPreviewMode1 || timestamp == kPreviewMode2; }

// Dialogs need a display in a process that is no server (DialogsAllowed) and the dialogs
// library. A process without terminal and login session, as the desktop starts it, may show them.
bool DisplayAvailable() {
    return rechnova::print::DialogsAllowed(CRechnova::IsForcedAsService()) &&
           rechnova::print::InteractiveDialogs() != nullptr;
}

// The amount boxes of the orange and red slip: one character a box of the slip's grid (0.2
// inch), so a field holds as many as its object on the form is wide. The one width rule of
// every amount field on every form.
constexpr int32_t kSlipBoxTwips = 288;

// The first amount field that the job's form draws too narrow for every character of the
// amount due (francs and rappen as the slip prints them): its object's name; empty when all fit.
// An object whose text a print argument replaces (a voided or blank amount) prints no amount.
std::wstring AmountFieldTooNarrow(const PrintJob& job, int64_t cents) {
    rechnova::reportview::FormScript form;
    std::string error;
    if (!rechnova::reportview::LoadFormFile(U(job.formFile), &form, &error)) return L"";  // the job reports it
    const size_t francs = std::to_string(cents / 100).size();
    const struct {
        const char* field;
        size_t characters;
    } fields[] = {{"{ESR_AMOUNT_FRANCS_CELLS}", francs}, {"{ESR_AMOUNT_RAPPEN_CELLS}", 2}};
    for (const auto& section : form.sections)
        for (const auto& object : section.objects) {
            const std::wstring name = W(object.name);
            if (std::any_of(job.args.begin(), job.args.end(), [&](const auto& arg) { return arg.key == name; }))
                continue;
            for (const auto& field : fields)
                if (object.text.find(field.field) != std::string::npos &&
                    size_t(object.width / kSlipBoxTwips) < field.characters)
                    return name;
        }
    return L"";
}

// The font and the width inside its margins of the job's boxes of the payment part's and the
// receipt's texts ({QR_INFORMATION}, {QR_RECEIPTINFORMATION}); the filler keeps the default
// forms' where the form has none.
void TakeQrInformationBox(const PrintJob& job, rechnova::print::FillerJob* filler) {
    namespace view = rechnova::reportview;
    view::FormScript form;
    std::string error;
    if (!view::LoadFormFile(U(job.formFile), &form, &error)) return;  // the job reports it
    const struct {
        const char* field;
        rechnova::print::BoxFont* font;
        int32_t* width;
    } boxes[] = {{"{QR_INFORMATION}", &filler->qrInformationFont, &filler->qrInformationWidth},
                 {"{QR_RECEIPTINFORMATION}", &filler->qrReceiptFont, &filler->qrReceiptWidth}};
    for (const auto& box : boxes) {
        bool found = false;
        for (const auto& section : form.sections)
            for (const auto& object : section.objects)
                if (!found && object.text.find(box.field) != std::string::npos) {
                    view::DrawStyle style;
                    view::ApplyAttributeSet(view::ParseAttributes(object.attributes), &style);
                    *box.font = {view::FontFamily(style), style.fontSize, style.bold, style.italic};
                    *box.width = object.width - 2 * style.marginHorz;
                    found = true;
                }
    }
}

// The session-log line of the characters that a print's pages draw as boxes: the characters,
// then each with its place as the page has it (the session log's comment writer turns what its
// code page lacks into codes and escapes line ends and tabs, so the place reads back whole).
std::wstring BoxedCharactersLine(const std::vector<rechnova::reportview::BoxedCharacter>& boxed) {
    using rechnova::reportview::BoxedCode;
    std::vector<char32_t> codes;
    for (const auto& entry : boxed)
        if (std::find(codes.begin(), codes.end(), entry.code) == codes.end()) codes.push_back(entry.code);
    const bool one = codes.size() == 1;
    std::wstring text = one ? L"character " : L"characters ";
    for (size_t i = 0; i < codes.size(); ++i) text += (i ? L", " : L"") + W(BoxedCode(codes[i]));
    text += one ? L" has no font and is drawn as a box: " : L" have no font and are drawn as boxes: ";
    for (size_t i = 0; i < boxed.size(); ++i) {
        const std::wstring place = W(boxed[i].place);
        text += (i ? L"; " : L"") + (one ? place : W(BoxedCode(boxed[i].code)) + L" in " + place);
    }
    return text;
}

void RemoveFiles(const std::vector<std::wstring>& files) {
    for (const std::wstring& file : files) rechnova::sys::RemoveBeside(U(file));
}

}  // namespace

// ================================================================ jobs and variants

// The manager as the template step sees it.
class CRechnova::PrintJobMaker : public rechnova::print::PrintJobSource {
public:
    PrintJobMaker(CRechnova& manager, LONG version, bool addressRight)
        : m_manager(manager), m_version(version), m_addressRight(addressRight) {}

    bool IsTiersPayant() const override { return m_manager.GetRequest()->tiers.eTiersMode == enTiersPayant; }
    bool IsLawOrg() const override { return m_manager.GetRequest()->law.eLawType == enORG; }
    void Trace(const std::string& line, int level) override {
        if (CInvoiceBase* base = m_manager.GetInvoiceBase()) base->Trace(rechnova::sys::FromUtf8(line), level);
    }
    bool MakePrintJob(const std::wstring& key, const std::wstring& formFile, const std::wstring& iniFolder,
                      const std::wstring& argText, int position, PrintJob* job) override {
        return m_manager.MakePrintJob(m_version, m_addressRight, key, formFile, iniFolder, argText, position, job);
    }

private:
    CRechnova& m_manager;
    LONG m_version;
    bool m_addressRight;
};

bool CRechnova::MakePrintJob(LONG lTargetVersion, bool bAddressRight, const std::wstring& key,
                             const std::wstring& formFile, const std::wstring& iniFolder, const std::wstring& argText,
                             int position, PrintJob* job) {
    using namespace rechnova::print;
    *job = PrintJob();
    job->position = position;
    const CGeneralInvoiceRequest& request = *GetRequest();
    const std::wstring module = W(CInvoiceBase::GetModuleDirectory());
    if (formFile.empty()) {
        wchar_t variant = request.hospital.eTreatmentType == enStationary ? L'H' : L'G';
        std::wstring name = MakeFormName(key, variant, request.eDataLanguage, lTargetVersion, bAddressRight);
        std::wstring path = LocateFormFile(name, iniFolder, module);
        if (!RegularFileExists(path)) return false;
        job->printKey = key;
        job->formFile = path;
        job->profileFile = ResolveDataFile(path, iniFolder, module);
        // A biller's own form lies beside the profile, named after it with the biller's GLN;
        // only a GLN of 13 digits is put into a file name.
        std::wstring gln = request.biller.bstrEAN.str();
        if (gln.size() == 13 && gln.find_first_not_of(L"0123456789") == std::wstring::npos) {
            std::wstring own = ReplaceAll(job->profileFile, L".vpd", L"_" + gln + L".vps");
            if (RegularFileExists(own)) job->formFile = own;
        }
    } else {
        if (!RegularFileExists(formFile)) return false;
        job->printKey = key;
        job->formFile = formFile;
        job->profileFile = ResolveDataFile(formFile, iniFolder, module);
    }
    ParsePrintArgs(argText, position, job, [this](const std::string& line, int level) {
        if (m_pInvoiceBase) m_pInvoiceBase->Trace(rechnova::sys::FromUtf8(line), level);
    });
    AddFormVariantFields(&job->args, key);
    AddEsrAmountBlanks(&job->args, key);
    return true;
}

std::wstring CRechnova::MakeTokenCodingLine() {
    const CGeneralInvoiceRequest& request = *GetRequest();
    const std::wstring token = request.processing.bstrTCToken.str();
    double due = request.balance.dAmountDue;
    if ((m_lGenerationAttributes & enExcludeCodinglinesInPrint) || !rechnova::print::IsPayable(request) ||
        token.empty() || token == L"01" || !request.esr.bPresent)
        return L"";
    std::wstring line, reference;
    LONG type = request.esr.eEsrType;
    if (!m_pInvoiceBase->BuildESRCodingLine(&type, &due, request.esr.bstrReferenceNumber.str(),
                                            request.esr.bstrParticipantNumber.str(), token, line, reference)) {
        // The failure is recorded; the slip keeps an empty coding line rather than a status number.
        m_pInvoiceBase->RaiseError(FALSE, kErrorTokenCodingLine, this);
        return L"";
    }
    return line;
}

void CRechnova::AddFormVariantFields(PrintArgList* list, const std::wstring& key) {
    using rechnova::print::PushPrintArg;
    const CGeneralInvoiceRequest& request = *GetRequest();
    const bool payant = request.tiers.eTiersMode == enTiersPayant;
    // A QR-bill set, or one whose setter refused its last call (whichever check refused it, the
    // record marked present or not): the copies that leave its payment part out are the same.
    const bool qrBill = request.esrQR.bPresent || (request.slipRefusal.bRefused && request.slipRefusal.bQrBill);
    const LONG language = request.eDataLanguage;
    auto text = [language](LONG id) { return std::wstring(CInvoiceBase::LoadErrorText(language, id).str()); };

    enum Party { kPatient, kInsurance, kGuarantor, kDebitor };
    struct Row {
        const wchar_t* key;
        const char* garant;
        Party garantParty;
        const char* payant;
        Party payantParty;
    };
    static const Row kSummaryRows[] = {
        {L"summary4patient", "S1", kPatient, "S1", kPatient},
        {L"summary4hc", "S1", kInsurance, "S5", kInsurance},
        {L"summary4guarantor", "S2", kGuarantor, "S1", kGuarantor},
        {L"summary4debitor", "S3", kDebitor, "S4", kDebitor},
        {L"summary", "S3", kDebitor, "S4", kDebitor},
    };
    static const Row kDetailRows[] = {
        {L"detail4patient", "D1", kPatient, "D1", kPatient},
        {L"detail4hc", "D2", kInsurance, "D5", kInsurance},
        {L"detail4guarantor", "D3", kGuarantor, "D1", kGuarantor},
        {L"detail4debitor", "D4", kDebitor, "D6", kDebitor},
        {L"detail", "D4", kDebitor, "D6", kDebitor},
    };
    const Row* row = nullptr;
    for (const Row& candidate : kSummaryRows)
        if (!row && Contains(key, candidate.key)) row = &candidate;
    for (const Row& candidate : kDetailRows)
        if (!row && Contains(key, candidate.key)) row = &candidate;
    if (!row) return;
    const std::string variant = payant ? row->payant : row->garant;
    const Party party = payant ? row->payantParty : row->garantParty;

    bool forPatientInsteadOfInsurer = false;
    if (m_printReceiver.address.eAddressType == enAddressUndefined) {
        // The insurer's copy of a tiers garant invoice goes to the patient, who passes it on: without
        // an insurer it is addressed to the patient rather than printed with an empty window.
        const bool noInsurer = request.insurance.address.eAddressType == enAddressUndefined;
        switch (party) {
        case kInsurance:
            if (payant || !noInsurer) {
                m_printReceiver = request.insurance;
                // In tiers payant the insurer's copy is the debitor's (its payment part and
                // symbols are the payment's): without a debitor it is refused as the file is.
                if (payant) m_bPrintToDebitor = true;
                break;
            }
            forPatientInsteadOfInsurer = true;
            [[fallthrough]];
        case kPatient:
            m_printReceiver.Clear();
            m_printReceiver.address = request.patient.address;
            break;
        case kGuarantor: m_printReceiver = request.guarantor; break;
        case kDebitor:
            m_printReceiver = request.debitor;
            m_bPrintToDebitor = true;
            break;
        }
    }

    auto push = [list](const wchar_t* name, const std::wstring& value) { PushPrintArg(list, name, value); };
    auto excludeIfNotDebitor = [&] {
        // An insurer's copy addressed to the patient in the insurer's place still leaves the slip out.
        if (qrBill && (forPatientInsteadOfInsurer || !rechnova::print::IsSameAddress(m_printReceiver.address, request.debitor.address)))
            m_lGenerationAttributes |= enExcludeESRInPrint;
    };
    auto voidSlip = [&] {
        push(L"ESR_AMOUNT_FRANCS_LEFT", L"XXXXXX");
        push(L"ESR_AMOUNT_FRANCS_RIGHT", L"XXXXXX");
        push(L"ESR_AMOUNT_RAPPEN_LEFT", L"XX");
        push(L"ESR_AMOUNT_RAPPEN_RIGHT", L"XX");
        push(L"ESR_RECEIVER_ADDRESS_LEFT", L"");
        push(L"ESR_RECEIVER_ADDRESS_RIGHT", L"");
        push(L"ESR_CODINGLINE1", L"");
        push(L"ESR_CODINGLINE2", L"");
    };
    auto tokenCodingLine = [&] {
        if (request.processing.bstrTCToken.IsEmpty()) return;
        push(L"ESR_CODINGLINE1", MakeTokenCodingLine());
        push(L"ESR_CODINGLINE2", L"");
    };
    const bool reminder = request.reminder.bReminderPresent;

    if (variant == "S1") {
        push(L"DOCUMENT_TITLE_SUMMARY", text(kTextCopySummary));
        push(L"DOCUMENT_SENTTO", L"");
        push(L"PAYMENT_PERIOD", L"");
        if (qrBill)
            excludeIfNotDebitor();
        else
            voidSlip();
    } else if (variant == "S2") {
        if (reminder) push(L"DOCUMENT_SENTTO", L"");
        excludeIfNotDebitor();
    } else if (variant == "S3") {
        if (reminder) push(L"DOCUMENT_SENTTO", L"");
    } else if (variant == "S4" || variant == "S5") {
        push(L"DOCUMENT_TITLE_SUMMARY", text(kTextDebitorSummary));
        push(L"DOCUMENT_SENTTO", L"");
        if (variant == "S5") excludeIfNotDebitor();
    } else if (variant == "D1") {
        push(L"DOCUMENT_TITLE_DETAIL", text(kTextCopyDetail));
        push(L"INVOICE_REPRINT", text(kTextReprintYes));
        if (qrBill) {
            excludeIfNotDebitor();
        } else {
            push(L"ESR_CODINGLINE1", L"");
            push(L"ESR_CODINGLINE2", L"");
        }
    } else if (variant == "D2" || variant == "D3") {
        if (qrBill)
            excludeIfNotDebitor();
        else
            tokenCodingLine();
        if (variant == "D2") {
            push(L"DOCUMENT_TITLE_DETAIL", text(kTextCopyDetail));
            push(L"INVOICE_REPRINT", text(kTextReprintYes));
        }
    } else if (variant == "D4") {
        if (!qrBill) tokenCodingLine();
    } else if (variant == "D5") {
        excludeIfNotDebitor();
    }
}

void CRechnova::AddEsrAmountBlanks(PrintArgList* list, const std::wstring& /*key*/) {
    const LONG type = GetRequest()->esr.eEsrType;
    if (type != en9to16or27plus && type != 3) return;
    for (const wchar_t* name : {L"ESR_AMOUNT_FRANCS_LEFT", L"ESR_AMOUNT_FRANCS_RIGHT", L"ESR_AMOUNT_RAPPEN_LEFT",
                                L"ESR_AMOUNT_RAPPEN_RIGHT"})
        rechnova::print::PushPrintArg(list, name, L"");
}

// ================================================================ image predicates

bool CRechnova::WantEsrGeometry(LONG lTargetVersion) {
    const CGeneralInvoiceRequest& request = *GetRequest();
    if (lTargetVersion >= 450 && request.request.bIsStorno) {
        m_lGenerationAttributes |= enExcludeESRInPrint;
        return false;
    }
    if (m_lGenerationAttributes & enExcludeESRInPrint) return false;
    if (lTargetVersion == 450 && request.esrQR.bPresent) {
        m_lGenerationAttributes &= ~LONG(enIncludeGeometryInPrint);
        if (!(m_lGenerationAttributes & enExcludeQRPaymentMarkingInPrint))
            m_lGenerationAttributes |= enIncludeGeometryInPrint;
    }
    return (m_lGenerationAttributes & enIncludeGeometryInPrint) != 0;
}

bool CRechnova::WantQRPaymentPart() {
    const CGeneralInvoiceRequest& request = *GetRequest();
    if (request.request.bIsStorno || (m_lGenerationAttributes & enExcludeCodinglinesInPrint)) return false;
    // Nothing payable (a credit, nothing due): the payment part is voided, without a symbol.
    if (!rechnova::print::IsPayable(request)) return false;
    return request.esrQR.bPresent;
}

bool CRechnova::PlacesQrBill(const PrintJob& job) {
    if (!WantQRPaymentPart() || (m_lGenerationAttributes & (enExcludeESRInPrint | enExcludeCodinglinesInPrint)))
        return false;
    if (Contains(job.printKey, L"summary")) return true;
    const std::wstring key = rechnova::AsciiLower(job.printKey);
    return GetRequest()->tiers.eTiersMode == enTiersPayant && Contains(job.printKey, L"detail") &&
           key != L"detail4guarantor" && key != L"detail4patient";
}

bool CRechnova::PrintsSlipData(const PrintJob& job, LONG lTargetVersion) {
    const CGeneralInvoiceRequest& request = *GetRequest();
    // Nothing payable: the slip is voided, without coding line; the DataMatrix carries none.
    if ((!request.esr.bPresent && !request.esrRed.bPresent) || !rechnova::print::IsPayable(request)) return false;
    if (Contains(job.printKey, L"summary")) return !(m_lGenerationAttributes & enExcludeESRInPrint);
    if (!Contains(job.printKey, L"detail")) return false;
    // The detail forms print the coding line but the patient's copy (its variant blanks it), and
    // the DataMatrix of a detail carries it.
    const bool codingLine = !(m_lGenerationAttributes & enExcludeCodinglinesInPrint) &&
                            !Contains(rechnova::AsciiLower(job.printKey), L"detail4patient");
    return codingLine || (WantDataMatrix(lTargetVersion) && rechnova::print::DataMatrixWanted(request));
}

bool CRechnova::TakesSlipRecord(const PrintJob& job, LONG lTargetVersion) {
    const CGeneralInvoiceRequest& request = *GetRequest();
    if (!request.esr.bPresent && !request.esrRed.bPresent) return false;
    // In tiers payant the header of every form, the patient's copies included, shows the slip's
    // account and reference, payable or not.
    if (request.tiers.eTiersMode == enTiersPayant) return true;
    return PrintsSlipData(job, lTargetVersion);
}

LONG CRechnova::RefuseUnpayable(const rechnova::print::PaymentShown& shown) {
    const auto refusal = rechnova::print::WhyNotPayable(*m_pInvoiceBase, *GetRequest(), shown);
    if (!refusal) return 0;
    return m_pInvoiceBase->SetAbortCode(this, CBstr(refusal->text), CInvoiceBase::ErrorStatus(refusal->error));
}

LONG CRechnova::RefuseRefusedSetter() {
    const auto& refusals = GetRequest()->setterRefusals;
    if (refusals.empty()) return 0;
    // The call's own text, which names its argument ("SetTiers(dAmountPrepaid): ...").
    const SetterRefusalRecord& first = refusals.front();
    return m_pInvoiceBase->SetAbortCode(this, first.bstrText, first.lStatus);
}

LONG CRechnova::RefuseRefusedTransport(bool signing, bool encryption) {
    const TransportGroup& transport = GetRequest()->transport;
    if (signing && transport.bPasswordRefused) {
        // The table's text, and the call that gave the file without its password.
        const CBstr text = m_pInvoiceBase->GetErrorText(rechnova::ErrorNumber(rechnova::ErrorId::PfxPassword));
        return m_pInvoiceBase->SetAbortCode(this, CBstr(text.str() + L" (IGeneralInvoiceRequest::SetTransport)"),
                                            CInvoiceBase::ErrorStatus(rechnova::ErrorId::PfxPassword));
    }
    if (signing && !transport.bstrAskedPFXFile.IsEmpty() && !transport.bSigningAvailable)
        return m_pInvoiceBase->RaiseError(rechnova::ErrorId::PfxMissing, this, transport.bstrAskedPFXFile.GetBSTR());
    if (encryption && !transport.bstrAskedDERFile.IsEmpty() && !transport.bEncryptionAvailable)
        return m_pInvoiceBase->RaiseError(rechnova::ErrorId::DerMissing, this, transport.bstrAskedDERFile.GetBSTR());
    return 0;
}

bool CRechnova::HasLogo() { return !m_logoFile.empty(); }

bool CRechnova::WantDataMatrix(LONG lTargetVersion) {
    const CGeneralInvoiceRequest& request = *GetRequest();
    return !request.request.bIsStorno && request.law.eLawType != enORG &&
           (lTargetVersion == 440 || lTargetVersion == 450) && request.tiers.eTiersMode == enTiersGarant;
}

// ================================================================ the driver

namespace {

// The filler of a version, set up for one job of this manager.
std::unique_ptr<rechnova::print::CllInvoiceFiller> MakeFiller(CRechnova& manager, LONG version, LONG language,
                                                             const PrintArgList* args) {
    using namespace rechnova::print;
    FillerJob job;
    job.common = manager.GetInvoiceBase();
    job.errorKey = &manager;
    job.targetVersion = version;
    job.language = language;
    job.generationAttributes = manager.m_lGenerationAttributes;
    job.modus = manager.GetModus();
    if (args)
        for (const PrintArg& arg : *args) job.printArguments.emplace_back(arg.key, arg.value);
    job.receiver = manager.m_printReceiver;
    job.senderId = manager.m_bstrSenderID.str();
    const Invoice* invoice = manager.GetRequest();
    if (version == 450) return std::make_unique<CllInvoice450>(invoice, std::move(job));
    return std::make_unique<CllInvoice440>(invoice, std::move(job));
}

// Temporary bitmaps of one job, deleted with it.
class TempFiles {
public:
    explicit TempFiles(CRechnova& manager) : m_manager(manager) {}
    ~TempFiles() {
        for (const std::string& file : m_files) ::unlink(file.c_str());
    }
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    std::string Make(const char* suffix = ".bmp") {
        errno = 0;
        std::string file = m_manager.GetTmpFilename(suffix);
        m_error = file.empty() ? (errno ? errno : ENOENT) : 0;
        if (!file.empty()) m_files.push_back(file);
        return file;
    }
    // Why the last Make gave no name (the system's error number), else 0.
    int Error() const { return m_error; }

private:
    CRechnova& m_manager;
    std::vector<std::string> m_files;
    int m_error = 0;
};

}  // namespace

LONG CRechnova::RunPrintJob(const PrintJob& job, bool bRowOrder, bool bAddressRight, LONG lTargetVersion,
                            LONG* plTimestamp, std::vector<std::wstring>* pages, bool soleJobOfFile,
                            std::vector<rechnova::reportview::BoxedCharacter>* boxed) {
    using namespace rechnova::print;
    CGeneralInvoiceRequest& request = *GetRequest();
    const LONG entry = *plTimestamp;
    const bool adjust = IsAdjustMode(entry);
    const int previewMode = entry == kPreviewMode1 ? 1 : entry == kPreviewMode2 ? 2 : 0;
    const bool direct = m_ePrintPreview == enNo && !adjust;

    std::unique_ptr<CllInvoiceFiller> filler = MakeFiller(*this, lTargetVersion, request.eDataLanguage, &job.args);
    TakeQrInformationBox(job, &filler->Job());
    if (s_printSeen) s_printSeen->Job(*this, filler->Job());
    std::wstring tag;
    if (direct) tag = std::to_wstring(m_lInstanceId) + L"_" + std::to_wstring(++m_lPrintJobCounter);
    LONG status = filler->LoadForm(job.formFile, job.profileFile, tag, lTargetVersion,
                                   std::to_wstring(request.GetRequestTimestamp()));
    filler->SetRowOrder(bRowOrder ? 1 : 0);
    filler->SetFollowsPages(!pages->empty());
    if (status != 0) return status;
    if (adjust) {
        (void)filler->RunDialog();
        return 0;
    }

    // File output: the pages of a PDF job go into page files in the working folder, those of an
    // EMF job into the job's output folder.
    const bool fileOutput = direct && job.fileOutput;
    filler->SetNoPrint(direct && job.noPrint);
    if (fileOutput && job.emfMode) filler->SetEmfPrefix(job.outputFolder);
    if (fileOutput && !job.emfMode) {
        // The PDF is made in this process (WritePdfFiles): its pages stay in memory under the
        // names of page files in the working folder, drawn as they were built.
        filler->SetPageFilePrefix(W(GetWorkingDir()));
        filler->SetKeepPages(true);
        filler->SetDraftPdf(soleJobOfFile);
    }
    filler->SetSlipPage(false, true);

    // The image steps.
    TempFiles temp(*this);
    const bool summary = Contains(job.printKey, L"summary");
    const bool detail = Contains(job.printKey, L"detail");
    const bool ambulatory = request.hospital.eTreatmentType != enStationary;
    const bool interactive = !IsRunAsService() && !IsForcedAsService();
    bool geometrySet = false;
    // A file of the job that could not be created or written fails the job as its output file
    // does, naming the file and the system's reason: never as data of the invoice.
    // The text is the module language's: what could not be written, the file, the reason.
    auto writeFailed = [&](rechnova::ErrorId what, const std::string& file, int error, const wchar_t* method = L"") {
        const int32_t language = m_pInvoiceBase->language;
        std::wstring text = method + rechnova::TableText(language, what);
        if (!file.empty()) text += L" (" + W(file) + L")";
        text += L": " + rechnova::SystemReasonText(language, error);
        return m_pInvoiceBase->RaiseError(FALSE, kErrorOutputFile, this, text.c_str());
    };
    // The picture file of a part of the page; 0, or the job's failure where it cannot be written
    // (a picture that cannot be made for another reason leaves its part out, as before).
    auto writePicture = [&](rechnova::ErrorId what, std::string* file, const std::function<bool(const std::string&)>& make) -> LONG {
        *file = temp.Make(".paths");
        if (file->empty()) return writeFailed(what, "", temp.Error());
        if (make(*file)) return 0;
        const int error = errno;
        const std::string failed = *file;
        file->clear();
        return error ? writeFailed(what, failed, error) : 0;
    };
    // The QR-bill's payment part is drawn as vectors (a path picture) into the bottom 105 mm of
    // the page: the receipt 62 mm and the payment part 148 mm wide, the symbol 46 mm square.
    // 0 when placed or left out, else the job's failure.
    auto placePaymentPart = [&](const QrBillTexts& texts, const SymbolMatrix* symbol, unsigned parts, bool* placed) {
        std::string picture;
        if (LONG failed = writePicture(rechnova::ErrorId::JobPaymentPartPicture, &picture, [&](const std::string& file) {
                return WriteQrBillPartPicture(file, texts, symbol, parts);
            }))
            return failed;
        if (picture.empty()) return LONG(0);
        filler->SetImageSpec(L"ESR_GEOMETRY", W(picture), 0, kPartPictureTop, kPartPictureWidth, kPartPictureHeight,
                             kSlotEsrGeometry);
        if (placed) *placed = true;
        return LONG(0);
    };
    if (summary && WantEsrGeometry(lTargetVersion)) {
        if (request.esrQR.bPresent) {
            if (LONG failed = placePaymentPart(QrBillTexts{}, nullptr, kSlipLines, &geometrySet)) return failed;
        } else {
            std::string geometry = GetGeometryBitmap();
            if (!geometry.empty()) {
                // The slip drawn as vectors like the payment part; the bitmap where that fails.
                std::string picture;
                if (LONG failed = writePicture(rechnova::ErrorId::JobSlipPicture, &picture, [&](const std::string& file) {
                        return WriteSlipGeometryPicture(file, request.esrRed.bPresent);
                    }))
                    return failed;
                if (!picture.empty()) geometry = picture;
                filler->SetImageSpec(L"ESR_GEOMETRY", W(geometry), 10, 10920, 11900, 5920, kSlotEsrGeometry);
                geometrySet = true;
            }
        }
    }
    QrSymbol symbol;
    std::string payload;
    auto qrSymbol = [&](bool levelM, std::string* file) -> LONG {
        *file = temp.Make();
        if (file->empty()) return writeFailed(rechnova::ErrorId::JobQrSymbolFile, "", temp.Error(), L"getEsrQRBMP: ");
        std::string error;
        int writeError = 0;
        if (getEsrQRBMP(levelM, *file, 0, &error, &symbol, &payload, &writeError)) return 0;
        // No payment part is printed without its symbol; a symbol that could not be written is
        // the job's output that failed, never the invoice's data.
        if (writeError) return writeFailed(rechnova::ErrorId::JobQrSymbolFile, *file, writeError, L"getEsrQRBMP: ");
        return m_pInvoiceBase->RaiseError(FALSE, kErrorQrSymbol, this, W("getEsrQRBMP: " + error).c_str());
    };
    // A symbol on a detail form: as vectors at the form's object, or (service mode) on the
    // blank canvas that goes beneath the page where the closing section lands.
    auto placeSymbol = [&](const SymbolMatrix& modules, bool qr, const wchar_t* name, ImageSlotId slot) -> LONG {
        std::string picture;
        if (LONG failed = writePicture(qr ? rechnova::ErrorId::JobQrSymbolPicture : rechnova::ErrorId::JobDataMatrixPicture, &picture,
                                       [&](const std::string& file) {
                                           return WriteSymbolPicture(modules, qr, !interactive, file);
                                       }))
            return failed;
        if (picture.empty()) return 0;
        const PixelRect rect = qr ? kBlankQrRect : kBlankDataMatrixRect;
        if (interactive) {
            const int32_t size = qr ? 1940 : 1390;
            filler->SetImageSpec(name, W(picture), 0, qr ? 14450 : 14500, size, size, slot);
        } else {
            filler->SetImageSpec(name, W(picture), 0, 10250, 2400, 6450, slot);
            filler->Slot(slot).symbolLeft = rect.x * kTwipsPerCanvasPixel;
        }
        return 0;
    };
    if (PlacesQrBill(job)) {
        if (summary) {
            std::string qr;
            if (LONG failed = qrSymbol(true, &qr)) return failed;
            // The receipt and the payment part print their party lines from what the symbol carries.
            filler->Job().qrPayload = payload;
            unsigned parts = kSlipSwissCross;
            if (geometrySet) parts |= kSlipLines;
            if (request.esrQR.eEsrType == enEsrQRplus) parts |= kSlipAmountMarks;
            if (LONG failed = placePaymentPart(QrBillTextsFromPayload(payload, request.eDataLanguage), &symbol.modules,
                                               parts, nullptr))
                return failed;
        }
        if (!summary) {
            if (!interactive) filler->SetSlipPage(true, ambulatory);
            std::string qr;
            if (LONG failed = qrSymbol(false, &qr)) return failed;
            if (LONG failed = placeSymbol(symbol.modules, true, L"ESRQR_DETAIL", kSlotEsrQr)) return failed;
        }
    }
    if (summary && HasLogo()) {
        filler->SetImageSpec(L"LOGO", W(m_logoFile), 0, 0, m_lLogoWidth, m_lLogoHeight, kSlotLogo);
        filler->Slot(kSlotLogo).side = bAddressRight;
    }
    if (detail && WantDataMatrix(lTargetVersion)) {
        if (!interactive) filler->SetSlipPage(true, ambulatory);
        std::string file = temp.Make();
        if (file.empty()) return writeFailed(rechnova::ErrorId::JobDataMatrixFile, "", temp.Error());
        SymbolMatrix modules;
        int writeError = 0;
        if (CreateDataMatrixBitmap(lTargetVersion, file, &modules, &writeError)) {
            if (LONG failed = placeSymbol(modules, false, L"DATAMATRIX", kSlotDataMatrix)) return failed;
        } else if (writeError) {
            return writeFailed(rechnova::ErrorId::JobDataMatrixFile, file, writeError);
        }
    }
    // The image steps may have changed the attributes; the fields follow them.
    filler->Job().generationAttributes = m_lGenerationAttributes;

    filler->SetPreviewMode(previewMode);
    filler->SetLanguage(m_eModuleLanguage);
    status = filler->Output(false, m_ePrintPreview == enYes, 1);
    for (const auto& entry : filler->BoxedCharacters())
        if (std::find(boxed->begin(), boxed->end(), entry) == boxed->end()) boxed->push_back(entry);
    *plTimestamp = filler->PreviewResult();
    // An EMF page that could not be written (it cannot hold every picture, the disk refused it)
    // fails the job as an output file that was asked for, naming the system's reason where
    // there is one.
    if (status != 0 && filler->OutputFailedPage() > 0) {
        std::wstring refusal =
            rechnova::print::EmfPageRefusalText(job, filler->OutputFailedPage(), m_pInvoiceBase->language);
        if (const int error = filler->OutputFailedError())
            refusal += L": " + rechnova::SystemReasonText(m_pInvoiceBase->language, error);
        status = m_pInvoiceBase->RaiseError(FALSE, kErrorOutputFile, this, refusal.c_str());
    }
    if (status != 0) {
        RemoveFiles(filler->EmfFiles());
        rechnova::print::CViewProBase::DropPages(filler->PageFiles());
        return status;
    }
    if (*plTimestamp > 0) *plTimestamp = request.GetRequestTimestamp();
    for (const auto* list : {&filler->EmfFiles(), &filler->PageFiles()})
        pages->insert(pages->end(), list->begin(), list->end());
    return 0;
}

LONG CRechnova::DoPrint(const std::wstring& printTemplate, bool bRowOrder, bool bAddressRight, LONG lTargetVersion,
                        LONG* plTimestamp) {
    using namespace rechnova::print;
    CGeneralInvoiceRequest& request = *GetRequest();
    // A setter of the head refused its last call: no page shows the part it left unset or stale.
    if (!IsAdjustMode(*plTimestamp))
        if (const LONG refused = RefuseRefusedSetter()) return refused;
    LONG status = request.DoFinalize(lTargetVersion, this);
    if (status != 0) return status;
    // The sums only the page makes lie within the invoice's maximum, as every figure of the file.
    for (const auto& [field, value] : rechnova::core::PageSumsOf(request).All())
        if (!rechnova::core::IsAmountWithinMaximum(value)) {
            const std::wstring amount = rechnova::core::DoubleToText(value);
            return m_pInvoiceBase->RaiseError(rechnova::ErrorId::AmountNotFinite, this, field, amount.c_str());
        }
    // The object adjustment (-42, -21) shows the forms only: it needs no printable invoice.
    const bool printsInvoice = !IsAdjustMode(*plTimestamp);
    // An empty request (also after a refused LoadXML) has no invoice to print: the print fails
    // with the error GetXML gives for it, rather than print a blank form.
    if (printsInvoice && !request.transport.bTransportPresent)
        return m_pInvoiceBase->RaiseError(rechnova::ErrorId::BlockUndefined, this, L"Transport",
                                          L"IGeneralRequest::SetTransport");
    if (printsInvoice && !request.invoice.bInvoicePresent)
        return m_pInvoiceBase->RaiseError(rechnova::ErrorId::BlockUndefined, this, L"InvoiceData",
                                          L"IGeneralRequest::SetInvoice");
    // A refused SetTransport stays refused for the print as for the file.
    if (printsInvoice)
        if (const LONG refused = RefuseRefusedTransport(true, true)) return refused;

    PrintJobMaker maker(*this, lTargetVersion, bAddressRight);
    std::vector<PrintJob> jobs;
    if (s_printSeen) s_printSeen->Template(*this, printTemplate);
    if (!FillPrintSpecs(maker, printTemplate, &jobs)) {
        // A form name that is none ends with the names there are.
        std::wstring names;
        if (NamesUnknownForm(printTemplate))
            names = L" " + std::wstring(m_pInvoiceBase->GetErrorText(ErrorNumber(ErrorId::PrintTemplateNames)).str());
        return m_pInvoiceBase->RaiseError(FALSE, kErrorTemplate, this, printTemplate.c_str(), names.c_str());
    }

    // Whether the invoice can be paid, judged as GetXML judges it, for what the jobs show: a
    // copy addressed to the debitor, and every page with payment data (whose payer is the
    // debitor), needs one (no empty address window, no payment for nobody); the QR-bill drawn,
    // and the orange or red slip's data (a slip, a coding line, a DataMatrix, the tiers payant
    // header's account and reference), must be payable.
    if (printsInvoice) {
        rechnova::print::PaymentShown shown;
        shown.qrBill = std::any_of(jobs.begin(), jobs.end(), [this](const PrintJob& j) { return PlacesQrBill(j); });
        shown.slip = std::any_of(jobs.begin(), jobs.end(),
                                 [&](const PrintJob& j) { return TakesSlipRecord(j, lTargetVersion); });
        // A page with payment data of any kind (a payment part, a symbol, a slip, the coding
        // line or DataMatrix of a tiers garant detail, whoever the copy is addressed to) asks
        // for its payer, the debitor.
        const bool slipData = std::any_of(jobs.begin(), jobs.end(),
                                          [&](const PrintJob& j) { return PrintsSlipData(j, lTargetVersion); });
        shown.debitor = m_bPrintToDebitor || shown.qrBill || slipData;
        shown.anySlip = !(m_lGenerationAttributes & enExcludeESRInPrint);
        if (const LONG refused = RefuseUnpayable(shown)) return refused;
        // The detail forms of a stationary stay show its grouper and BfS records (4.50 and
        // 4.40): a missing one refuses the print as it refuses the file.
        const bool showsStay = (lTargetVersion == 450 || lTargetVersion == 440) &&
                               std::any_of(jobs.begin(), jobs.end(), [](const PrintJob& j) {
                                   return Contains(j.printKey, L"detail") && !Contains(j.printKey, L"feedetail");
                               });
        if (showsStay)
            if (const Invoice::MissingRecord* missing = request.MissingStayRecord())
                return m_pInvoiceBase->RaiseError(rechnova::ErrorId::BlockUndefined, this, missing->block,
                                                  missing->method);
    }
    // Every digit of the amount in the slip's boxes, or no page at all.
    if (printsInvoice && !(m_lGenerationAttributes & enExcludeAmountInPrint))
        if (const auto cents = rechnova::print::DueCents(request.balance.dAmountDue))
            for (const PrintJob& job : jobs)
                if (PrintsSlipData(job, lTargetVersion)) {
                    const std::wstring field = AmountFieldTooNarrow(job, *cents);
                    if (field.empty()) continue;
                    m_pInvoiceBase->Trace(L"the amount due does not fit the slip's field " + field + L" of " +
                                              job.formFile,
                                          11);
                    return m_pInvoiceBase->RaiseError(rechnova::ErrorId::CodingLineFailed, this);
                }
    // A form whose name does not end in ".vps" would be its own profile, which the print writes.
    for (const PrintJob& job : jobs)
        if (!IsFormFileName(job.formFile))
            return m_pInvoiceBase->RaiseError(FALSE, kErrorNoTemplateFile, this, job.formFile.c_str());
    // A file that was asked for and cannot be written ends the print before any job runs.
    for (const PrintJob& job : jobs)
        if (job.outputRefusal != PrintJob::Refusal::None)
            return m_pInvoiceBase->RaiseError(FALSE, kErrorOutputFile, this,
                                              OutputRefusalText(job, m_pInvoiceBase->language).c_str());
    // Dialogs need a display: without one the print ends at once.
    const LONG entry = *plTimestamp;
    if (m_ePrintPreview == enYes || IsAdjustMode(entry) || IsPreviewMode(entry)) {
        if (!DisplayAvailable())
            return m_pInvoiceBase->RaiseError(FALSE, kErrorNoDisplay, this,
                                              IsAdjustMode(entry) ? L"PrintAdjust" : L"PrintPreview");
    }

    std::vector<OutputGroup> groups;
    std::vector<rechnova::reportview::BoxedCharacter> boxed;
    bool emfMode = false;
    for (const PrintJob& job : jobs) {
        *plTimestamp = entry;
        emfMode = job.emfMode;
        // Names that differ in letter case are different files here.
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const OutputGroup& g) { return g.outputFile == job.outputFile; });
        if (group == groups.end()) group = groups.insert(groups.end(), OutputGroup{job.outputFile, {}});
        // Only a direct print writes files; a preview or adjustment leaves the option unused.
        if (job.fileOutput && m_ePrintPreview == enNo && !IsAdjustMode(entry)) group->expected = true;
        // A PDF of one job's pages alone is drawn while they are built.
        const bool sole = std::count_if(jobs.begin(), jobs.end(),
                                        [&](const PrintJob& other) { return other.outputFile == job.outputFile; }) == 1;
        LONG jobStatus =
            RunPrintJob(job, bRowOrder, bAddressRight, lTargetVersion, plTimestamp, &group->pages, sole, &boxed);
        if (jobStatus != 0) status = jobStatus;
    }
    if (!boxed.empty()) m_pInvoiceBase->Trace(BoxedCharactersLine(boxed));

    // A job that failed has recorded why; the output step then reports nothing of its own.
    LONG outputStatus = emfMode ? HandleEmfFiles(groups, status == 0) : WritePdfFiles(groups, status == 0);
    if (status == 0) status = outputStatus;
    return status;
}

// ================================================================ PDF and EMF output

LONG CRechnova::WritePdfFiles(const std::vector<OutputGroup>& groups, bool bReport) {
    LONG status = 0;
    for (const OutputGroup& group : groups) {
        if (group.outputFile.empty() || !group.expected) {
            rechnova::print::CViewProBase::DropPages(group.pages);
            continue;
        }
        std::wstring error;
        bool drawing = false;  // a text the renderer could not draw, named in the error
        if (group.pages.empty()) {
            const std::wstring file = L"[" + rechnova::sys::PathForMessage(group.outputFile) + L"]";
            const wchar_t* inserts[3] = {file.c_str(), nullptr, nullptr};
            error = m_pInvoiceBase->GetErrorText(ErrorNumber(ErrorId::PrintNoPageMade), inserts).str();
        } else if (!rechnova::print::CViewProBase::WritePdfFile(group.outputFile, group.pages, &error, &drawing,
                                                                m_pInvoiceBase->language)) {
            m_pInvoiceBase->Trace(L"PDF of [" + group.outputFile + L"] not written: " + error, 11);
            if (!drawing) {
                // The file stands in brackets before the reason; where the renderer's text names
                // it as well, it is named once (a long path would otherwise stand twice).
                const std::wstring path = rechnova::sys::PathForMessage(group.outputFile);
                const size_t named = error.find(L" " + path);
                if (named != std::wstring::npos) error.erase(named, path.size() + 1);
                error = L"[" + path + L"] " + error;
            }
        } else {
            error.clear();
        }
        if (!error.empty() && bReport && status == 0)
            status = m_pInvoiceBase->RaiseError(FALSE, drawing ? kErrorTextNotDrawn : kErrorOutputFile, this,
                                                error.c_str());
        rechnova::print::CViewProBase::DropPages(group.pages);
    }
    return status;
}

LONG CRechnova::HandleEmfFiles(const std::vector<OutputGroup>& groups, bool bReport) {
    LONG status = 0;
    std::wstring tooLong;
    const auto targets = rechnova::print::EmfTargetNames(groups, &tooLong);
    // A page name that cannot fit its folder refuses the whole output before any page is moved.
    if (!tooLong.empty()) {
        for (const OutputGroup& group : groups) rechnova::print::CViewProBase::DropPages(group.pages);
        if (!bReport) return 0;
        const std::wstring file = L"[" + rechnova::sys::PathForMessage(tooLong) + L"]";
        const std::wstring reason = rechnova::SystemReasonText(m_pInvoiceBase->language, ENAMETOOLONG);
        const wchar_t* inserts[3] = {file.c_str(), reason.c_str(), nullptr};
        return m_pInvoiceBase->RaiseError(
            FALSE, kErrorOutputFile, this,
            m_pInvoiceBase->GetErrorText(ErrorNumber(ErrorId::PrintPageFileUnnamed), inserts).str().c_str());
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        for (size_t p = 0; p < groups[g].pages.size(); ++p) {
            const std::wstring& page = groups[g].pages[p];
            const std::wstring& target = targets[g][p];
            if (target.empty()) continue;
            // The page is found and moved through its folder's descriptor: a page beside an
            // output path near the longest is never missed. One that is there but cannot be
            // looked at fails the print; a kept page of a PDF job has no file.
            const int found = rechnova::sys::RegularFileBeside(U(page));
            if (found == ENOENT) {
                m_pInvoiceBase->Trace(L"EMF does not exist: [" + page + L"]", 11);
                continue;
            }
            if (found == 0) rechnova::sys::RemoveBeside(U(target));
            const int moved = found ? found : rechnova::sys::MoveBeside(U(page), U(target));
            if (moved != 0 && bReport && status == 0)
                status = m_pInvoiceBase->RaiseError(
                    FALSE, kErrorOutputFile, this,
                    (L"[" + rechnova::sys::PathForMessage(target) + L"] " + rechnova::SystemReasonText(m_pInvoiceBase->language, moved))
                        .c_str());
        }
        // EMF files not moved; kept pages of a PDF job in the same print (the last job's mode decides).
        rechnova::print::CViewProBase::DropPages(groups[g].pages);
    }
    return status;
}

// ================================================================ the interface methods

CRechnova::PrintSeen* CRechnova::s_printSeen = nullptr;

HRESULT CRechnova::Print(BSTR bstrPrintTemplate, LONG lGenerationAttributes, YesNoType ePrintPreview,
                         YesNoType eAddressRight, YesNoType eSortTimeTariff, BSTR bstrSenderID, LONG* plTimestamp,
                         IGeneralInvoiceResult** ppIGeneralInvoiceResult, VARIANT_BOOL* pbStatus) {
    if (s_printSeen) s_printSeen->Began(*this);
    CGeneralInvoiceRequest* request = GetRequest();
    const LanguageType dataLanguage = request->eDataLanguage;
    bool languageChanged = false;
    auto restoreLanguage = [&] {
        if (languageChanged) request->SetDataLanguage(dataLanguage);
        languageChanged = false;
    };
    HRESULT hr = RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (ppIGeneralInvoiceResult) *ppIGeneralInvoiceResult = nullptr;
            SetGenerationAttributes(lGenerationAttributes);
            const LONG version = TargetVersionOf(lGenerationAttributes);
            // The template names files and carries texts to the page: a value no UTF-8 form
            // carries (a lone surrogate) is refused by name, never printed as a replacement.
            CBstr takenTemplate;
            if (const LONG refused = rechnova::core::TakeArg(bstrPrintTemplate, rechnova::core::TextKind::Path, 0,
                                                             &takenTemplate, m_pInvoiceBase, this,
                                                             L"Print(bstrPrintTemplate)"))
                return refused;
            std::wstring printTemplate = bstrPrintTemplate ? std::wstring(bstrPrintTemplate) : std::wstring();
            const int language = rechnova::print::ApplyPrintLanguage(dataLanguage, &printTemplate);
            if (language != dataLanguage) {
                languageChanged = true;
                request->SetDataLanguage(static_cast<LanguageType>(language));
            }
            LONG timestamp = plTimestamp ? *plTimestamp : 0;
            if (!IsAdjustMode(timestamp) && !IsPreviewMode(timestamp)) timestamp = 0;
            m_bstrSenderID = L"";
            m_printReceiver.Clear();
            m_bPrintToDebitor = false;
            if (bstrSenderID && *bstrSenderID) m_bstrSenderID = bstrSenderID;
            m_ePrintPreview = ePrintPreview;
            LONG status = DoPrint(printTemplate, eSortTimeTariff == enYes, eAddressRight == enYes, version, &timestamp);
            if (plTimestamp) *plTimestamp = timestamp;
            if (status == 0 && ppIGeneralInvoiceResult && m_pResult)
                status = m_pResult->QueryInterface(IID_IGeneralInvoiceResult,
                                                   reinterpret_cast<void**>(ppIGeneralInvoiceResult));
            restoreLanguage();
            return status;
        },
        [&](LONG status) {
            restoreLanguage();
            return rechnova::replay::IRechnova::Print(
                status, ReplayText(bstrPrintTemplate), lGenerationAttributes, static_cast<int>(ePrintPreview),
                static_cast<int>(eAddressRight), static_cast<int>(eSortTimeTariff), ReplayText(bstrSenderID),
                plTimestamp ? *plTimestamp : 0, ppIGeneralInvoiceResult ? *ppIGeneralInvoiceResult : nullptr);
        });
    restoreLanguage();
    return hr;
}

LONG CRechnova::OpenFormTool(BSTR bstrPrintTemplate, BSTR bstrINIPath, bool bAdjust) {
    using namespace rechnova::print;
    // Both name files: a value no UTF-8 form carries is refused by name, as for Print.
    CBstr takenForm, takenIni;
    if (const LONG refused = rechnova::core::TakeArgs(
            {{bstrPrintTemplate, rechnova::core::TextKind::Path, 0, &takenForm,
              bAdjust ? L"PrintAdjust(bstrPrintTemplate)" : L"PrintSetup(bstrPrintTemplate)"},
             {bstrINIPath, rechnova::core::TextKind::Path, 0, &takenIni,
              bAdjust ? L"PrintAdjust(bstrINIPath)" : L"PrintSetup(bstrINIPath)"}},
            m_pInvoiceBase, this))
        return refused;
    std::wstring form = bstrPrintTemplate ? std::wstring(bstrPrintTemplate) : std::wstring();
    std::wstring iniPath = bstrINIPath ? std::wstring(bstrINIPath) : std::wstring();
    while (!iniPath.empty() && (iniPath.back() == L' ' || iniPath.back() == L'\\' || iniPath.back() == L'/'))
        iniPath.pop_back();
    const std::wstring module = W(CInvoiceBase::GetModuleDirectory());
    if (!RegularFileExists(form)) form = ResolveFormFile(form, iniPath, module);
    // The module folder and the generated forms keep their letter case: the name is lower-cased
    // only for the tests below, and the file is looked up without regard to case.
    const std::wstring lower = rechnova::AsciiLower(form);
    size_t vps = lower.find(L".vps");
    if (!RegularFileExists(form) || vps == std::wstring::npos || vps == 0 || !IsFormFileName(form))
        return m_pInvoiceBase->RaiseError(FALSE, kErrorNoTemplateFile, this, lower.c_str());
    const std::wstring data = ResolveDataFile(form, iniPath.empty() ? iniPath : iniPath + L"/", module);
    auto after = [&](const wchar_t* part) {
        size_t at = lower.find(part);
        return at != std::wstring::npos && at > 0;
    };
    int language = 1;
    if (after(L"_de.")) language = 1;
    if (after(L"_fr.")) language = 2;
    if (after(L"_it.")) language = 3;
    LONG version = 450;
    if (after(L"450_")) version = 450;
    if (after(L"440_")) version = 440;
    if (after(L"430_")) version = 430;
    if (!DisplayAvailable())
        return m_pInvoiceBase->RaiseError(FALSE, kErrorNoDisplay, this, bAdjust ? L"PrintAdjust" : L"PrintSetup");
    std::unique_ptr<CllInvoiceFiller> filler = MakeFiller(*this, version, language, nullptr);
    filler->SetLanguage(language);
    LONG status = filler->LoadForm(form, data, L"", version, std::to_wstring(GetRequest()->GetRequestTimestamp()));
    if (status != 0) return status;
    if (bAdjust) return filler->RunDialog() ? 0 : filler->ReportFormError();
    // A setup that failed is reported, not taken for success.
    return filler->Output(true, false, 1);
}

HRESULT CRechnova::PrintAdjust(BSTR bstrPrintTemplate, BSTR bstrINIPath, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return OpenFormTool(bstrPrintTemplate, bstrINIPath, true); },
        [&](LONG status) {
            return rechnova::replay::IRechnova::PrintAdjust(
                status, ReplayText(bstrPrintTemplate), ReplayText(bstrINIPath));
        });
}

HRESULT CRechnova::PrintSetup(BSTR bstrPrintTemplate, BSTR bstrINIPath, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return OpenFormTool(bstrPrintTemplate, bstrINIPath, false); },
        [&](LONG status) {
            return rechnova::replay::IRechnova::PrintSetup(
                status, ReplayText(bstrPrintTemplate), ReplayText(bstrINIPath));
        });
}
