// Print of a complete, valid invoice with a template and print arguments from
// the input, as a REST client sends them: the server's reading of the client's
// template (the one that prints only into the server's PDF file) and the core's
// Print of it. Whatever the template names (absolute paths, "..", a form file, an
// output option of its own), nothing is written outside the scratch folder: after
// each input the scratch folder holds at most the PDF and the environment's
// folder has no new entry. A Print that answers true leaves a PDF that pdfinfo
// reads.
//
// The input: its first byte picks the invoice of the test table, its second the
// print options (bit 0 the address on the right, bit 1 the services sorted by
// time and tariff, bits 2 and 3 the generation attributes: none, the 4.40 or the
// 4.30 form); the rest is the template (UTF-8). With RECHNOVA_FUZZ_COUNTS set,
// the target writes at its end how many templates the server refused and how
// many prints answered true and false.
#include "fuzzenv.h"
#include "fuzzroads.h"

#include "methoddispatch.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/comptr.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// The names of a folder's entries.
std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        names.insert(it->path().filename().string());
    return names;
}

struct Session {
    rechnova::fuzz::FuzzFolders folders;
    rechnova::CComObject<CRechnova>* manager = rechnova::fuzz::MakeManager();
    rechnova::ComPtr<IGeneralInvoiceRequest> api;
    std::vector<rechnova::test::InvoiceCase> invoices = rechnova::test::CompleteInvoices();
    std::string scratch = folders.root() + "/scratch";
    std::set<std::string> rootEntries;

    Session() {
        manager->get_GeneralInvoiceRequest(api.put());
        if (!api || invoices.empty()) std::abort();
        std::filesystem::create_directory(scratch);
        rootEntries = Entries(folders.root());
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rechnova::fuzz::WriteCountsAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rechnova::fuzz::BeginInput(data, size);
    static Session session;
    if (size < 2) return 0;
    const rechnova::test::InvoiceCase& invoice = session.invoices[data[0] % session.invoices.size()];
    const std::string clientTemplate(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string pdf = session.scratch + "/out.pdf";
    const std::string prepared = rechnova::rest::PrintTemplateForServer(clientTemplate, pdf);
    if (prepared.empty()) {
        rechnova::fuzz::CountReply("Print", "refused by the server");
        return 0;
    }
    if (!rechnova::test::BuildInvoice(*session.api.get(), invoice).empty()) std::abort();

    static const LONG kAttributes[] = {0, enGenerateDowngradeToV440, 524288, 0};
    BSTR text = SysAllocString(rechnova::sys::FromUtf8(prepared).c_str());
    BSTR sender = SysAllocString(L"");
    LONG timestamp = 0;
    IGeneralInvoiceResult* result = nullptr;
    VARIANT_BOOL status = VARIANT_FALSE;
    session.manager->Print(text, kAttributes[(data[1] >> 2) & 3], enNo, (data[1] & 1) ? enYes : enNo,
                           (data[1] & 2) ? enYes : enNo, sender, &timestamp, &result, &status);
    SysFreeString(text);
    SysFreeString(sender);
    if (result) result->Release();

    rechnova::fuzz::CountReply("Print", status == VARIANT_TRUE ? "true" : "false");
    if (status == VARIANT_TRUE) rechnova::fuzz::CheckPdf(pdf, "Print answered true without a PDF");
    for (const std::string& name : Entries(session.scratch))
        if (name != "out.pdf") rechnova::fuzz::Fail("Print wrote another file into the scratch folder", name);
    if (Entries(session.folders.root()) != session.rootEntries)
        rechnova::fuzz::Fail("Print wrote beside the scratch folder", session.folders.root());
    rechnova::fuzz::EmptyFolder(session.scratch);
    rechnova::fuzz::EmptyFolder(session.folders.Work());
    return 0;
}
