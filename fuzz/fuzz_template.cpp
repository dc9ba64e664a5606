// Print templates of any content, as a caller or a REST client sends them: the
// print language taken out, the short form names of the adjustment and setup
// resolved, the template turned into print jobs with their arguments and
// output options (files are only looked at, never written), and the names of
// the EMF pages of their output groups. Everything answers and never crashes;
// a refused template gives no job.
#include "fuzzenv.h"

#include "fuzzjobs.h"

#include <rechnova/asciicase.h>
#include <rechnova/sysutil.h>

#include <cstdio>

using namespace rechnova::print;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rechnova::fuzz::FuzzFolders folders;
    if (size == 0) return 0;
    // The first byte chooses the invoice's kind; the rest is the template (UTF-8).
    rechnova::fuzz::TemplateJobs source;
    source.payant = data[0] & 1;
    source.org = data[0] & 2;
    std::wstring text = rechnova::sys::FromUtf8(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

    const std::wstring ini = rechnova::sys::FromUtf8(folders.root() + "/in/");
    ResolveFormFile(text, ini, ini);
    ApplyPrintLanguage(1, &text);
    FindFormFileSeparator(text);

    std::vector<PrintJob> jobs;
    if (!FillPrintSpecs(source, text, &jobs)) {
        if (!jobs.empty()) {
            std::fprintf(stderr, "a refused template gave jobs\n");
            std::abort();
        }
        return 0;
    }
    std::vector<OutputGroup> groups;
    for (const PrintJob& job : jobs) {
        if (job.outputFile.empty()) continue;
        OutputGroup* group = nullptr;
        for (OutputGroup& g : groups)
            if (rechnova::AsciiLower(g.outputFile) == rechnova::AsciiLower(job.outputFile)) group = &g;
        if (!group) group = &groups.emplace_back(OutputGroup{job.outputFile, {}, false});
        group->pages.push_back(job.outputFolder + L"page.emf");
        group->pages.push_back(job.outputFolder + L"page2.emf");
    }
    const auto names = EmfTargetNames(groups);
    if (names.size() != groups.size()) std::abort();
    return 0;
}
