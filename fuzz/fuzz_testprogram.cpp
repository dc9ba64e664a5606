// The command line of RechnovaTest with any arguments (the input split at NUL
// bytes; argv[0] is the program): the switches read, the start mode chosen, the
// usage text, and for a batch run its print template taken apart as Print does
// it. What the command line promises is checked:
// - a wrong command line says why, an accepted one says nothing;
// - a bare -pdf450 name stays in the output folder;
// - the template's jobs write the PDF that -pdf450 names and use the form that
//   -vps450 names, byte for byte, and print the kind that -tpl450/-rcp450 name.
// The run is confined to a scratch folder: the current, program and output
// folders are in it, and the old PDF is removed (RemoveOldPdf) only when its
// path lies in it. Nothing is printed and no manager is made. The run changes
// into the scratch folder: corpus folders are given as absolute paths.
#include "fuzzcheck.h"

#include "fuzzjobs.h"
#include "shell/batch.h"
#include "shell/outputs.h"

#include <rechnova/test/environment.h>
#include <rechnova/textconv.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using rechnova::fuzz::Check;
namespace fs = std::filesystem;
using namespace rechnova::print;
using namespace rechnova::testprog;
using rechnova::Utf8FromWide;

struct Scratch {
    rechnova::test::TempFolder folder{"rechnova-fuzz-testprogram"};
    std::string program = folder.Path() + "/program/";
    std::string output = folder.Path() + "/out/";
    std::string current = folder.Path() + "/current/";

    Scratch() {
        if (!folder.Ok()) std::abort();
        for (const std::string& f : {program, output, current, current + "sub/"}) fs::create_directories(f);
        // The files that the seeds name: an invoice and a form in the program and current folders.
        for (const std::string& f : {program + "a.xml", program + "f.vps", current + "b.xml", current + "sub/g.vps"})
            rechnova::test::WriteFileText(f, "x");
        if (::chdir(current.c_str()) != 0) std::abort();
    }
    // The path, made absolute against the current folder and without "." and "..", lies in the scratch folder.
    bool Holds(const std::string& path) const {
        const std::string normal = fs::absolute(path).lexically_normal().string();
        const std::string root = folder.Path() + "/";
        return normal.compare(0, root.size(), root) == 0;
    }
};

bool IsBare(const std::string& value) { return value.find('/') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    std::vector<std::string> args = {"RechnovaTest"};
    std::string arg;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += static_cast<char>(data[i]);
        }
    }
    if (size > 0) args.push_back(arg);

    BatchOptions options = ParseCommandLine(args, scratch.program, scratch.output);
    const bool parsedClean = options.errors.empty();
    const StartMode mode = ChooseStartMode(options);
    Check((mode == StartMode::Error) == !options.errors.empty(), "the start mode and the errors disagree");
    Check(parsedClean || mode == StartMode::Error, "a wrong switch did not make the command line wrong");
    static_cast<void>(UsageText(args[0]));
    if (mode != StartMode::Batch) return 0;

    // The last -pdf450 value is the one that counts.
    std::string pdfTyped;
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "-pdf450") pdfTyped = args[++i];
        else if (args[i] == "-xml450" || args[i] == "-gen450" || args[i] == "-tpl450" || args[i] == "-rcp450" ||
                 args[i] == "-vps450")
            ++i;
    if (!options.pdfFile.empty() && IsBare(pdfTyped)) {
        const fs::path resolved = fs::path(options.pdfFile).lexically_normal();
        Check(resolved.parent_path().string() + "/" == scratch.output && resolved.filename() == pdfTyped,
              "a bare -pdf450 name leaves the output folder");
    }

    // The template as Print takes it apart.
    std::wstring text = BuildBatchTemplate(options, true);
    const std::wstring built = text;
    ApplyPrintLanguage(1, &text);
    Check(text == built, "the batch template carries a print language setting");
    rechnova::fuzz::TemplateJobs source;
    std::vector<PrintJob> jobs;
    const bool filled = FillPrintSpecs(source, text, &jobs);
    Check(filled || text.empty(), "the batch template is refused");
    for (const PrintJob& job : jobs) {
        if (!options.pdfFile.empty()) {
            const std::wstring& piece = job.outputFile.empty() ? job.outputRefusalFile : job.outputFile;
            Check(job.fileOutput || job.outputRefusal != PrintJob::Refusal::None, "the PDF option was lost");
            Check(Utf8FromWide(piece) == options.pdfFile, "the template writes another PDF than -pdf450 names");
            Check(job.noPrint, "the PDF run would print too");
        }
        if (!options.vpsFile.empty())
            Check(Utf8FromWide(job.formFile) == options.vpsFile, "the template uses another form than -vps450 names");
        if (!options.templateKind.empty())
            Check(Utf8FromWide(job.printKey) == options.templateKind + options.recipientKind,
                  "the template prints another kind than -tpl450 and -rcp450 name");
    }

    // The old PDF goes right before a new one: only within the scratch folder.
    if (!options.pdfFile.empty() && scratch.Holds(options.pdfFile)) {
        std::string why;
        struct stat st {};
        if (RemoveOldPdf(options.pdfFile, why))
            Check(::lstat(options.pdfFile.c_str(), &st) != 0, "RemoveOldPdf left the old PDF");
        else
            Check(!why.empty(), "RemoveOldPdf refused without a reason");
    }
    return 0;
}
