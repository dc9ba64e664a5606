// The print-template language and the print jobs it names: template parsing,
// key=value arguments with their escapes, web stamp pieces, output options
// (PDF and EMF files, one piece per job position), default form names, the
// form and profile search, the form names of the adjustment and setup, and
// the names of EMF pages. Nothing here knows the manager: the parts that need
// the invoice (making a job, variants) come in through PrintJobSource.
//
// Paths may use '/' or '\' as separators; a folder ends with the last of either.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace rechnova::print {

// One key=value argument of a job. The list's first entry is its first node:
// entries are put in front as they are made.
struct PrintArg {
    std::wstring key;
    std::wstring value;
};
using PrintArgList = std::deque<PrintArg>;

// Puts a copy of key and value in front of the list; an empty key adds nothing.
void PushPrintArg(PrintArgList* list, const std::wstring& key, const std::wstring& value);

struct PrintJob {
    std::wstring formFile;      // the report form (".vps")
    std::wstring profileFile;   // its profile (".vpd")
    std::wstring outputFile;    // the file of a PDF or EMF option; the key of the job's output group
    std::wstring outputFolder;  // the folder part of the output file, with its separator
    bool fileOutput = false;
    bool emfMode = false;
    bool noPrint = false;
    std::wstring printKey;      // lower case, e.g. "summary4patient"
    PrintArgList args;
    int position = 1;           // 1, or 2 for the second default job
    // Set when an output option was refused: why, and the file it named, for the abort text
    // (OutputRefusalText).
    enum class Refusal { None, FileExists, NoExtension, NoFileNamed, NoFolder };
    Refusal outputRefusal = Refusal::None;
    std::wstring outputRefusalFile;
};

// Why the job's output option was refused, in the module's language (2 French, 3 Italian,
// else German): an insert of the abort text. Empty when nothing was refused.
std::wstring OutputRefusalText(const PrintJob& job, long language);
// That the job's output file could not take page `page` as EMF, in the module's language
// as above: an insert of the abort text (the renderer's own reason goes to the trace).
std::wstring EmfPageRefusalText(const PrintJob& job, int page, long language);

// The EMF or page files of the jobs that share one output file (the same name, letter case included).
struct OutputGroup {
    std::wstring outputFile;
    std::vector<std::wstring> pages;
    bool expected = false;  // a job of the group asked for the file in a direct print
};

// What the template step needs of the manager.
class PrintJobSource {
public:
    virtual ~PrintJobSource() = default;
    // True under tiers payant; true when the law is ORG.
    virtual bool IsTiersPayant() const = 0;
    virtual bool IsLawOrg() const = 0;
    // One job (MakePrintJob): false when its form file is missing.
    virtual bool MakePrintJob(const std::wstring& key, const std::wstring& formFile, const std::wstring& iniFolder,
                              const std::wstring& argText, int position, PrintJob* job) = 0;
    // A line of the session log at the given level, in UTF-8 (the log writes it in its own form).
    virtual void Trace(const std::string& line, int level) = 0;
};

// The parts of a template as fillPrintSpecs reads them, before a form is looked up.
struct PrintTemplateParts {
    std::wstring iniFolder;  // after "INIPATH=", ending in a separator; empty when none
    std::wstring formFile;   // after the first "=" whose remaining text names an existing file or folder
    std::wstring key;        // lower case; empty for the default jobs
    std::wstring keyAsWritten;  // the key in the template's own case, with its escapes as written
    std::wstring argText;    // the argument text, escapes resolved, ending in ';' unless empty
};

// SplitPrintTemplate: the parts of a template (ApplyPrintLanguage has run before). False (with
// a trace line) when the key names no known form or a form file stands without a key.
[[nodiscard]] bool SplitPrintTemplate(const std::wstring& printTemplate, PrintTemplateParts* parts,
                                      const std::function<void(const std::string&, int)>& trace);

// NamesUnknownForm: whether the template names a form (a key before its arguments) that is
// none of summary, detail, feesummary and feedetail, alone or with a known recipient.
bool NamesUnknownForm(const std::wstring& printTemplate);

// SplitPrintArgs: the items "key=value;" of an argument text in their order, the key trimmed and
// "~~~" in the value standing for ";"; an item without "=" is traced and dropped.
std::vector<PrintArg> SplitPrintArgs(const std::wstring& argText,
                                     const std::function<void(const std::string&, int)>& trace);

// IsOutputOption: "PDF", "PDF_NOPRINT", "EMF" or "EMF_NOPRINT" in any case.
bool IsOutputOption(const std::wstring& key);

