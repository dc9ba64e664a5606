// The merge of a request text with its documents: any text and any staged
// content give an answer, never a crash, and a request file is written only
// when every staged text that it takes in is base64 text.
#include "fuzzenv.h"

#include "xml/base64coder.h"
#include "xml/xmlhandler.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rechnova::fuzz::FuzzFolders folders;
    const std::string work = folders.Work() + "/";
    FuzzedDataProvider provider(data, size);

    // A staged base64 file, a URL document and a document encoded from its source.
    const std::string staged = provider.ConsumeRandomLengthString(4096);
    const std::string source = provider.ConsumeRandomLengthString(4096);
    const bool prefixed = provider.ConsumeBool();
    const std::string xml = provider.ConsumeRemainingBytesAsString();

    RecordList<DocumentRecord> documents;
    DocumentRecord file;
    file.bstrStagedName = CBstr(L"a.pdf");
    file.bstrBase64File = CBstr::FromUtf8(work + "a.b64");
    rechnova::fuzz::WriteFile(work + "a.b64", staged);
    documents.Add(file);
    DocumentRecord url;
    url.bIsURL = true;
    url.bstrURL = CBstr(L"https://example.org/a.pdf");
    documents.Add(url);
    DocumentRecord encoded;
    encoded.bstrStagedName = CBstr(L"b.pdf");
    encoded.bstrFile = CBstr::FromUtf8(work + "b.pdf");
    rechnova::fuzz::WriteFile(work + "b.pdf", source);
    documents.Add(encoded);

    static int key;
    xmlHandler handler(&key, work, nullptr);
    const std::string output = work + "out.xml";
    const LONG result = handler.MergeXMLFile(xml, prefixed ? "invoice" : "", documents, output);
    if (result == 0) {
        const std::string_view tag = prefixed ? "<invoice:base64>MDA=" : "<base64>MDA=";
        Base64TextCheck check;
        if (xml.find(tag) != std::string::npos && !(check.Feed(staged) && check.Complete())) {
            std::fprintf(stderr, "a staged text that is not base64 was merged\n");
            std::abort();
        }
    }
    rechnova::fuzz::EmptyFolder(folders.Work());
    return 0;
}
