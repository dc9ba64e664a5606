// Report forms of any content, loaded and rendered by the renderer: every
// section printed onto pages of a document, page templates placed, texts put
// at the output position, and the document written as PDF and as a PNG page.
// A form is outside input (copied from elsewhere): the renderer answers, with
// an error event where it refuses, and never crashes or reads without bound.
#include "fuzzenv.h"

#include <reportengine.h>

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rechnova::fuzz::FuzzFolders folders;
    const std::string form = folders.root() + "/in/form.vps";
    rechnova::fuzz::WriteFile(form, std::string_view(reinterpret_cast<const char*>(data), size));

    using namespace rechnova::reportview;
    ReportEngine engine;
    int errors = 0;
    engine.SetErrorSink([&](int, const std::string&) { ++errors; });
    const int sections = engine.OpenScript(form);
    if (sections <= 0) return 0;
    if (sections != engine.SectionCount()) std::abort();

    engine.BeginDocument();
    for (int section = 1; section <= sections; ++section) {
        engine.SetCurrentSection(section);
        // The host reads and applies object attributes and moves objects by the same calls.
        for (int i = 1; i <= engine.ObjectCount(); ++i) {
            const std::string name = engine.ObjectName(i);
            if (engine.SelectObject(name) == kKindNone) std::abort();
            engine.ObjectAttribute(name, "FontSize");
        }
        engine.PrintSection();
        if (section == 1) engine.SavePageTemplate(1, "PageHeader");
        engine.NewPage();
    }
    engine.PlacePageTemplate("PageHeader");
    engine.OutputWidth() = engine.PageWidth() / 2;
    engine.OutputText("{\\par}a wrapped text\r\nof lines", true);

    const std::string pdf = folders.root() + "/in/form.pdf";
    const std::string png = folders.root() + "/in/form.png";
    engine.SaveDocumentAsPdf(pdf, 1, 0);
    engine.SavePageAsPng(png, 1, 10);
    ::unlink(pdf.c_str());
    ::unlink(png.c_str());
    return 0;
}