// fillPrintSpecs: the jobs of a template, in order. False (with a trace line) when the
// template cannot be decoded, a named or default form is missing, or a job cannot be made;
// no job is returned then.
[[nodiscard]] bool FillPrintSpecs(PrintJobSource& source, const std::wstring& printTemplate,
                                  std::vector<PrintJob>* jobs);

// The index of the first "=" whose remaining text names an existing file or folder; -1 when none.
int FindFormFileSeparator(const std::wstring& printTemplate);

// ParsePrintArgs: the argument text ("k=v;k=v;", "~~~" standing for an escaped ";") into the
// job's argument list; output options set the job's output fields and are consumed; a web
// stamp takes the job position's piece. Items are consumed by position, so an item that
// ends another ("A=1;" in "BA=1;A=1;") is never lost.
void ParsePrintArgs(const std::wstring& argText, int position, PrintJob* job,
                    const std::function<void(const std::string&, int)>& trace);

// ApplyOutputOption: true when key is "PDF", "PDF_NOPRINT", "EMF" or "EMF_NOPRINT" (any case)
// and the position's piece names a new file in an existing folder; the job then has its
// output file and folder. A refused option (existing file, missing or empty folder, empty
// piece, an EMF file name without extension) leaves the flags set, traces why and records the reason in job->outputRefusal.
bool ApplyOutputOption(const std::wstring& key, const std::wstring& value, int position, PrintJob* job,
                       const std::function<void(const std::string&, int)>& trace);

// ApplyWebstampArg: the node, or a "SENDER_ID" node with an empty value in front of it, for a
// key beginning with "WEBSTAMP" whose value is cut to the position's piece.
void ApplyWebstampArg(const PrintArg& arg, int position, PrintArgList* list);

// ------------------------------------------------------------ form names and files

// MakeFormName: "GeneralInvoiceRequest" version "_" {R|L}"_Summary", {R|L}"_FeeSummary",
// "GR_FeeDetail" or variant "R_Detail", "_" dt|fr|it ".vps". Language 2 French, 3 Italian,
// any other German ("dt").
std::wstring MakeFormName(const std::wstring& printKey, wchar_t variant, int language, int version,
                          bool addressRight);
// LocateFormFile: the ini folder's file, else the module folder's, else the name as it is.
std::wstring LocateFormFile(const std::wstring& formName, const std::wstring& iniFolder,
                            const std::wstring& moduleFolder);
// A report form's path: it ends in ".vps" (exactly), so that its profile (".vpd" in its place)
// is never the form file itself.
bool IsFormFileName(const std::wstring& path);
// ResolveDataFile: the profile of a form (".vpd" for ".vps"), searched in the ini folder, the
// form's folder and the module folder; each candidate is first made from the other version's
// profile when missing (ProvideDataFile).
std::wstring ResolveDataFile(const std::wstring& formPath, const std::wstring& iniFolder,
                             const std::wstring& moduleFolder);
// ProvideDataFile: a missing "...450..." profile copied from its "440" sibling, and the other way round.
void ProvideDataFile(const std::wstring& profilePath);
// ResolveFormFile: a short form name of the adjustment and setup ("summary_l_fr",
// "detail_h_440_de") as the path of that default form; any other template unchanged.
std::wstring ResolveFormFile(const std::wstring& printTemplate, const std::wstring& iniPath,
                             const std::wstring& moduleFolder);
// ApplyPrintLanguage: removes a "PRINTLANGUAGE=xx;" setting from the template; 1 German
// ("DE", "DT"), 2 French, 3 Italian, else the default.
int ApplyPrintLanguage(int defaultLanguage, std::wstring* printTemplate);

// The EMF page targets of the groups (HandleEmfFiles): base "_" group "_" page extension for
// each page of a group whose output file name has a "."; empty strings for pages not moved.
// The first page name that cannot fit its folder (NAME_MAX, PATH_MAX) in *tooLong when given.
std::vector<std::vector<std::wstring>> EmfTargetNames(const std::vector<OutputGroup>& groups,
                                                       std::wstring* tooLong = nullptr);

// ------------------------------------------------------------ small helpers

bool PathExists(const std::wstring& path);       // a file or a folder
bool RegularFileExists(const std::wstring& path);
bool FolderExists(const std::wstring& path);
// The text up to and including the last '/' or '\'; empty when there is none at a position above 0.
std::wstring FolderOf(const std::wstring& path);
std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to);

}  // namespace rechnova::print
