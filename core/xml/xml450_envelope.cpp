// The envelope of the 4.50 request: processing (transport, instructions,
// demand), payload (credit, invoice, reminder) and body with its prolog; the
// body also decides which content elements follow and in which order; the
// documents element, the body's last child, with the placeholders that the
// merge of GetXML replaces by the documents' base64 texts. Processing,
// payload, credit, invoice and reminder serve the 4.40 and 4.30 writer too,
// in its envelope form.

#include "xml/generalinvoicerequestxml450.h"

#include "model/invoice.h"
#include "model/invoicecontext.h"
#include "xml/xmlhandler.h"

#include <rechnova/invoicebase.h>
#include <rechnova/textconv.h>

#include <string>
#include <string_view>

using rechnova::ErrorId;

using rechnova::xml::CleanText;
using rechnova::xml::ClampTimestamp;
using rechnova::xml::DateToText;
using rechnova::xml::View;
using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

namespace {

// Both SetText overloads pass the text on as it stands. Cleaning and cutting is the caller's
// business, so a text with a length limit goes through CleanText first, while GLNs and request ids
// are written as stored.
void SetText(XmlElement* element, const char* name, const CBstr& text) {
    XmlDocument::SetAttribute(element, name, View(text));
}

void SetText(XmlElement* element, const char* name, const std::wstring& text) {
    XmlDocument::SetAttribute(element, name, std::wstring_view(text));
}

// The cast picks the int32_t form of SetAttribute explicitly, so the call does not depend on which
// integer type LONG is on the platform.
void SetInteger(XmlElement* element, const char* name, LONG value) {
    XmlDocument::SetAttribute(element, name, static_cast<int32_t>(value));
}

// A request timestamp as the envelope form writes it.
LONG Stamp(bool bClamp, LONG timestamp) { return bClamp ? ClampTimestamp(timestamp) : timestamp; }

// One "invoice:via" of the transport.
void AppendVia(XmlDocument& doc, XmlElement* transport, std::wstring_view gln, LONG sequence) {
    XmlElement* via = doc.CreateElement("invoice:via");
    XmlDocument::SetAttribute(via, "via", gln);
    SetInteger(via, "sequence_id", sequence);
    XmlDocument::AppendChild(transport, via);
}

}  // namespace

// The transport is mandatory and is checked before any element is created. A non-zero status makes
// WriteRequest return before the payload is begun, and GenerateDocument then hands out no text.
// The order of the calls below is the order of the elements in the file: transport, instructions,
// demand.
LONG CGeneralInvoiceRequestXml450::WriteProcessing(XmlDocument& doc, XmlElement* root) {
    return GuardedAs(SourceName(), RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        const EnvelopeForm form = Envelope();
        if (!r.transport.bTransportPresent) return RaiseMissingBlock(L"Transport", L"IGeneralRequest::SetTransport");

        XmlElement* processing = doc.CreateElement("invoice:processing");
        // Both print flags are written only when set; a false flag leaves its attribute out
        // instead of writing 0. The name of the guarantor copy attribute differs between the
        // schema versions and therefore comes from the envelope form.
        if (r.processing.bPrintAtIntermediate) SetInteger(processing, "print_at_intermediate", 1);
        if (r.processing.bPrintGuarantorCopy) SetInteger(processing, form.guarantorCopyAttribute, 1);
        XmlDocument::AppendChild(root, processing);

        WriteTransport(doc, processing);

        // Without the instructions element the entries stay as they are.
        if (form.bInstructions && !r.instructionList.IsEmpty()) {
            XmlElement* instructions = doc.CreateElement("invoice:instructions");
            XmlDocument::AppendChild(processing, instructions);
            // A failure inside is recorded there; the demand is written all the same.
            static_cast<void>(WriteInstructions(doc, instructions));
        }

        // The token alone decides whether there is a demand. Its date is not stored with the token
        // but derived from the request timestamp, so it follows whatever timestamp the request
        // has.
        if (!r.processing.bstrTCToken.IsEmpty()) {
            XmlElement* demand = doc.CreateElement("invoice:demand");
            SetInteger(demand, "tc_demand_id", 0);
            SetText(demand, "tc_token", r.processing.bstrTCToken);
            SetText(demand, "insurance_demand_date", rechnova::xml::TimestampToDateText(r.GetRequestTimestamp()));
            XmlDocument::AppendChild(processing, demand);
        }
        return 0;
    });
}

