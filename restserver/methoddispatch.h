// The method dispatch of the REST server: every method of the five interfaces
// over GET, POST and PUT. The calls are driven by the type information that idlc
// generates (parameter names, kinds and directions, called through the typed
// invoker); what the protocol does otherwise is written out per method: the
// property reads and creations of GET, the setters and releases of PUT, the
// collections that exist only over REST, files offered for download, paths that
// must stay in the server's working folder, and the print job to a PDF file.
#pragma once

#include "restdispatch.h"

#include <rechnova/Rechnova450.h>

namespace rechnova::rest {

class CMethodDispatch : public CRestDispatch {
public:
    int dispatch_get(CDispatchHost& host, std::string& interfaceName, std::string& methodName, long handle,
                     web::json::value& params, const RestRequest& request) override;
    int dispatch_post(CDispatchHost& host, std::string& interfaceName, std::string& methodName, long handle,
                      web::json::value& params, const RestRequest& request) override;
    int dispatch_put(CDispatchHost& host, std::string& interfaceName, std::string& methodName, long handle,
                     web::json::value& params, const RestRequest& request) override;
    bool IsPropertyGet(const std::string& interfaceName, const std::string& methodName) const override;
};

// The JSON object of an address: its kind, company and person texts, postal
// address, up to three phones, fax and online texts. A getter that fails throws
// std::runtime_error (the party getter then answers 407, never a partial address).
web::json::value AddressToJson(IAddress* address);

// A phone entry as one text: international code, local code, number and
// extension joined by blanks, without blanks at the ends or doubled.
std::wstring ComposePhone(const std::wstring& number, const std::wstring& localCode,
                          const std::wstring& internationalCode, const std::wstring& extension);

// The longest print template a REST client may give (a template names a form and
// a few texts; the limit keeps the work of one Print small).
constexpr size_t kMaxPrintTemplateBytes = 32 * 1024;

// The template that the REST server hands to the core's Print for a client's
// template, read as the core reads it: its language, its form key (a form file
// path ending in ".vps" is cut first; a form file and an ini folder are dropped),
// every argument as written, and the server's "PDF_NOPRINT" clause with `pdfPath`
// for every job; the client's output options are dropped. Empty when the
// template cannot be read or the result would not read back as such a job, when
// it holds the parser's reserved marks ("@@@", "###", "&&&", "~~~") or an "="
// outside its argument list (other than before a ".vps" form path, which is cut),
// or when an argument is refused: a setting of the template language, an empty
// key, or a path in the value of a key that names an image file (logo, data
// matrix, slip images and geometry); `refused` then names its key, and `why` says
// in words why any template is refused (the parser's own text when it refuses). A web stamp
// given with a path is cut to its file name.
std::string PrintTemplateForServer(const std::string& clientTemplate, const std::string& pdfPath,
                                   std::string* refused = nullptr, std::string* why = nullptr);

// The form name alone of a client's print template whose form is unknown (none of summary,
// detail, feesummary and feedetail, alone or with a known recipient), for the core to refuse
// as it refuses it in process (301, with the names there are); empty for any other template.
// The name read again is still unknown, so the core never prints it.
std::string UnknownFormForServer(const std::string& clientTemplate);

}  // namespace rechnova::rest
