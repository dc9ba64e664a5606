// The text-level scan and split of any file: every url element that the
// split writes names a staged file of base64 text, one per staged file; a
// failed split leaves no staged file and no text.
#include "fuzzenv.h"

#include "xml/base64coder.h"
#include "xml/xmlhandler.h"

#include <cstdio>

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool IsBase64Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Base64TextCheck check;
    return check.Feed(text) && check.Complete();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rechnova::fuzz::FuzzFolders folders;
    const std::string work = folders.Work() + "/";
    rechnova::fuzz::WriteFile(folders.Input(), std::string_view(reinterpret_cast<const char*>(data), size));

    static int key;
    xmlHandler handler(&key, work, nullptr);
    handler.SetSplitLimits(50, size_t{1} << 20);
    xmlHandler::XSDInfo info;
    const LONG scanned = handler.GetXSDInfo(folders.Input(), info);
    std::string text = "left over";
    const LONG split = handler.SplitXMLFile(folders.Input(), scanned == 0 && !info.prefixed ? L"" : L"invoice", text);
    if (split != 0) {
        if (!text.empty()) Fail("a failed split handed out text");
        if (!rechnova::fuzz::FilesEndingWith(folders.Work(), ".b64").empty()) Fail("a failed split left staged files");
    } else {
        size_t urls = 0;
        for (size_t at = text.find("kavrin://" + work); at != std::string::npos;
             at = text.find("kavrin://" + work, at + 1))
            ++urls;
        // The file may bring "kavrin://" texts of its own, but every staged file is named.
        if (urls < handler.StagedFiles().size()) Fail("a staged file without its url element");
        for (const std::string& staged : handler.StagedFiles()) {
            if (text.find("kavrin://" + staged + "<") == std::string::npos) Fail("a staged file is not named");
            if (!IsBase64Text(staged)) Fail("a staged file that is not base64 text");
        }
        if (rechnova::fuzz::FilesEndingWith(folders.Work(), ".b64").size() != handler.StagedFiles().size())
            Fail("staged files that the split does not list");
    }
    rechnova::fuzz::EmptyFolder(folders.Work());
    return 0;
}
