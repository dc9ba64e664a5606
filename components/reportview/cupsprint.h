// Printers through CUPS: the destinations of the machine with what the printer
// profiles keep of them, the default destination, the job settings as IPP
// attributes, and the hand-off of a PDF file to one named destination. A job
// never changes the default destination or a printer's own settings.
#pragma once

#include "printpath.h"

#include <string>
#include <utility>
#include <vector>

namespace rechnova::reportview::cups {

// What a destination reports: server (host of its device or printer URI, "localhost" for
// local devices), port (its device URI), share (its queue name) and driver (make and model).
struct PrinterData {
    std::string name, server, port, share, driver;
};

// Every destination of the scheduler, instances as "queue/instance".
std::vector<PrinterData> Printers();
// The destination of the name (compared without case); false when the scheduler has none.
bool FindPrinter(const std::string& name, PrinterData* data);
// The scheduler's (or the user's) default destination; empty when there is none.
std::string DefaultPrinter();

// Profile paper code <-> the printers' paper size numbering (0: none).
int DriverPaperSize(int32_t paperCode);
int32_t PaperCodeOfDriverSize(int driverSize);
// The PWG media name of a profile paper code; A4 for a code without a paper size.
const char* MediaName(int32_t paperCode);
// The profile paper code of a PWG media name (its size part need not match); 0 for none.
int32_t PaperCodeOfMedia(const std::string& pwgName);
// The job settings as IPP job attributes in the order sent, name and value as text:
// copies, multiple-document-handling (collate 1 on, 2 off), sides (duplex 1/2/3),
// orientation-requested, media, media-source (paper source), scaling (0 counts as 100).
// The page range is the PDF's own: a job holds only the pages it prints.
std::vector<std::pair<std::string, std::string>> JobAttributes(const PrintOptions& options);

// Prints the PDF on the destination with the options; the job id (above 0), or 0 with a
// reason in *error in the module language `language`, the scheduler's own text quoted in it.
int SubmitPdf(const std::string& printer, const std::string& pdfFile, const PrintOptions& options,
              std::string* error, int32_t language = 1);

// The print path of the renderer on CUPS.
class CupsPrintPath : public PrintPath {
public:
    std::vector<std::string> Printers() override;
    int Submit(const std::string& printer, const std::string& pdfFile, const PrintOptions& options,
               std::string* error, int32_t language) override;
};

}  // namespace rechnova::reportview::cups
