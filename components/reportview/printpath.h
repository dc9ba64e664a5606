// The printing path of the renderer: the printers it can print on, and the
// hand-off of a job's pages, written as one PDF file, to one of them. The
// path in use until another is installed is the one through CUPS
// (cupsprint.h); tests install their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rechnova::reportview {

// The job settings that the host gives before it prints (lengths in twips).
struct PrintOptions {
    std::string documentName;
    int32_t copies = 1;
    bool collate = false;
    int32_t paperBin = 0, orientation = 0, paperSize = 9, duplex = 1, quality = 0, scale = 100;
    int32_t marginLeft = 0, marginRight = 0, marginTop = 0, marginBottom = 0;
};

class PrintPath {
public:
    virtual ~PrintPath() = default;
    virtual std::vector<std::string> Printers() = 0;
    // Prints the PDF file on the printer: the job id (above 0), or 0 with a reason in *error,
    // in the module language `language`. The file is the caller's and is deleted after the call.
    virtual int Submit(const std::string& printer, const std::string& pdfFile, const PrintOptions& options,
                        std::string* error, int32_t language) = 0;
};

// The path in use (process-wide).
PrintPath& CurrentPrintPath();
// Installs a path; null puts back the path through CUPS.
void SetPrintPath(std::unique_ptr<PrintPath> path);

}  // namespace rechnova::reportview
