// The print-template language: templates into jobs, arguments, output options,
// form names and the form and profile search.
#include "print/printjob.h"

#include <rechnova/asciicase.h>
#include <rechnova/errortable.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

namespace rechnova::print {

namespace {

using TraceFn = std::function<void(const std::string&, int)>;

std::string Utf8(const std::wstring& text) { return sys::ToUtf8(text); }

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

size_t LastSeparator(const std::wstring& path) { return path.find_last_of(L"/\\"); }


// Text that is empty or only white space gives an empty string, because both ends stop where they
// meet.
std::wstring Trim(const std::wstring& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && iswspace(text[begin])) ++begin;
    while (end > begin && iswspace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The position of the "." that starts the extension of the path's file name; npos when the
// name has none (a "." in a folder name does not count).
size_t ExtensionAt(const std::wstring& path) {
    // In "/out.d/bill" the last "." is at 4 and the last separator at 6, so the result is npos. A
    // name that ends in "." still counts as having an extension, made of the dot alone.
    size_t dot = path.rfind(L'.');
    size_t separator = LastSeparator(path);
    return dot != std::wstring::npos && (separator == std::wstring::npos || dot > separator) ? dot
                                                                                             : std::wstring::npos;
}

bool Contains(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }
// Found at a position above 0.
bool ContainsAfterStart(const std::wstring& text, const wchar_t* part) {
    // Only the first occurrence is looked at: a text that begins with the part gives false even
    // when the part comes again later.
    size_t at = text.find(part);
    return at != std::wstring::npos && at > 0;
}

// "***DBG_MGR_DMP_%2.2f: [%s] %s [%s]" at level 0.
void TemplateTrace(const TraceFn& trace, double code, const std::string& first, const std::string& second,
                   const std::wstring& third) {
    char number[48];
    // Two decimals are written whatever the locale, so the code 10.1 appears as 10.10 and 11.1 as
    // 11.10. Should the conversion fail, the number is left empty and the line is still traced.
    const auto written = std::to_chars(number, number + sizeof number, code, std::chars_format::fixed, 2);
    trace("***DBG_MGR_DMP_" + std::string(number, written.ec == std::errc() ? written.ptr : number) + ": [" + first +
              "] " + second + " [" + Utf8(third) + "]",
          0);
}

// Copies `from` to `to`; fails when `to` exists. Nothing is left behind on failure.
bool CopyNewFile(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // O_EXCL makes the test for an existing file and its creation one step, so a file that another
    // process creates in the meantime is not overwritten.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        // A read error and a write that takes fewer bytes than were read both count as failure; a
        // short write is not continued.
        if (n < 0 || write(out, buffer, size_t(n)) != n) {
            ok = false;
            break;
        }
    }
    close(in);
    // An error of an earlier write may be reported only at close, so its result counts too.
    if (close(out) != 0) ok = false;
    // Only a file created by this call can be removed here, since the open above fails for one
    // that already existed.
    if (!ok) unlink(to.c_str());
    return ok;
}

}  // namespace

// ---------------------------------------------------------------- helpers

bool PathExists(const std::wstring& path) {
    // Anything stat can reach counts, folders included. Links are followed, and a path that cannot
    // be looked up, for lack of rights for example, counts as absent.
    struct stat st;
    return !path.empty() && stat(Utf8(path).c_str(), &st) == 0;
}

bool RegularFileExists(const std::wstring& path) {
    struct stat st;
    return !path.empty() && stat(Utf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::wstring& path) {
    struct stat st;
    return !path.empty() && stat(Utf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder keeps its trailing separator, so a file name can be appended directly. The result is
// empty when the path has no separator or only one at its very start.
std::wstring FolderOf(const std::wstring& path) {
    size_t at = LastSeparator(path);
    return at == std::wstring::npos || at == 0 ? std::wstring() : path.substr(0, at + 1);
}


std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to) {
    // An empty search text would be found again at each position and the loop would not end.
    if (from.empty()) return text;
    // The search goes on behind the inserted text, so a replacement that itself contains the
    // searched text is not replaced again.
    for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ---------------------------------------------------------------- arguments

void PushPrintArg(PrintArgList* list, const std::wstring& key, const std::wstring& value) {
    if (key.empty()) return;
    // Arguments are put in front, so the list holds them in the reverse of the order in which they
    // were read. One with an empty key is dropped.
    list->push_front(PrintArg{key, value});
}

// Splits the value of a WEBSTAMP argument between the jobs and passes any other argument on
// unchanged. With "A,B" the job at position 1 gets "A" and a later one "B"; with "A" alone the
// first gets "A" and a later one an empty value without SENDER_ID.
void ApplyWebstampArg(const PrintArg& arg, int position, PrintArgList* list) {
    // The test is on the first eight characters and is case-sensitive, so longer keys with this
    // start match as well. A shorter key simply compares unequal.
    if (arg.key.compare(0, 8, L"WEBSTAMP") != 0) {
        PushPrintArg(list, arg.key, arg.value);
        return;
    }
    PrintArg stamp = arg;
    size_t comma = stamp.value.find(L',');
    bool senderId;
    if (position == 1) {
        if (comma != std::wstring::npos) stamp.value = stamp.value.substr(0, comma);
        // The first job goes without SENDER_ID only when the value has a comma with nothing before
        // it, as in ",B". An empty value without a comma still sets it.
        senderId = !stamp.value.empty() || comma == std::wstring::npos;
    } else {
        // A later job takes everything behind the first comma, further commas included: "A,B,C"
        // gives "B,C". ApplyOutputOption differs here, as it stops at the second comma.
        stamp.value = comma == std::wstring::npos ? std::wstring() : stamp.value.substr(comma + 1);
        senderId = !stamp.value.empty();
    }
    PushPrintArg(list, stamp.key, stamp.value);
    // Being pushed last, SENDER_ID stands directly in front of its stamp in the list.
    if (senderId) PushPrintArg(list, L"SENDER_ID", L"");
}

bool IsOutputOption(const std::wstring& key) {
    const std::wstring option = AsciiUpper(key);
    return option == L"PDF" || option == L"PDF_NOPRINT" || option == L"EMF" || option == L"EMF_NOPRINT";
}

// Returns true only when the option was accepted and its file is set. False means either that the
// key is no output option or that the file was refused; job->outputRefusal tells the two apart.
// ParsePrintArgs hands both cases on, so a refused option also ends up among the job's ordinary
// arguments.
bool ApplyOutputOption(const std::wstring& key, const std::wstring& value, int position, PrintJob* job,
                       const TraceFn& trace) {
    if (!IsOutputOption(key)) return false;
    const std::wstring option = AsciiUpper(key);
    // Set in advance and taken back by each refusal below. The emfMode and noPrint flags stay set
    // even when the file is refused.
    job->fileOutput = true;
    if (option == L"EMF" || option == L"EMF_NOPRINT") job->emfMode = true;
    if (option == L"PDF_NOPRINT" || option == L"EMF_NOPRINT") job->noPrint = true;

    // The value is a comma-separated list, one piece per job position: the first job takes
    // the text before the first comma, every later job the text between the first and the
    // second comma.
    std::wstring piece = value;
    size_t first = value.find(L',');
    // Without a comma the whole value serves whichever job asks, whatever its position.
    if (first != std::wstring::npos) {
        if (position == 1) {
            piece = value.substr(0, first);
        } else {
            // For "/o/a.pdf,/o/b.pdf" the first comma is at 8 and there is no second, so a later
            // job takes the rest, "/o/b.pdf". A third piece would not be used: position 3 also
            // takes the second one.
            size_t second = value.find(L',', first + 1);
            piece = value.substr(first + 1, second == std::wstring::npos ? std::wstring::npos : second - first - 1);
        }
    }
    trace(Utf8(option) + " of job " + std::to_string(position) + ": [" + Utf8(piece) + "] taken from [" + Utf8(value) +
              "]" + (first != std::wstring::npos ? " (its pieces are separated by commas)" : ""),
          11);
    // A relative path would depend on the current folder of whichever process prints (the
    // out-of-process or REST server has its own): only an absolute path is taken.
    if (!piece.empty() && piece[0] != L'/') {
        job->fileOutput = false;
        trace("PDF/EMF file [" + Utf8(piece) + "] is no absolute path - do nothing", 11);
        job->outputRefusal = PrintJob::Refusal::NoFolder;
        job->outputRefusalFile = piece;
        return false;
    }
    // An existing file is refused rather than overwritten.
    if (RegularFileExists(piece)) {
        job->fileOutput = false;
        trace("PDF file [" + Utf8(piece) + "] exists - do nothing", 11);
        job->outputRefusal = PrintJob::Refusal::FileExists;
        job->outputRefusalFile = piece;
        return false;
    }
    // An empty piece gets through the checks above and yields an empty folder, which FolderExists
    // rejects; that is how the NoFileNamed refusal below comes about.
    std::wstring folder = FolderOf(piece);
    // EMF pages are named after the file's base and extension: a name without "." names none.
    if (job->emfMode && !piece.empty() && ExtensionAt(piece) == std::wstring::npos) {
        job->fileOutput = false;
        trace("EMF file [" + Utf8(piece) + "] has no extension - do nothing", 11);
        job->outputRefusal = PrintJob::Refusal::NoExtension;
        job->outputRefusalFile = piece;
        return false;
    }
    if (!FolderExists(folder)) {
        job->fileOutput = false;
        trace("PDF/EMF directory [" + Utf8(folder) + "] does not exist - do nothing", 11);
        job->outputRefusal = piece.empty() ? PrintJob::Refusal::NoFileNamed : PrintJob::Refusal::NoFolder;
        job->outputRefusalFile = piece;
        return false;
    }
    // File and folder are stored only after all checks have passed.
    job->outputFile = piece;
    job->outputFolder = folder;
    return true;
}

using rechnova::sys::PathForMessage;

// Turns the refusal recorded by ApplyOutputOption into a message in the given language. A job
// without a refusal gives an empty text.
std::wstring OutputRefusalText(const PrintJob& job, long language) {
    const std::wstring file = L"[" + PathForMessage(job.outputRefusalFile) + L"]";
    switch (job.outputRefusal) {
        case PrintJob::Refusal::FileExists: return TableText(language, ErrorId::PrintFileExists, file);
        case PrintJob::Refusal::NoExtension: return TableText(language, ErrorId::PrintEmfNoExtension, file);
        case PrintJob::Refusal::NoFileNamed:
            // There is no file name to quote in this case, so the text names the job by its
            // position.
            return TableText(language, ErrorId::PrintNoFileNamed, std::to_wstring(job.position));
        case PrintJob::Refusal::NoFolder:
            // A relative name has no folder the print could know: the text says what is wanted.
            return TableText(language,
                             job.outputRefusalFile.empty() || job.outputRefusalFile[0] != L'/'
                                 ? ErrorId::PrintPathNotAbsolute
                                 : ErrorId::PrintNoFolder,
                             file);
        default: return {};
    }
}

std::wstring EmfPageRefusalText(const PrintJob& job, int page, long language) {
    return TableText(language, ErrorId::PrintEmfPageNotWritten, L"[" + PathForMessage(job.outputFile) + L"]",
                     std::to_wstring(page));
}

// Reads only items closed by ";": text behind the last semicolon is ignored, which is why
// SplitPrintTemplate appends a missing one. Items without "=" are traced and dropped, an empty
// item between two semicolons among them.
std::vector<PrintArg> SplitPrintArgs(const std::wstring& argText, const TraceFn& trace) {
    std::vector<PrintArg> items;
    // One pass over the text: each item is read where it stands.
    for (size_t start = 0, semicolon = argText.find(L';'); semicolon != std::wstring::npos;
         start = semicolon + 1, semicolon = argText.find(L';', start)) {
        const std::wstring item = argText.substr(start, semicolon - start);
        size_t equals = item.find(L'=');
        if (equals == std::wstring::npos) {
            TemplateTrace(trace, 11.1, Utf8(item), " has no =", L"DROPPED");
            continue;
        }
        // The first "=" divides key from value, so a value may contain more of them. The key is
        // trimmed while the value keeps its spaces. "~~~" stands for an escaped semicolon and is
        // turned back only now, after the split: "K=a~~~b;" gives the value "a;b".
        items.push_back(PrintArg{Trim(item.substr(0, equals)), ReplaceAll(item.substr(equals + 1), L"~~~", L";")});
    }
    return items;
}

// Each item is first offered as an output option; whatever is not accepted there goes to the
// argument list through ApplyWebstampArg. The position selects the piece of a comma-separated
// value in both.
void ParsePrintArgs(const std::wstring& argText, int position, PrintJob* job, const TraceFn& trace) {
    for (const PrintArg& arg : SplitPrintArgs(argText, trace)) {
        if (ApplyOutputOption(arg.key, arg.value, position, job, trace)) continue;
        ApplyWebstampArg(arg, position, &job->args);
    }
}

// ---------------------------------------------------------------- templates

int FindFormFileSeparator(const std::wstring& printTemplate) {
    // A text longer than a path can be names nothing: only the "=" within the last
    // PATH_MAX characters are tried (each character is at least one byte of the
    // path), so a long template costs one pass and a bounded number of lookups.
    const size_t size = printTemplate.size();
    const size_t from = size > size_t(PATH_MAX) ? size - size_t(PATH_MAX) : 0;
    // The first "=" whose whole remainder names an existing path wins, so those inside the
    // arguments are normally passed over: in "detail4debitor(A=1)=/f/x.vps" the remainder
    // "1)=/f/x.vps" is tried and rejected before "/f/x.vps".
    for (size_t at = printTemplate.find(L'=', from); at != std::wstring::npos; at = printTemplate.find(L'=', at + 1))
        if (PathExists(printTemplate.substr(at + 1))) return int(at);
    return -1;
}

// Takes the template apart from its end: first the INIPATH folder, then the form file, then the
// arguments in parentheses; what remains is the key. The parts are filled before the key is
// judged, so they can be read even when the result is false, and NamesUnknownForm relies on that.
bool SplitPrintTemplate(const std::wstring& printTemplate, PrintTemplateParts* parts, const TraceFn& trace) {
    *parts = PrintTemplateParts();
    std::wstring t = printTemplate;

    // Everything behind "INIPATH=" belongs to the folder, so it has to go first; otherwise it
    // would be taken as part of the form file. "detail4debitor#INIPATH=/forms" gives the folder
    // "/forms/" and leaves "detail4debitor".
    size_t ini = t.find(L"INIPATH=");
    if (ini != std::wstring::npos) {
        parts->iniFolder = t.substr(ini + 8);
        t.erase(ini);
        while (!t.empty() && t.back() == L'#') t.pop_back();
        // LocateFormFile appends the form name directly, so the folder must end in a separator.
        if (!parts->iniFolder.empty() && !IsSeparator(parts->iniFolder.back())) parts->iniFolder += L'/';
    }

    // This runs before the escapes are replaced, so that the path is looked up exactly as written.
    int separator = FindFormFileSeparator(t);
    if (separator >= 0) {
        parts->formFile = t.substr(size_t(separator) + 1);
        t.erase(size_t(separator));
    }

    // Escaped characters become placeholders, so that the search for the parentheses and the later
    // split at ";" meet only those that belong to the syntax.
    t = ReplaceAll(t, L"\\(", L"@@@");
    t = ReplaceAll(t, L"\\)", L"###");
    t = ReplaceAll(t, L"\\=", L"&&&");
    t = ReplaceAll(t, L"\\;", L"~~~");
    while (!t.empty() && iswspace(t.back())) t.pop_back();

    std::wstring& argText = parts->argText;
    size_t open = t.find(L'(');
    // A parenthesis opens arguments only when the text also ends in ")". The two are then
    // different characters, so size - open - 2 cannot go below zero; it is 0 for "()".
    if (open != std::wstring::npos && t.back() == L')') {
        argText = t.substr(open + 1, t.size() - open - 2);
        // Taking the arguments out leaves "()" behind, which the next step removes:
        // "detail4debitor(A=1)" becomes "detail4debitor" with the arguments "A=1;".
        if (!argText.empty()) t = ReplaceAll(t, argText, L"");
        t = ReplaceAll(t, L"()", L"");
        if (!argText.empty() && argText.back() != L';') argText += L';';
        // Only three of the placeholders are turned back. "~~~" has to stay until SplitPrintArgs
        // has split at the semicolons, or an escaped one would end its item.
        argText = ReplaceAll(argText, L"@@@", L"(");
        argText = ReplaceAll(argText, L"###", L")");
        argText = ReplaceAll(argText, L"&&&", L"=");
    }

    // This copy keeps the case and the escapes of the template, whereas the key used for matching
    // is in lower case.
    parts->keyAsWritten = ReplaceAll(ReplaceAll(ReplaceAll(ReplaceAll(t, L"@@@", L"\\("), L"###", L"\\)"), L"&&&", L"\\="),
                                     L"~~~", L"\\;");
    parts->key = AsciiLower(t);
    const std::wstring& key = parts->key;
    if (!key.empty()) {
        // "detail4debitor" splits into the kind "detail" and the recipient "debitor". A key
        // without "4" is all kind and needs no recipient; one that starts with "4" is also taken
        // whole and fails the test of the kind.
        size_t four = key.find(L'4');
        std::wstring kind = key;
        if (four != std::wstring::npos && four > 0) {
            std::wstring recipient = key.substr(four + 1);
            if (recipient != L"debitor" && recipient != L"guarantor" && recipient != L"patient" && recipient != L"hc") {
                TemplateTrace(trace, 10.6, "4recipient", "is unknown", recipient);
                return false;
            }
            kind = key.substr(0, four);
        }
        if (kind != L"summary" && kind != L"detail" && kind != L"feesummary" && kind != L"feedetail") {
            TemplateTrace(trace, 10.7, "logTpl", "is unknown", kind);
            return false;
        }
        return true;
    }
    // A form file needs a key that says what it prints. With neither, the split succeeds and
    // FillPrintSpecs chooses the default jobs.
    if (!parts->formFile.empty()) {
        TemplateTrace(trace, 10.8, "printKey empty, printFile", "is", parts->formFile);
        return false;
    }
    return true;
}

bool NamesUnknownForm(const std::wstring& printTemplate) {
    PrintTemplateParts parts;
    // A split can also fail because a form file has no key; the test for a filled key leaves only
    // an unknown kind or recipient. The empty trace keeps this query silent.
    return !SplitPrintTemplate(printTemplate, &parts, [](const std::string&, int) {}) && !parts.key.empty();
}

// A template with a key makes one job at position 1; without a key the invoice decides on one or
// two default jobs. On failure *jobs is left empty.
bool FillPrintSpecs(PrintJobSource& source, const std::wstring& printTemplate, std::vector<PrintJob>* jobs) {
    jobs->clear();
    auto trace = [&source](const std::string& line, int level) { source.Trace(line, level); };
    PrintTemplateParts parts;
    if (!SplitPrintTemplate(printTemplate, &parts, trace)) return false;
    const std::wstring& iniFolder = parts.iniFolder;
    const std::wstring& argText = parts.argText;
    if (!parts.key.empty()) {
        PrintJob job;
        if (!source.MakePrintJob(parts.key, parts.formFile, iniFolder, argText, 1, &job)) {
            TemplateTrace(trace, 10.12, "fillPrintSpec args", "unsuccessful for", argText);
            return false;
        }
        jobs->push_back(std::move(job));
        return true;
    }

    struct Default {
        const wchar_t* key;
        const wchar_t* suffix;
        double code;
    };
    std::vector<Default> defaults;
    // Tiers payant is asked first and so takes precedence over the law organisation. It prints the
    // detail alone, while the other two cases print a summary and a detail.
    if (source.IsTiersPayant())
        defaults = {{L"detail4debitor", L"_TP", 10.11}};
    else if (source.IsLawOrg())
        defaults = {{L"feesummary4debitor", L"_TG", 10.9}, {L"feedetail4debitor", L"_TG", 10.1}};
    else
        defaults = {{L"summary4debitor", L"_TG", 10.9}, {L"detail4debitor", L"_TG", 10.1}};
    int position = 0;
    for (const Default& entry : defaults) {
        PrintJob job;
        // The defaults share the same folder and argument text; the position, 1 or 2, is what lets
        // an argument differ between them.
        if (!source.MakePrintJob(entry.key, L"", iniFolder, argText, ++position, &job)) {
            TemplateTrace(trace, entry.code, "fillPrintSpecs", "unsuccessful for",
                          std::wstring(entry.key) + entry.suffix);
            // All or nothing: if the second job fails, the first one is dropped as well.
            jobs->clear();
            return false;
        }
        jobs->push_back(std::move(job));
    }
    return true;
}

// ---------------------------------------------------------------- form names and files

std::wstring MakeFormName(const std::wstring& printKey, wchar_t variant, int language, int version,
                          bool addressRight) {
    // For "summary4debitor", language 2, version 450 and the address on the right the name is
    // "GeneralInvoiceRequest450_R_Summary_fr.vps". Any language other than 2 and 3 gives "dt".
    const wchar_t* suffix = language == 2 ? L"fr" : language == 3 ? L"it" : L"dt";
    std::wstring side = addressRight ? L"R" : L"L";
    std::wstring layout;
    // "feesummary" contains "summary", so it has to be tested first. The key must be in lower
    // case, and one that matches nothing gets the detail layout. The side matters only to the two
    // summaries, the variant only to the detail.
    if (Contains(printKey, L"feesummary"))
        layout = side + L"_FeeSummary";
    else if (Contains(printKey, L"feedetail"))
        layout = L"GR_FeeDetail";
    else if (Contains(printKey, L"summary"))
        layout = side + L"_Summary";
    else
        layout = std::wstring(1, variant) + L"R_Detail";
    return L"GeneralInvoiceRequest" + std::to_wstring(version) + L"_" + layout + L"_" + suffix + L".vps";
}

// The ini folder takes precedence over the module folder, and both must end in a separator. When
// neither has the form, the bare name is returned although no such file was found.
std::wstring LocateFormFile(const std::wstring& formName, const std::wstring& iniFolder,
                            const std::wstring& moduleFolder) {
    if (FolderExists(iniFolder) && RegularFileExists(iniFolder + formName)) return iniFolder + formName;
    if (FolderExists(moduleFolder) && RegularFileExists(moduleFolder + formName)) return moduleFolder + formName;
    return formName;
}

// Makes up for a missing profile by copying the one of the other version in the same folder: a
// missing name with 450 is filled from its 440 counterpart and the other way round. An existing
// file is left alone, and a path without a folder is not handled.
void ProvideDataFile(const std::wstring& profilePath) {
    if (PathExists(profilePath)) return;
    size_t at = LastSeparator(profilePath);
    if (at == std::wstring::npos) return;
    std::wstring folder = profilePath.substr(0, at + 1), name = profilePath.substr(at + 1), other;
    if (ContainsAfterStart(name, L"450"))
        other = ReplaceAll(name, L"450", L"440");
    else if (ContainsAfterStart(name, L"440"))
        other = ReplaceAll(name, L"440", L"450");
    else
        return;
    // The result of the copy is ignored on purpose: ResolveDataFile tests its candidates for the
    // file afterwards.
    if (RegularFileExists(folder + other)) (void)CopyNewFile(Utf8(folder + other), Utf8(profilePath));
}

bool IsFormFileName(const std::wstring& path) {
    static const std::wstring kExtension = L".vps";
    const size_t name = LastSeparator(path) == std::wstring::npos ? 0 : LastSeparator(path) + 1;
    // The name needs at least one character before the extension, so "/f/.vps" is no form file.
    // The comparison is case-sensitive.
    return path.size() > name + kExtension.size() && path.ends_with(kExtension);
}

// Looks for the profile of a form in the ini folder, then beside the form, then in the module
// folder. A form named without a folder skips this search.
std::wstring ResolveDataFile(const std::wstring& formPath, const std::wstring& iniFolder,
                             const std::wstring& moduleFolder) {
    std::wstring fallback = ReplaceAll(formPath, L".vps", L".vpd");
    size_t at = LastSeparator(formPath);
    if (at == std::wstring::npos) {
        ProvideDataFile(fallback);
        return fallback;
    }
    std::wstring name = ReplaceAll(formPath.substr(at + 1), L".vps", L".vpd");
    std::vector<std::wstring> candidates;
    if (FolderExists(iniFolder)) {
        // The separators are stripped because one is added again below, so the folder may be given
        // with or without it.
        std::wstring folder = iniFolder;
        while (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
        candidates.push_back(folder + L"/" + name);
    }
    std::wstring formFolder = formPath.substr(0, at + 1);
    if (FolderExists(formFolder)) candidates.push_back(formFolder + name);
    if (FolderExists(moduleFolder)) candidates.push_back(moduleFolder + name);
    for (const std::wstring& candidate : candidates) {
        // The copy is tried before the next folder is looked at, so a profile of the other version
        // in an earlier folder wins over an exact one in a later folder.
        ProvideDataFile(candidate);
        if (RegularFileExists(candidate)) return candidate;
    }
    ProvideDataFile(fallback);
    // Returned without a test, so the caller may receive the path of a file that does not exist.
    return fallback;
}

// Turns a loosely written form name into the exact one that MakeFormName builds, with its folder.
// "GeneralInvoiceRequest440_L_Summary_de.vps" is read as German, version 440, address on the left,
// and becomes "GeneralInvoiceRequest440_L_Summary_dt.vps". A name without a known kind is returned
// unchanged.
std::wstring ResolveFormFile(const std::wstring& printTemplate, const std::wstring& iniPath,
                             const std::wstring& moduleFolder) {
    // The search starts at the second character, so a text whose only separator is its first
    // character is still treated as a name.
    if (printTemplate.find_first_of(L"/\\", 1) != std::wstring::npos) return printTemplate;
    std::wstring t = ReplaceAll(AsciiLower(printTemplate), L".vps", L"");
    // "_de" is the German marker only where it ends a part: "_detail" keeps its name.
    for (size_t at = t.find(L"_de"); at != std::wstring::npos; at = t.find(L"_de", at + 3))
        if (at + 3 == t.size() || t[at + 3] == L'_') t[at + 2] = L't';
    if (!Contains(t, L"detail_") && !Contains(t, L"summary_") && !Contains(t, L"feesummary_") &&
        !Contains(t, L"feedetail_"))
        return printTemplate;
    // German is the default and each later match overrides an earlier one; the version and the
    // variant below work the same way.
    int language = 1;
    if (ContainsAfterStart(t, L"_dt")) language = 1;
    if (ContainsAfterStart(t, L"_fr")) language = 2;
    if (ContainsAfterStart(t, L"_it")) language = 3;
    int version = 450;
    if (ContainsAfterStart(t, L"450_")) version = 450;
    if (ContainsAfterStart(t, L"440_")) version = 440;
    if (ContainsAfterStart(t, L"430_")) version = 430;
    bool right = true;
    wchar_t variant = L'G';
    std::wstring kind;
    // As in MakeFormName, the "fee" kinds are tested before the shorter words they contain.
    if (Contains(t, L"feesummary")) {
        kind = L"feesummary";
        if (ContainsAfterStart(t, L"_l_")) right = false;
    } else if (Contains(t, L"summary")) {
        kind = L"summary";
        if (ContainsAfterStart(t, L"_l_")) right = false;
    } else if (Contains(t, L"feedetail")) {
        kind = L"feedetail";
    } else {
        kind = L"detail";
        if (ContainsAfterStart(t, L"_g")) variant = L'G';
        if (ContainsAfterStart(t, L"_h")) variant = L'H';
    }
    std::wstring name = MakeFormName(kind, variant, language, version, right);
    if (FolderExists(iniPath)) {
        std::wstring path = iniPath + L"/" + name;
        // The ini folder is used only if it really has the form. The path in the module folder is
        // returned untested.
        return RegularFileExists(path) ? path : moduleFolder + name;
    }
    return moduleFolder + name;
}

// Reads the PRINTLANGUAGE option and cuts it out of the template.
// "detail4debitor(PRINTLANGUAGE=FR;A=1)" returns 2 and leaves "detail4debitor(A=1)".
int ApplyPrintLanguage(int defaultLanguage, std::wstring* printTemplate) {
    std::wstring& t = *printTemplate;
    // The position found in the upper-case copy is used in the original, which relies on both
    // having the same length.
    size_t start = AsciiUpper(t).find(L"PRINTLANGUAGE");
    if (start == std::wstring::npos) return defaultLanguage;
    size_t equals = t.find(L'=', start + 1);
    size_t end = t.find(L';', start + 1);
    if (end == std::wstring::npos) end = t.find(L')', start + 1);
    // An option without "=" or without an end leaves the template untouched.
    if (equals == std::wstring::npos || end == std::wstring::npos || end < equals) return defaultLanguage;
    std::wstring value = AsciiUpper(Trim(t.substr(equals + 1, end - equals - 1)));
    // A closing ";" goes with the option, but a ")" stays because it closes the whole argument
    // list. The option is removed even when its value is unknown and the default language applies.
    t.erase(start, (t[end] == L')' ? end : end + 1) - start);
    if (value == L"DE" || value == L"DT") return 1;
    if (value == L"FR") return 2;
    if (value == L"IT") return 3;
    return defaultLanguage;
}

// The result runs parallel to the groups and their pages. Pages of a group whose file has no
// extension keep empty names.
std::vector<std::vector<std::wstring>> EmfTargetNames(const std::vector<OutputGroup>& groups,
                                                       std::wstring* tooLong) {
    std::vector<std::vector<std::wstring>> targets;
    int number = 0;
    for (const OutputGroup& group : groups) {
        // Groups without pages or extension are counted too, so the number in a name is always the
        // group's place in the list.
        ++number;
        targets.emplace_back(group.pages.size());
        if (group.pages.empty()) continue;
        size_t dot = ExtensionAt(group.outputFile);
        if (dot == std::wstring::npos) continue;
        const size_t separator = LastSeparator(group.outputFile);
        const size_t start = separator == std::wstring::npos ? 0 : separator + 1;
        const std::wstring folder = group.outputFile.substr(0, start);
        const std::wstring base = group.outputFile.substr(start, dot - start);
        const std::wstring extension = group.outputFile.substr(dot);
        // Measured in UTF-8 bytes, not characters, since an accented letter takes more than one
        // byte in the path.
        const size_t folderBytes = rechnova::sys::ToUtf8(folder).size();
        // Each page's name keeps its numbers and extension: the base gives way where they would
        // make the name longer than a folder takes (the one name-maker). A page whose name
        // cannot fit at all keeps its whole name and is named in *tooLong.
        for (size_t page = 0; page < group.pages.size(); ++page) {
            // Page 3 of the second group with the file "/out/bill.emf" is named
            // "/out/bill_2_3.emf".
            const std::wstring tail = L"_" + std::to_wstring(number) + L"_" + std::to_wstring(page + 1) + extension;
            std::wstring name = rechnova::sys::FitFileName(base, tail, folderBytes);
            if (name.empty()) {
                name = base + tail;
                // Only the first name that does not fit is reported, and only if the caller passed
                // an empty string; the pointer may be null.
                if (tooLong && tooLong->empty()) *tooLong = folder + name;
            }
            targets.back()[page] = folder + name;
        }
    }
    return targets;
}

}  // namespace rechnova::print
