// LoadXML of any file: it answers, never crashes, and a refused file leaves
// no staged file behind; the documents of an accepted file can be read, and
// the invoice it holds is finalized, written in the three versions and printed
// (template and PDF or EMF chosen by the input),
// each output checked (fuzzroads.h), each written file's VAT lines against its services; the file written from a loaded file in its own version
// carries every value of that file, compared as what it stands for (valuespace.h), and the 4.40
// and 4.30 files carry what they share with the 4.50 file as the same values. Its mutations change the file as a document
// within the schema of its version (xmlmutator.h), so that most inputs load; one
// call in forty changes its bytes.
#include "fuzzenv.h"
#include "fuzzroads.h"
#include "xmlmutator.h"

#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <cstdio>

namespace {

struct Session {
    rechnova::fuzz::FuzzFolders folders;
    rechnova::CComObject<CRechnova>* manager = rechnova::fuzz::MakeManager();
    rechnova::CComObject<CRechnova>* second = rechnova::fuzz::MakeManager();
    rechnova::fuzz::OutputCheck check;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rechnova::fuzz::WriteCountsAtExit();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    if (seed % 40 == 0) return LLVMFuzzerMutate(data, size, maxSize);
    static const auto kinds = rechnova::fuzz::AttributeKinds::FromSchemas(RECHNOVA_FUZZ_SCHEMAS);
    static const rechnova::fuzz::RequestSchemas schemas(RECHNOVA_FUZZ_SCHEMAS);
    static const auto samples = rechnova::fuzz::SampleValues::FromFolder(RECHNOVA_FUZZ_SEEDS, schemas);
    return rechnova::fuzz::XmlValueMutator(seed, &kinds, &schemas, &samples).Mutate(data, size, maxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rechnova::fuzz::BeginInput(data, size);
    static Session session;
    rechnova::fuzz::WriteFile(session.folders.Input(), std::string_view(reinterpret_cast<const char*>(data), size));

    BSTR input = SysAllocString(rechnova::sys::FromUtf8(session.folders.Input()).c_str());
    BSTR schema = nullptr;
    IGeneralInvoiceRequest* request = nullptr;
    IGeneralInvoiceResult* result = nullptr;
    VARIANT_BOOL status = VARIANT_FALSE;
    session.manager->LoadXML(input, &schema, &request, &result, &status);
    rechnova::fuzz::CountReply("LoadXML", status == VARIANT_TRUE ? "true" : "false");
    SysFreeString(input);
    SysFreeString(schema);

    if (status != VARIANT_TRUE) {
        // A refused file leaves nothing in the working folder.
        if (!rechnova::fuzz::FilesEndingWith(session.folders.Work(), ".b64").empty()) {
            std::fprintf(stderr, "a refused file left staged files\n");
            std::abort();
        }
    } else if (result) {
        YesNoType isUrl;
        BSTR source = nullptr, title = nullptr, mime = nullptr;
        VARIANT_BOOL more = VARIANT_FALSE;
        result->GetFirstDocument(&isUrl, &source, &title, &mime, &more);
        for (int i = 0; i < 4 && more == VARIANT_TRUE; ++i) {
            SysFreeString(source);
            SysFreeString(title);
            SysFreeString(mime);
            result->GetNextDocument(&isUrl, &source, &title, &mime, &more);
        }
        SysFreeString(source);
        SysFreeString(title);
        SysFreeString(mime);
        if (request)
            rechnova::fuzz::RunRoads(*session.manager, *request, session.folders.root() + "/out.pdf", session.check,
                                     *session.second, session.folders.root() + "/written.xml",
                                     rechnova::fuzz::ChoiceOf(data, size), session.folders.Input());
    }
    if (request) request->Release();
    if (result) result->Release();
    rechnova::fuzz::EmptyFolder(session.folders.Work());
    return 0;
}
