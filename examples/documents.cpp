// Attached documents: a PDF attached to an invoice file, the file written, read back by a
// second manager, and each attached file copied out of that manager's working folder.
//
//   documents invoice.xml /absolute/file.pdf out-folder
#include "example.h"

#include <clocale>
#include <filesystem>

using example::Check;
using example::Held;
using example::T;

static std::string Narrow(BSTR s) { return s ? std::string(s, s + SysStringLen(s)) : ""; }  // ASCII paths

int main(int argc, char** argv) {
    if (argc < 4) return std::fprintf(stderr, "usage: documents invoice.xml /absolute/file.pdf out-folder\n"), 2;
    std::setlocale(LC_ALL, "C.UTF-8");
    CoInitialize(nullptr);
    VARIANT_BOOL ok = VARIANT_FALSE;
    BSTR schema = nullptr, written = nullptr;
    Held<IRechnova> writer = example::NewManager();  // load an invoice, attach the PDF, write it
    Held<IGeneralInvoiceRequest> request;
    Held<IGeneralInvoiceResult> result;
    Check("LoadXML", writer->LoadXML(T(argv[1]), &schema, request.put(), result.put(), &ok), ok, writer.get());
    Check("AddDocument", request->AddDocument(enNo, T(argv[2]), T(L"Befund"), T(L"application/pdf"), &ok), ok,
          request.get());
    LONG invalid = 0, timestamp = 0;
    SysFreeString(schema);  // every call hands out a text of its own
    schema = nullptr;
    Check("GetXML", writer->GetXML(0, &written, &invalid, &timestamp, &schema, result.put(), &ok), ok, writer.get());

    Held<IRechnova> reader = example::NewManager();  // read the written file back
    Held<IGeneralInvoiceRequest> readRequest;
    Held<IGeneralInvoiceResult> loaded;
    SysFreeString(schema);
    schema = nullptr;
    Check("LoadXML", reader->LoadXML(written, &schema, readRequest.put(), loaded.put(), &ok), ok, reader.get());
    YesNoType isUrl = enNo;
    BSTR source = nullptr, title = nullptr, mimeType = nullptr;
    for (HRESULT hr = loaded->GetFirstDocument(&isUrl, &source, &title, &mimeType, &ok); hr == S_OK && ok == VARIANT_TRUE;
         hr = loaded->GetNextDocument(&isUrl, &source, &title, &mimeType, &ok)) {
        std::string kept = Narrow(source);
        if (isUrl == enNo) {  // a file in the reader's working folder: copied before the folder is swept
            kept = (std::filesystem::path(argv[3]) / std::filesystem::path(kept).filename()).string();
            std::filesystem::copy_file(Narrow(source), kept, std::filesystem::copy_options::overwrite_existing);
        }
        std::printf("%ls (%ls): %s\n", title, mimeType, kept.c_str());
        for (BSTR* text : {&source, &title, &mimeType}) {  // each call hands out texts of its own
            SysFreeString(*text);
            *text = nullptr;
        }
    }
    SysFreeString(schema);
    SysFreeString(written);
    return 0;  // the holders release the results, requests and managers
}
