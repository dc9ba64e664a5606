// Command line and batch mode.
#include "shell/batch.h"

#include "shell/corechoice.h"
#include "shell/outputs.h"

#include <rechnova/asciicase.h>
#include <rechnova/Rechnova450.h>
#include <rechnova/textconv.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace rechnova::testprog {

namespace {

// Only '/' decides, so "a.xml" is bare while "./a.xml" is not. An empty value and ".." count as
// bare too, which is why the -pdf450 branch of ParseCommandLine refuses those by themselves.
bool IsBare(const std::string& path) { return path.find('/') == std::string::npos; }

// An input file: a bare name from the current folder when it is there, else
// from the program folder (said in `notes` when taken from there).
std::string ResolveInput(const std::string& name, const std::string& value, const std::string& programFolder,
                         std::vector<std::string>& notes) {
    // A value holding a '/' comes back as typed, even when no such file exists; the current folder
    // also wins here over a file of the same name in the program folder.
    if (!IsBare(value) || PathExists(value)) return value;
    const std::string fallback = programFolder + value;
    if (PathExists(fallback))
        notes.push_back(name + " " + value + ": not in the current folder, taken from the program folder: " + fallback);
    // The fallback is returned even when nothing is there. The callers test existence later:
    // ChooseStartMode for the XML file, the -vps450 branch for the form file.
    return fallback;
}

// Where a missing input file was looked for, as the user typed it.
std::string NotFoundText(const std::string& typed, const std::string& programFolder) {
    // The typed text is used because the resolved path of a missing bare name shows just the
    // program folder, although two folders were tried.
    std::string text = typed;
    if (IsBare(typed)) text += " (looked for in the current folder and in the program folder " + programFolder + ")";
    return text;
}

// A whole decimal number with an optional sign.
bool IsDecimal(const std::string& text) {
    // i is the index of the first digit: 1 after a sign, else 0. For "" and "-" no character is
    // left, and the size test below must refuse them, since all_of is true for an empty range.
    size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    return i < text.size() &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The decimal value with an optional sign; reading stops at the first other
// character; no digits give 0.
int32_t DecimalValue(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    // The limit is tested before each further digit, so value stays far below the int64_t range
    // however long the text is. For "-99999999999" reading stops at 9999999999, which the clamp
    // below cuts to 2147483648 and the sign turns into INT32_MIN.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value <= INT32_MAX; ++i)
        value = value * 10 + (text[i] - '0');
    // The negative limit is one higher because INT32_MIN has no positive counterpart in 32 bits;
    // the negation is therefore done in 64 bits before the cast.
    value = std::min<int64_t>(value, negative ? int64_t(INT32_MAX) + 1 : INT32_MAX);
    return static_cast<int32_t>(negative ? -value : value);
}

// Takes ownership of the BSTR and frees it, so a caller must not use it afterwards. The length
// comes from SysStringLen, which keeps embedded null characters; a null BSTR gives an empty
// string.
std::wstring TakeText(BSTR text) {
    std::wstring out = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
    SysFreeString(text);
    return out;
}

// The manager's abort text to stderr when it has one; the text.
std::string ReportAbortInfo(IRechnova* manager, std::ostream& err) {
    BSTR text = nullptr;
    VARIANT_BOOL ignored = VARIANT_FALSE;
    // A failed query gives an empty text, the same as a manager with nothing to say. RunBatch can
    // therefore search the result without a further test.
    if (FAILED(manager->GetAbortInfo(&text, &ignored))) return {};
    const std::string abort = Utf8FromWide(TakeText(text));
    if (!abort.empty()) err << abort << "\n";
    return abort;
}

// "0x", eight digits and the terminator need 11 characters, so the buffer of 16 is enough. The
// cast makes a negative HRESULT print as its bit pattern, such as 0x80004005.
std::string HrText(HRESULT hr) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
    return text;
}

}  // namespace