// An empty sender or receiver GLN leaves its attribute out and raises no error here. The function
// has no status to return, so WriteProcessing goes on after it in any case.
void CGeneralInvoiceRequestXml450::WriteTransport(XmlDocument& doc, XmlElement* processing) {
    const TransportGroup& t = m_pInvoice->transport;
    XmlElement* transport = doc.CreateElement("invoice:transport");
    if (!t.bstrFromEAN.IsEmpty()) SetText(transport, "from", t.bstrFromEAN);
    if (!t.bstrToEAN.IsEmpty()) SetText(transport, "to", t.bstrToEAN);
    XmlDocument::AppendChild(processing, transport);

    // The intermediate as sequence 1, then the further intermediates
    // ("#"-separated) from sequence 2 on.
    if (!t.bstrViaEAN.IsEmpty()) AppendVia(doc, transport, View(t.bstrViaEAN), 1);
    // The view and the pieces cut from it point into the transport record's own text, so that text
    // must not change while the loop runs.
    std::wstring_view rest = View(t.bstrVia2EAN);
    if (!rest.empty()) {
        LONG sequence = 2;
        size_t hash;
        // Each pass writes the part before the first "#" and drops it together with the separator.
        // "A#B#" gives A as sequence 2 and B as sequence 3, then nothing is left. The test for
        // hash 0 ends the loop at an empty entry: "A##" writes A, stops at the remaining "#", and
        // the stripping below removes it.
        while ((hash = rest.find(L'#')) != std::wstring_view::npos && hash != 0) {
            AppendVia(doc, transport, rest.substr(0, hash), sequence++);
            rest.remove_prefix(hash + 1);
        }
        while (!rest.empty() && rest.back() == L'#') rest.remove_suffix(1);
        // A list that ends in "#" leaves no last GLN: no empty via is written.
        if (!rest.empty()) AppendVia(doc, transport, rest, sequence);
    }
}

// Writing has a side effect on the invoice: the entries are taken by non-const reference, and the
// filler for an empty text is stored back into them. A later generation from the same invoice
// therefore finds the filler already there.
LONG CGeneralInvoiceRequestXml450::WriteInstructions(XmlDocument& doc, XmlElement* instructions) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        for (TokenValuePair& entry : m_pInvoice->instructionList) {
            // Empty texts are kept in the request as "unkown", as files have always carried them.
            if (entry.bstrToken.IsEmpty()) entry.bstrToken = L"unkown";
            // The test looks at the stored text before CleanText has run, so the filler replaces
            // only a text that is empty in the record itself.
            if (entry.bstrValue.IsEmpty()) entry.bstrValue = L"unkown";
            XmlElement* instruction = doc.CreateElement("invoice:instruction");
            SetText(instruction, "token", CleanText(View(entry.bstrToken), rechnova::xml::kInstructionLength));
            SetText(instruction, "value", CleanText(View(entry.bstrValue), rechnova::xml::kInstructionLength));
            XmlDocument::AppendChild(instructions, instruction);
        }
        return 0;
    });
}

