// The command line of RechnovaTest and its batch mode: load an invoice file
// into a new in-process 4.50 manager and print it to the default printer or
// into a PDF file, without any window.
//
//   RechnovaTest -xml450 invoice.xml -tpl450 Summary -rcp450 4Patient -pdf450 out.pdf
//
// Each switch takes its own argument (argv element). A bare file name (no
// '/') of -xml450 and -vps450 is looked up in the current folder, then in the
// program folder (said on stderr when taken from there); a bare -pdf450 name
// is put into the output folder. An unknown switch, a value outside its list,
// a missing form file or a -gen450 value that is no whole number make the
// command line wrong. Exit codes: 0 success, 1 the run failed (core not
// created, LoadXML or Print refused), 2 the command line is wrong. Abort texts
// and errors go to stderr.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace rechnova::testprog {

struct BatchOptions {
    std::string xmlFile;        // -xml450, resolved
    bool xmlGiven = false;
    std::string xmlNotFound;    // -xml450 as typed, with where a bare name was looked for
    std::string pdfFile;        // -pdf450, resolved
    bool print = false;         // -out450: print to the default printer
    int32_t generationAttributes = 0;  // -gen450
    std::string templateKind;   // -tpl450, lower case: summary, feesummary, detail, feedetail
    std::string recipientKind;  // -rcp450, lower case: 4debitor, 4guarantor, 4patient, 4hc
    std::string vpsFile;        // -vps450, resolved; empty when it does not exist
    bool help = false;          // -h
    std::vector<std::string> errors;    // what makes the command line wrong
    std::vector<std::string> warnings;  // notes: an input file taken from the program folder
};

// Reads argv (argv[0] is the program). `programFolder` and `outputFolder`
// end with '/'.
BatchOptions ParseCommandLine(const std::vector<std::string>& args, const std::string& programFolder,
                              const std::string& outputFolder);

// What the command line asks for; a wrong combination adds its text to
// options.errors.
enum class StartMode {
    Dialog,    // no batch switch: the main dialog
    Usage,     // -h alone: the usage text, then end
    Batch,     // an existing -xml450 file: the batch run (after the usage text with -h)
    Error,     // a wrong command line (a switch without its value, batch switches
               // without an existing XML file): the errors, exit 2
    XmlMissing // -xml450 names no file and nothing else asks for batch mode
};
StartMode ChooseStartMode(BatchOptions& options);

// The usage text.
std::string UsageText(const std::string& programName);

// The print template of the PDF run: kind + recipient (when a kind is given),
// "(PDF_NOPRINT=<pdf>;)" when a PDF is named, "=<form>" when a form file is named.
std::wstring BuildBatchTemplate(const BatchOptions& options, bool forPdf);

// The batch run; returns the exit code. Messages go to `err`.
int RunBatch(const BatchOptions& options, std::ostream& err);

}  // namespace rechnova::testprog