// Walks the arguments once and collects errors instead of stopping at the first, so the user sees
// them together. When a switch is repeated the later value replaces the earlier one, but an error
// already noted stays and makes ChooseStartMode answer Error.
BatchOptions ParseCommandLine(const std::vector<std::string>& args, const std::string& programFolder,
                              const std::string& outputFolder) {
    BatchOptions o;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        // The lambda holds i by reference, so taking a value also moves the loop past it. The next
        // argument is taken whatever it looks like: in "-xml450 -out450" the second word becomes
        // the file name. name stays bound to the switch itself, which keeps the error texts right
        // after the step.
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                o.errors.push_back(name + " needs a value");
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        if (name == "-xml450") {
            if (value(&v)) {
                o.xmlGiven = true;
                o.xmlFile = ResolveInput(name, v, programFolder, o.warnings);
                // Prepared whether or not the file exists; ChooseStartMode uses it when the
                // resolved path turns out to be missing, because the typed text is no longer known
                // there.
                o.xmlNotFound = NotFoundText(v, programFolder);
            }
        } else if (name == "-pdf450") {
            if (value(&v)) {
                // An empty name resolves to the output folder itself, so pdfFile is not empty
                // then. The tests for an empty name and for "." and ".." must therefore look at v
                // and not at the resolved path.
                o.pdfFile = IsBare(v) ? outputFolder + v : AbsolutePath(v);  // the core takes absolute paths only
                if (v.empty())
                    o.errors.push_back("-pdf450 needs a file name");
                else if (v == "." || v == "..")
                    o.errors.push_back("-pdf450 " + v + ": names a folder, not a file");
                else if (!UsableInPrintTemplate(o.pdfFile))
                    o.errors.push_back("-pdf450 " + v + ": a PDF name must not hold " + kPrintTemplateMarks +
                                       " and must be UTF-8 text");
            }
        } else if (name == "-out450") {
            o.print = true;
        } else if (name == "-gen450") {
            if (value(&v)) {
                // The value is stored even for a wrong text: "12x" gives 12 and an error. The
                // error keeps the run from starting, so the partial number is not used for
                // printing.
                o.generationAttributes = DecimalValue(v);
                if (!IsDecimal(v)) o.errors.push_back("-gen450 " + v + ": not a whole number");
            }
        } else if (name == "-tpl450") {
            if (value(&v)) {
                // Lower case makes "FeeSummary" and "feesummary" equal, and the lower-case form is
                // what BuildBatchTemplate later puts into the print template.
                o.templateKind = rechnova::AsciiLower(v);
                static const char* const kKinds[] = {"summary", "feesummary", "detail", "feedetail"};
                if (std::none_of(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return o.templateKind == k; })) {
                    o.errors.push_back("-tpl450 " + v + ": not one of Summary, FeeSummary, Detail, FeeDetail");
                    // A refused kind is cleared, so the check after the loop treats it as not
                    // given; with a form file named as well, that adds a second error.
                    o.templateKind.clear();
                }
            }
        } else if (name == "-rcp450") {
            if (value(&v)) {
                o.recipientKind = rechnova::AsciiLower(v);
                static const char* const kRecipients[] = {"4debitor", "4guarantor", "4patient", "4hc"};
                if (std::none_of(std::begin(kRecipients), std::end(kRecipients),
                                 [&](const char* k) { return o.recipientKind == k; })) {
                    o.errors.push_back("-rcp450 " + v + ": not one of 4Debitor, 4Guarantor, 4Patient, 4HC");
                    o.recipientKind.clear();
                }
            }
        } else if (name == "-vps450") {
            if (value(&v)) {
                o.vpsFile = ResolveInput(name, v, programFolder, o.warnings);
                // The resolved path is tested, not the typed name, because the path is what goes
                // into the template: a mark in the program folder's own name counts too.
                if (!UsableInPrintTemplate(o.vpsFile)) {
                    o.errors.push_back("-vps450 " + v + ": a form name must not hold " + kPrintTemplateMarks +
                                       " and must be UTF-8 text");
                    o.vpsFile.clear();
                } else if (!PathExists(o.vpsFile)) {
                    o.errors.push_back("-vps450: form file not found: " + NotFoundText(v, programFolder));
                    o.vpsFile.clear();
                }
            }
        } else if (name == "-h" || name == "--help") {
            o.help = true;
        } else {
            o.errors.push_back("unknown switch " + name);
        }
    }
    // Print takes a form file only for a named kind.
    if (!o.vpsFile.empty() && o.templateKind.empty())
        o.errors.push_back("-vps450 needs -tpl450: a form file is used for a named kind");
    return o;
}