// The children follow in the fixed order credit, invoice, reminder, body, and the first non-zero
// status ends the chain. What was already appended stays in the tree, but WriteRequest returns the
// status and the tree is then never serialised.
LONG CGeneralInvoiceRequestXml450::WritePayload(XmlDocument& doc, XmlElement* root) {
    return GuardedAs(SourceName(), RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        XmlElement* payload = doc.CreateElement("invoice:payload");
        // The reminder has to be asked first: a reminder request carries an invoice block as well,
        // since WriteInvoice insists on one, and would otherwise be typed as an invoice. With
        // neither block no type is written, and WriteInvoice then refuses the request.
        if (r.reminder.bReminderPresent) SetText(payload, "type", std::wstring(L"reminder"));
        else if (r.invoice.bInvoicePresent) SetText(payload, "type", std::wstring(L"invoice"));
        // Copy and storno are stated in every file, as 0 or 1, whereas the credit advice further
        // down appears only when it is set and the envelope form has the attribute.
        SetInteger(payload, "copy", r.request.bIsCopy ? 1 : 0);
        SetInteger(payload, "storno", r.request.bIsStorno ? 1 : 0);
        // Left out, the attribute means true: a false stated by a loaded file is written as it stands.
        if (!r.request.bStornoFollowupProbable) SetInteger(payload, "if_storno_followup_invoice_probable", 0);
        if (Envelope().bCreditAdvice && r.request.bCreditAdvice) SetInteger(payload, "credit_advice", 1);
        XmlDocument::AppendChild(root, payload);

        LONG status = WriteCredit(doc, payload);
        if (status == 0) status = WriteInvoice(doc, payload);
        if (status == 0) status = WriteReminder(doc, payload);
        if (status == 0) status = WriteBody(doc, payload);
        return status;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteCredit(XmlDocument& doc, XmlElement* payload) {
    return GuardedAs(SourceName(), RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const CreditGroup& credit = m_pInvoice->credit;
        // The credit is optional, so its absence counts as success and the payload goes on with
        // the invoice. Its timestamp is taken from the record without falling back to that of the
        // request.
        if (!credit.bCreditPresent) return 0;
        XmlElement* element = CreateRequestReference(
            doc, "invoice:credit", Stamp(Envelope().bClampTimestamps, credit.lRequestCreditTimestamp),
            credit.dRequestCreditDate, credit.bstrRequestCreditID);
        XmlDocument::AppendChild(payload, element);
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteInvoice(XmlDocument& doc, XmlElement* payload) {
    return GuardedAs(SourceName(), RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        const EnvelopeForm form = Envelope();
        // The invoice block is required for reminders too, because a reminder refers to the
        // invoice it reminds of.
        if (!r.invoice.bInvoicePresent) return RaiseMissingBlock(L"InvoiceData", L"IGeneralRequest::SetInvoice");
        LONG t = r.invoice.lRequestInvoiceTimestamp;
        // A missing invoice timestamp takes that of the request only when there is no reminder;
        // with one, the request's own timestamp belongs to the reminder element. A stored 0 thus
        // becomes the request timestamp in an invoice request, but 1 in a reminder request,
        // through the lower bound on the next line.
        if (!r.reminder.bReminderPresent && t == 0) t = r.GetRequestTimestamp();
        if (t < 1) t = 1;
        // The clamping of the older forms comes last, after the fallback and the lower bound, so
        // ClampTimestamp is given a value of at least 1.
        XmlElement* element = CreateRequestReference(doc, "invoice:invoice", Stamp(form.bClampTimestamps, t),
                                                  r.invoice.dRequestInvoiceDate, r.invoice.bstrRequestInvoiceID);
        if (form.bRequestPatientId && !r.treatment.bstrAPID.IsEmpty())
            SetText(element, "request_patient_id", r.treatment.bstrAPID);
        XmlDocument::AppendChild(payload, element);
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteReminder(XmlDocument& doc, XmlElement* payload) {
    return GuardedAs(SourceName(), RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        const EnvelopeForm form = Envelope();
        const ReminderGroup& reminder = r.reminder;
        if (!reminder.bReminderPresent) return 0;
        LONG t = reminder.lRequestReminderTimestamp;
        // In a reminder request it is this element that stands for the request itself, so a
        // missing timestamp is filled from the request here, while WriteInvoice leaves its own
        // unfilled.
        if (t == 0) t = r.GetRequestTimestamp();
        XmlElement* element = CreateRequestReference(doc, "invoice:reminder", Stamp(form.bClampTimestamps, t),
                                                  reminder.dRequestReminderDate, reminder.bstrRequestReminderID);
        SetInteger(element, "reminder_level", reminder.lReminderLevel);
        // The older schemas hold a reminder text of at least one character:
        // there a text that cleans to nothing leaves the attribute out.
        const std::wstring text = CleanText(View(reminder.bstrReminderText), 700);
        // The two forms test different texts. The older one looks at the cleaned result, the other
        // at the stored text, so there a text that is not empty but cleans to nothing is still
        // passed on, as an empty reminder_text.
        if (form.bReminderTextCleaned ? !text.empty() : !reminder.bstrReminderText.IsEmpty())
            SetText(element, "reminder_text", text);
        XmlDocument::AppendChild(payload, element);
        return 0;
    });
}

// Credit, invoice and reminder share these three attributes, so a change here reaches all of them.
// The element comes back unattached: the caller adds its further attributes and must append it to
// the payload, or it will not appear in the file.
XmlElement* CGeneralInvoiceRequestXml450::CreateRequestReference(XmlDocument& doc, const char* elementName,
                                                               LONG lTimestamp, DATE dDate, const CBstr& id) {
    XmlElement* element = doc.CreateElement(elementName);
    SetInteger(element, "request_timestamp", lTimestamp);
    SetText(element, "request_date", DateToText(dDate, rechnova::xml::kDayAlone.withTime));
    SetText(element, "request_id", id);
    return element;
}

// Hands the new body element back through the reference, so that WriteBody can append the further
// children to it. The prolog has to come before the remark, and a failing prolog ends the body
// there.
LONG CGeneralInvoiceRequestXml450::WriteBodyStart(XmlDocument& doc, XmlElement* payload, XmlElement*& body) {
    const Invoice& r = *m_pInvoice;
    const LONG writtenPlace = r.request.lPlaceTypeGiven;
    const LONG reportedPlace = r.request.ePlaceType;
    const LONG role = r.request.eRoleType;

    // A place given as negative is reported as the practice; three blanks
    // after the role title carry that through the file.
    std::wstring roleTitle = r.request.bstrRoleTitle.str();
    // The comparison is the test for a replaced place. With an empty role title the blanks alone
    // make the string non-empty, so the role_title branch below is entered even though the client
    // gave no title.
    if (reportedPlace != writtenPlace) roleTitle += L"   ";

    body = doc.CreateElement("invoice:body");
    if (!roleTitle.empty()) SetText(body, "role_title", CleanText(roleTitle, 35));
    SetText(body, "role", CInvoiceBase::GetRoleName(&role));
    // The place is named from the value as given, not from the one reported; a difference between
    // the two shows in the role title instead.
    SetText(body, "place", CInvoiceBase::GetPlaceName(&writtenPlace));
    XmlDocument::AppendChild(payload, body);

    const LONG status = WriteProlog(doc, body);
    if (status != 0) return status;

    if (!r.request.bstrRemark.IsEmpty()) {
        XmlElement* remark = doc.CreateElement("invoice:remark");
        XmlDocument::SetText(remark, CleanText(View(r.request.bstrRemark), rechnova::xml::kRemarkLength));
        XmlDocument::AppendChild(body, remark);
    }
    return 0;
}

// The body is built strictly in file order: role and place with prolog and remark, then tiers,
// then one payment slip, then the rest through WriteBodyEnd. Each step runs only if the one before
// returned 0.
LONG CGeneralInvoiceRequestXml450::WriteBody(XmlDocument& doc, XmlElement* payload) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        XmlElement* body = nullptr;
        LONG status = WriteBodyStart(doc, payload, body);
        if (status != 0) return status;

        // Any other tiers mode writes no tiers element and is not reported as an error at this
        // point.
        if (r.tiers.eTiersMode == enTiersGarant || r.tiers.eTiersMode == enTiersPayant) {
            status = WriteTiers(doc, body, r.tiers.eTiersMode);
            if (status != 0) return status;
        }

        // Exactly one slip writer is called. The red slip wins over the QR slip if both are marked
        // present, and WriteEsr is the default that also runs when neither is.
        if (r.esrRed.bPresent) status = WriteEsrRed(doc, body);
        else if (r.esrQR.bPresent) status = WriteEsrQR(doc, body);
        else status = WriteEsr(doc, body);
        if (status != 0) return status;

        return WriteBodyEnd(*this, doc, body);
    });
}

// The flag selects the 4.50 spelling of a document: a title attribute and a lower-case MIME type.
// With false the title is left out and the type keeps the spelling of the record.
LONG CGeneralInvoiceRequestXml450::WriteDocuments(XmlDocument& doc, XmlElement* body) {
    return WriteDocumentsElement(doc, body, true);
}

LONG CGeneralInvoiceRequestXml450::WriteDocumentsElement(XmlDocument& doc, XmlElement* body, bool bWithTitle) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const RecordList<DocumentRecord>& documents = m_pInvoice->documentList;
        if (documents.IsEmpty()) return 0;

        // "number" counts every document, URL and file alike; so does the
        // position that a placeholder names.
        XmlElement* list = doc.CreateElement("invoice:documents");
        SetInteger(list, "number", documents.GetSize());
        XmlDocument::AppendChild(body, list);

        // The position is the index in the whole list, so URL entries use one up. For a file, a
        // URL and a file, "number" is 3 and the placeholders name positions 0 and 2. The merge has
        // to count the same way, or a file's data would land in the wrong document.
        for (LONG position = 0; position < documents.GetSize(); ++position) {
            const DocumentRecord& document = documents[position];
            XmlElement* element = doc.CreateElement("invoice:document");
            // The staged name was made to fit the schema's 255 characters: written whole, never
            // cut through its extension.
            SetText(element, "filename", CleanText(View(document.bstrStagedName), 256));
            // The 4.50 file takes only the lower-case spelling, which names the same type
            // (the writer's check compares MIME types without case).
            const std::wstring mimeType = CleanText(View(document.bstrMimeType), 34);
            SetText(element, "mimeType", bWithTitle ? rechnova::AsciiLower(mimeType) : mimeType);
            if (bWithTitle) {
                // The title is never left empty in this form: a document without one gets a fixed
                // word.
                SetText(element, "title",
                        document.bstrTitle.IsEmpty() ? std::wstring(L"unknown")
                                                     : CleanText(View(document.bstrTitle), 35));
            }
            XmlDocument::AppendChild(list, element);

            // A URL document needs no placeholder and leaves the loop body here, so the limit on
            // positions below does not apply to it: a link at position 120 is written normally.
            if (document.bIsURL) {
                // The link as the client gave it: not cleaned, not cut.
                XmlElement* url = doc.CreateElement("invoice:url");
                XmlDocument::SetText(url, View(document.bstrURL));
                XmlDocument::AppendChild(element, url);
                continue;
            }

            // Two digits name positions 0 to 99 only; a file document beyond
            // them could not be merged, so the invoice is not written at all.
            const std::wstring placeholder = xmlHandler::DocumentPlaceholder(position);
            // A hundred file documents fill positions 0 to 99; a further file at position 100 gets
            // an empty placeholder and ends the generation. The error names this zero-based
            // position, not the count.
            if (placeholder.empty()) {
                const std::wstring number = std::to_wstring(position);
                return m_pCommon->RaiseError(ErrorId::DocumentInsert, m_pKey, number.c_str(), document.bstrStagedName);
            }
            XmlElement* base64 = doc.CreateElement("invoice:base64");
            // Only the placeholder enters the tree. The schema validation in GenerateDocument
            // therefore sees this short text and not the document's data, which is merged in
            // afterwards.
            XmlDocument::SetText(base64, placeholder);
            XmlDocument::AppendChild(element, base64);
        }
        return 0;
    });
}

