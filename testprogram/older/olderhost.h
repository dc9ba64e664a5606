// What the sample invoices of the older cores (4.40, 4.30, 4.10) use of the
// test program's main dialog: the language choice, the validator probe, the
// message box, the clock, the document request and the 4.10 print members.
// The dialog implements it; tests implement it with a frozen clock and a
// list of shown messages.
#pragma once

#include <rechnova/OlderCores.h>
#include <rechnova/comptr.h>

#include <optional>
#include <string>

namespace rechnova::testprogram {

class OlderScenarioHost {
public:
    virtual ~OlderScenarioHost() = default;

    // The selected language's text; "german" when none is selected or the text is empty.
    virtual std::wstring GetLanguageName() = 0;
    // Whether the outside validator component of that name is installed.
    virtual bool IsValidatorInstalled(const std::wstring& name) = 0;
    // A modal message box with an OK button (AfxMessageBox(text, MB_OK)).
    virtual void MessageBox(const std::wstring& text) = 0;
    // The current local date and time as an OLE date.
    virtual DATE Now() = 0;
    // The file-open dialog ("All Files (*.*)|*.*||"): the chosen file's full path, nothing when cancelled.
    virtual std::optional<std::wstring> ChooseFile() { return std::nullopt; }

    // The document request of the 4.40/4.30 request preparation: 100 embeds
    // the chosen files, 101 adds them as "file://" URLs; read and set back to 0.
    LONG lDocumentRequest = 0;
    // The 4.10 print values that the 4.10 sample invoices leave for the next 4.10 print.
    LONG PrintFlag410 = 0;
    std::wstring PrintSenderLine410;
    ComPtr<IAddress410> PrintSenderAddress410;
};

// 1 for "german", 2 "french", 3 "italian" (without regard to case), 1 for any other name.
LONG GetLanguageId(OlderScenarioHost& host);

// The validator probe on the class registry: true when the value "root" of
// "SOFTWARE\Drevlan\Kavrin\<name>\" can be read and is shorter than 260 bytes.
bool IsValidatorRegisteredInRegistry(const std::wstring& name);

}  // namespace rechnova::testprogram