// The order of the tests decides: parse errors come first, then an existing XML file leads to
// Batch even with -h or without another switch. What remains are the cases without a usable XML
// file. Error texts are added to the options here, so the caller must print them after this call.
StartMode ChooseStartMode(BatchOptions& o) {
    if (!o.errors.empty()) return StartMode::Error;
    // generationAttributes is not part of this test, so -gen450 without an XML file does not ask
    // for batch mode and the dialog still opens.
    bool batchSwitch = !o.pdfFile.empty() || o.print || !o.templateKind.empty() || !o.recipientKind.empty() ||
                       !o.vpsFile.empty();
    if (o.xmlGiven && PathExists(o.xmlFile)) return StartMode::Batch;
    if (o.xmlGiven) {
        // With nothing but a missing file, the caller gets a mode of its own and no error text. As
        // soon as a batch switch or -h is present, the missing file makes the command line wrong.
        if (!batchSwitch && !o.help) return StartMode::XmlMissing;
        o.errors.push_back("XML input file not found: " + o.xmlNotFound);
        return StartMode::Error;
    }
    if (batchSwitch) {
        o.errors.push_back("the batch switches need an existing XML input file: -xml450 <file>");
        return StartMode::Error;
    }
    return o.help ? StartMode::Usage : StartMode::Dialog;
}

std::string UsageText(const std::string& programName) {
    return programName +
           " [cmd_switch1 cmd_switch2...]\n \ncommand line parameters:\n"
           "    -xml450 inputfile \t\tXML input file (required)\n"
           "    -pdf450 outputfile\t\tPDF output file \n"
           "    -out450           \t\t\tprint 2 printer \n"
           "    -gen450 gen attribute\t\tnumber (optional)\n"
           "    -tpl450 tpl type\t\t\tsummary | detail\n"
           "                    \t\t\tfeeSummary | feeDetail (optional)\n"
           "    -rcp450 rcp type\t\t\t4debitor | 4guarantor\n"
           "                     \t\t\t4patient | 4hc (optional)\n"
           "    -vps450 alt vpsfile\t\tVPS file (optional)\n";
}

// For kind "summary", recipient "4patient" and PDF "/out/a.pdf" the text is
// "summary4patient(PDF_NOPRINT=/out/a.pdf;)"; a form file follows last, as "=/forms/x.vps". A
// recipient without a kind is left out. For the printer run the PDF part is missing even when a
// PDF is named.
std::wstring BuildBatchTemplate(const BatchOptions& o, bool forPdf) {
    std::string text;
    if (!o.templateKind.empty()) text = o.templateKind + o.recipientKind;
    if (forPdf && !o.pdfFile.empty()) text += "(PDF_NOPRINT=" + o.pdfFile + ";)";
    // Existence is tested again at print time, so a form file that vanished after parsing is left
    // out of the template.
    if (!o.vpsFile.empty() && PathExists(o.vpsFile)) text += "=" + o.vpsFile;
    return WideFromUtf8(text);
}