// The package comes before the generator. A request without a package still counts as success in
// WritePackage, so the generator is written either way.
LONG CGeneralInvoiceRequestXml450::WriteProlog(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        XmlElement* prolog = doc.CreateElement("invoice:prolog");
        XmlDocument::AppendChild(body, prolog);
        const LONG status = WritePackage(doc, prolog);
        if (status != 0) return status;
        return WriteGenerator(doc, prolog);
    });
}

LONG CGeneralInvoiceRequestXml450::WritePackage(XmlDocument& doc, XmlElement* prolog) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const PackageGroup& package = m_pInvoice->package;
        if (package.bstrSoftwarePackage.IsEmpty()) return 0;
        XmlElement* element = doc.CreateElement("invoice:package");
        SetText(element, "name", CleanText(View(package.bstrSoftwarePackage), 50));
        if (!package.bstrSoftwareCopyright.IsEmpty())
            SetText(element, "copyright", CleanText(View(package.bstrSoftwareCopyright), 50));
        if (!package.bstrSoftwareDescription.IsEmpty())
            SetText(element, "description", CleanText(View(package.bstrSoftwareDescription), 50));
        // Version and id count as not given when they are 0 or negative, and their attributes are
        // then left out.
        if (package.lSoftwareVersion > 0) SetInteger(element, "version", package.lSoftwareVersion);
        if (package.lSoftwareID > 0) SetInteger(element, "id", package.lSoftwareID);
        XmlDocument::AppendChild(prolog, element);
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteGenerator(XmlDocument& doc, XmlElement* prolog) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const GeneratorGroup& stored = m_pInvoice->generator;
        XmlElement* generator = doc.CreateElement("invoice:generator");
        // The texts of a loaded generator are written back uncleaned and uncut, so that they stay
        // as they were read. Otherwise the program's own name and version are used, with the name
        // cut to 50.
        if (stored.bGeneratorLoaded) {
            // A request read from a file writes that file's generator again.
            SetText(generator, "name", stored.bstrGeneratorName);
            if (!stored.bstrGeneratorCopyright.IsEmpty())
                SetText(generator, "copyright", stored.bstrGeneratorCopyright);
            if (!stored.bstrGeneratorDescription.IsEmpty())
                SetText(generator, "description", stored.bstrGeneratorDescription);
            SetInteger(generator, "version", stored.lGeneratorVersion);
            if (stored.lGeneratorID > 0) SetInteger(generator, "id", stored.lGeneratorID);
        } else {
            LONG version = 0;
            LONG id = 0;
            // The version is kept as text, but the attribute is an integer, so the text is split
            // into numbers first.
            rechnova::xml::SplitVersion(std::string_view(kGeneratorVersionText), version, id);
            SetText(generator, "name", CleanText(kGeneratorName, 50));
            SetInteger(generator, "version", version);
        }
        XmlDocument::AppendChild(prolog, generator);
        // The list of dependencies hangs below the generator from either source, loaded or own.
        return WriteDependsOnList(doc, generator);
    });
}

