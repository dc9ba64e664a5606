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
                     web::json::value& params, const web::http::http_request& request) override;
    int dispatch_post(CDispatchHost& host, std::string& interfaceName, std::string& methodName, long handle,
                      web::json::value& params, const web::http::http_request& request) override;
    int dispatch_put(CDispatchHost& host, std::string& interfaceName, std::string& methodName, long handle,
                     web::json::value& params, const web::http::http_request& request) override;
};

// The JSON object of an address: its kind, company and person texts, postal
// address, up to three phones, fax and online texts. A getter that fails throws
// std::runtime_error (the party getter then answers 407, never a partial address).
web::json::value AddressToJson(IAddress* address);

// A phone entry as one text: international code, local code, number and
// extension joined by blanks, without blanks at the ends or doubled.
std::wstring ComposePhone(const std::wstring& number, const std::wstring& localCode,
                          const std::wstring& internationalCode, const std::wstring& extension);

// The template that the REST server hands to the core's Print for a client's
// template, read as the core reads it: its language, its form key (a form file
// and an ini folder are dropped) and the arguments with a plain key and a value
// without a path, and the server's "PDF_NOPRINT" clause with `pdfPath` for every
// job; any other output option is dropped. Empty when the client's template
// cannot be read, or the result would not read back as such a job.
std::string PrintTemplateForServer(const std::string& clientTemplate, const std::string& pdfPath);

}  // namespace rechnova::rest