// Runs in one fixed order: create the manager, load the invoice into it, print into the PDF, then
// to the printer. The first failing step ends the run with 1. Expects options that ChooseStartMode
// answered with Batch.
int RunBatch(const BatchOptions& o, std::ostream& err) {
    ManagerSet managers;
    // Clears the thread's error object first, so a description read after a failed creation cannot
    // stem from an earlier call.
    SetErrorInfo(0, nullptr);
    if (!managers.CreateInprocManager(450, true)) {
        // What the creation said comes first; the guess only when it said nothing.
        std::wstring why;
        IErrorInfo* info = nullptr;
        // GetErrorInfo answers S_FALSE when there is no error object, hence the test for S_OK. The
        // object then belongs to the caller and is released below.
        if (GetErrorInfo(0, &info) == S_OK && info) {
            BSTR text = nullptr;
            if (SUCCEEDED(info->GetDescription(&text)) && text) why.assign(text, SysStringLen(text));
            SysFreeString(text);
            info->Release();
        }
        if (!why.empty())
            err << "RechnovaTest: the 4.50 core cannot be created: " << Utf8FromWide(why) << "\n";
        else
            err << "RechnovaTest: the 4.50 core cannot be created (is libRechnova450.so registered with regsvr?)\n";
        return 1;
    }
    // The pointer is borrowed from managers, which releases it when the function returns, so there
    // is no Release here. The cast holds because the set stores the very pointer that
    // QueryInterface gave for IID_IRechnova, merely typed as IUnknown*.
    auto* manager = reinterpret_cast<IRechnova*>(managers.Manager(450));

    std::wstring input = WideFromUtf8(o.xmlFile);
    BSTR inputFile = SysAllocStringLen(input.data(), static_cast<UINT>(input.size()));
    BSTR usedSchema = nullptr;
    IGeneralInvoiceRequest* request = nullptr;
    IGeneralInvoiceResult* result = nullptr;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    HRESULT hr = manager->LoadXML(inputFile, &usedSchema, &request, &result, &loaded);
    SysFreeString(inputFile);
    SysFreeString(usedSchema);
    // The request and result objects are not needed: the Print call below is given neither, so it
    // works on what this manager has loaded. Their references are dropped at once, on the failure
    // path too.
    if (request) request->Release();
    if (result) result->Release();
    ReportAbortInfo(manager, err);
    // Both answers count: a call can succeed as an HRESULT and still report through loaded that
    // the file was refused.
    if (FAILED(hr) || loaded != VARIANT_TRUE) {
        err << "RechnovaTest: " << o.xmlFile << " could not be loaded"
            << (FAILED(hr) ? " (" + HrText(hr) + ")" : std::string()) << "\n";
        return 1;
    }

    // One print call: into the PDF, or to the default printer.
    auto print = [&](bool forPdf) -> bool {
        // The old PDF goes only now, right before the new one.
        if (std::string why; forPdf && !RemoveOldPdf(o.pdfFile, why)) {
            err << "RechnovaTest: " << why << "\n";
            return false;
        }
        // Built anew for each print call, since the PDF part depends on forPdf.
        std::wstring templ = BuildBatchTemplate(o, forPdf);
        BSTR printTemplate = SysAllocStringLen(templ.data(), static_cast<UINT>(templ.size()));
        BSTR sender = SysAllocString(L"");
        LONG timestamp = 0;
        IGeneralInvoiceResult* printed = nullptr;
        VARIANT_BOOL status = VARIANT_FALSE;
        HRESULT phr = manager->Print(printTemplate, o.generationAttributes, enNo, enNo, enYes, sender, &timestamp,
                                     &printed, &status);
        SysFreeString(printTemplate);
        SysFreeString(sender);
        if (printed) printed->Release();
        // Fetched before the result is judged, so the manager's text is shown even after a
        // successful print and stands ahead of the program's own message on a failure. The failure
        // branch also searches it for an error number.
        const std::string abort = ReportAbortInfo(manager, err);
        if (FAILED(phr) || status != VARIANT_TRUE) {
            err << "RechnovaTest: printing " << (forPdf ? "into " + o.pdfFile : std::string("to the default printer"))
                << " failed" << (FAILED(phr) ? " (" + HrText(phr) + ")" : std::string()) << "\n";
            // 1801: the printer name is invalid, here the default destination's.
            if (!forPdf && abort.find("[1801]") != std::string::npos)
                err << "RechnovaTest: there is no default printer: no CUPS scheduler answers, or none of its "
                       "destinations is the default (lpstat -d shows it); -pdf450 <file> writes a PDF instead\n";
            // Error 313: the file's payment slip cannot be paid as it stands.
            constexpr HRESULT kSlipUnpayable = 313 + 513;
            // 313 + 513 is 826, a positive HRESULT and so no FAILED one; this case is reached
            // through status, and the message above then shows no hex code. The advice is left out
            // when the attribute that excludes the slip is already set.
            if (phr == kSlipUnpayable && !(o.generationAttributes & enExcludeESRInPrint))
                err << "RechnovaTest: the invoice's payment slip cannot be paid; -gen450 1 prints it without the "
                       "slip\n";
            return false;
        }
        // The old file was removed before printing, so a file found now comes from this run. The
        // printer run leaves nothing that could be tested this way.
        if (forPdf && !PathExists(o.pdfFile)) {
            err << "RechnovaTest: the core reported success but wrote no " << o.pdfFile << "\n";
            return false;
        }
        return true;
    };
    bool ok = true;
    if (!o.pdfFile.empty()) ok = print(true);
    // The printer comes second and only after a successful PDF. Without a named PDF it is used
    // even when -out450 is not given, so "-xml450 a.xml" alone prints to the default printer.
    if (ok && (o.print || o.pdfFile.empty())) ok = print(false);
    return ok ? 0 : 1;
}

}  // namespace rechnova::testprog
