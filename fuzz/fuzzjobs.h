// The print jobs of a template as the template names them, for the fuzz targets
// of the template language: each job gets its key, form file and arguments
// (output options applied); forms are not looked for and nothing is traced.
#pragma once

#include "print/printjob.h"

#include <string>

namespace rechnova::fuzz {

struct TemplateJobs : rechnova::print::PrintJobSource {
    bool payant = false, org = false;
    bool IsTiersPayant() const override { return payant; }
    bool IsLawOrg() const override { return org; }
    void Trace(const std::string&, int) override {}
    bool MakePrintJob(const std::wstring& key, const std::wstring& formFile, const std::wstring&,
                      const std::wstring& argText, int position, rechnova::print::PrintJob* job) override {
        *job = rechnova::print::PrintJob();
        job->position = position;
        job->printKey = key;
        job->formFile = formFile;
        rechnova::print::ParsePrintArgs(argText, position, job, [](const std::string&, int) {});
        return true;
    }
};

}  // namespace rechnova::fuzz