LONG CGeneralInvoiceRequestXml450::WriteDependsOnList(XmlDocument& doc, XmlElement* generator) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // A failing entry is recorded and left out; the list goes on.
        for (const DependsOnRecord& record : m_pInvoice->dependsOnList) {
            // The status is dropped on purpose. WriteDependsOn has its own guard, so a failure
            // ends that one entry and the loop takes the next.
            static_cast<void>(WriteDependsOn(doc, generator, record.bstrName, record.bstrCopyright,
                                             record.bstrDescription, record.lVersion, record.lID));
        }
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteDependsOn(XmlDocument& doc, XmlElement* generator, const CBstr& name,
                                                  const CBstr& copyright, const CBstr& description, LONG lVersion,
                                                  LONG lID) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // An entry without a name is skipped silently and counts as success.
        if (name.IsEmpty()) return 0;
        XmlElement* element = doc.CreateElement("invoice:depends_on");
        SetText(element, "name", CleanText(View(name), 50));
        if (!copyright.IsEmpty()) SetText(element, "copyright", CleanText(View(copyright), 50));
        if (!description.IsEmpty()) SetText(element, "description", CleanText(View(description), 50));
        // Unlike the package's version, this one is written even when it is 0; only the id is left
        // out when it is not positive.
        SetInteger(element, "version", lVersion);
        if (lID > 0) SetInteger(element, "id", lID);
        // Appending comes last, so an entry that fails while its attributes are being set leaves
        // no half-filled element below the generator.
        XmlDocument::AppendChild(generator, element);
        return 0;
    });
}

