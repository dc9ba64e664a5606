// The request readers: the root element with its processing block (transport
// and intermediates, demand), the payload with the invoice identity, and the
// body with its prolog (package, generator, dependencies) and the order in
// which the body's children are read.

#include "xml/generalinvoiceresponsexml.h"
#include "xml/xmlread_fields.h"
#include "xml/xmlvalueformats.h"

#include "model/invoice.h"
#include "model/invoicecontext.h"

#include <rechnova/asciicase.h>
#include <rechnova/comutil.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <string>

using rechnova::ErrorId;
using rechnova::xml::XmlElement;
using rechnova::xml::XmlDocument;

namespace {

using rechnova::xml::AttributeField;
using rechnova::xml::NamedValue;
using rechnova::xml::ReadAttributeFields;
using rechnova::xml::ReadAttributeFieldsElse;
namespace field = rechnova::xml::field;

// The credit's request_timestamp stays in this table because it is stored in the credit group
// alone. ReadInvoice and ReadReminder handle theirs by hand, as those also go to
// SetRequestTimestamp.
constexpr AttributeField<CreditGroup> kCreditFields[] = {
    {"request_timestamp", field::Long<&CreditGroup::lRequestCreditTimestamp>},
    {"request_date", field::Date<&CreditGroup::dRequestCreditDate>},
    {"request_id", field::Text<&CreditGroup::bstrRequestCreditID>},
};

// The request timestamps of the invoice and the reminder are also the request's own.
constexpr AttributeField<InvoiceGroup> kInvoiceFields[] = {
    {"request_date", field::Date<&InvoiceGroup::dRequestInvoiceDate>},
    {"request_id", field::Text<&InvoiceGroup::bstrRequestInvoiceID>},
};

// No request_timestamp entry here: ReadReminder picks it up in its callback for attributes outside
// the table. Adding it here would bypass the SetRequestTimestamp call made there.
constexpr AttributeField<ReminderGroup> kReminderFields[] = {
    {"request_date", field::Date<&ReminderGroup::dRequestReminderDate>},
    {"request_id", field::Text<&ReminderGroup::bstrRequestReminderID>},
    {"reminder_level", field::Long<&ReminderGroup::lReminderLevel>},
    {"reminder_text", field::Text<&ReminderGroup::bstrReminderText>},
};

// Shares its five attribute names with kGeneratorFields and kDependsOnFields; the tables differ in
// the group they fill. An attribute added to the format for one of these elements needs an entry
// in that element's table.
constexpr AttributeField<PackageGroup> kPackageFields[] = {
    {"name", field::Text<&PackageGroup::bstrSoftwarePackage>},
    {"copyright", field::Text<&PackageGroup::bstrSoftwareCopyright>},
    {"description", field::Text<&PackageGroup::bstrSoftwareDescription>},
    {"version", field::Long<&PackageGroup::lSoftwareVersion>},
    {"id", field::Long<&PackageGroup::lSoftwareID>},
};

constexpr AttributeField<GeneratorGroup> kGeneratorFields[] = {
    {"name", field::Text<&GeneratorGroup::bstrGeneratorName>},
    {"copyright", field::Text<&GeneratorGroup::bstrGeneratorCopyright>},
    {"description", field::Text<&GeneratorGroup::bstrGeneratorDescription>},
    {"version", field::Long<&GeneratorGroup::lGeneratorVersion>},
    {"id", field::Long<&GeneratorGroup::lGeneratorID>},
};

// Each entry fills a record that ReadDependsOn has just reset, so a field whose attribute is
// missing keeps its default.
constexpr AttributeField<DependsOnRecord> kDependsOnFields[] = {
    {"name", field::Text<&DependsOnRecord::bstrName>},
    {"copyright", field::Text<&DependsOnRecord::bstrCopyright>},
    {"description", field::Text<&DependsOnRecord::bstrDescription>},
    {"version", field::Long<&DependsOnRecord::lVersion>},
    {"id", field::Long<&DependsOnRecord::lID>},
};

// These two attributes alone decide whether the transport counts as present; via children do not.
constexpr AttributeField<TransportGroup> kTransportFields[] = {
    {"from", field::Text<&TransportGroup::bstrFromEAN>},
    {"to", field::Text<&TransportGroup::bstrToEAN>},
};

constexpr NamedValue<ModusType> kModusNames[] = {{L"PRODUCTION", enProduction}, {L"TEST", enTest}};
// The bool answers "is it a reminder": INVOICE gives false, REMINDER gives true. ReadPayload acts
// on true only.
constexpr NamedValue<bool> kPayloadTypeNames[] = {{L"INVOICE", false}, {L"REMINDER", true}};
constexpr NamedValue<LanguageType> kLanguageNames[] = {{L"DE", enGerman}, {L"FR", enFrench}, {L"IT", enItalian}};

constexpr const wchar_t* kValidationsNotWritten = L"the written file carries no validations";

// The position of the first '(' at index 1 or later; -1 when there is none.
int FindMarkerFrom1(const CBstr& list) { return list.GetLength() > 1 ? list.FindCharFrom(L'(', 1) : -1; }

}  // namespace

// ================================================================ root element

LONG CGeneralInvoiceResponseXml::ReadRequest(XmlElement* root) {
    // The readers below report trouble in two ways: a nonzero LONG, which each caller passes up at
    // once, or an exception. None of the readers in this file catches, so exceptions from the
    // whole descent end in the two handlers here and become a status for the caller.
    try {
        // A null root takes the exception path as well: com_error is not a RefusedValue, so it
        // ends in the catch-all handler and is recorded there.
        if (root == nullptr) throw com_error(E_POINTER);
        for (const XmlAttribute& attribute : GetAttributes(root)) {
            if (attribute.name == "modus") {
                ModusType modus = enProduction;
                // The initial value of modus is just a placeholder for the out parameter. A name
                // that is not in kModusNames goes to RefuseValue together with the attribute's
                // name, so that the message can tell which attribute was wrong.
                if (!rechnova::xml::ChooseByName(kModusNames, attribute.value, modus))
                    rechnova::xml::RefuseValue(attribute.value, attribute.name);
                SetModus(modus);
            } else if (attribute.name == "language") {
                LanguageType language = enGerman;
                if (!rechnova::xml::ChooseByName(kLanguageNames, attribute.value, language))
                    rechnova::xml::RefuseValue(attribute.value, attribute.name);
                SetDataLanguage(language);
            } else if (attribute.name == "validation_status") {
                // An xs:long, as tc_demand_id: held over the schema's whole range.
                m_pInvoice->request.lValidationStatus = ToLong64(attribute.value, attribute.name);
            } else if (attribute.name == "xmlns:invoice") {
                // The namespace is compared exactly, without trimming or case folding. A mismatch
                // returns before processing and payload are read, but root attributes that came
                // earlier in the element have already been stored in the invoice.
                const std::wstring expected = rechnova::sys::FromUtf8(kInvoiceNamespace);
                if (attribute.value != expected) {
                    CBstr message;
                    message.Format(L"namespace <%ls> must be <%ls> instead of <%ls>", L"xmlns:invoice",
                                   expected.c_str(), attribute.value.c_str());
                    return RaiseError(ErrorId::XmlNotWellFormed, L"113", message);
                }
            }
        }

        XmlElement* processing = SelectChild(root, "processing");
        // Processing comes before payload, and a nonzero status stops the reading there. The
        // invoice then holds what was read up to that point; nothing is rolled back.
        LONG status = ReadProcessing(processing);
        if (status != 0) return status;
        status = ReadPayload(SelectChild(root, "payload"));
        // The demand's date is written as the request's, known from the payload.
        if (status == 0 && processing != nullptr) LogDemandNotWritten(SelectChild(processing, "demand"));
        return status;
    } catch (const rechnova::xml::RefusedValue& refused) {
        // This handler has to stand before the catch-all, which would otherwise swallow a refused
        // value and replace its specific text with the general one.
        return RaiseError(ErrorId::XmlNotWellFormed, L"113", refused.Text(m_pCommon).c_str());
    } catch (...) {
        // Recording has to happen inside the handler, while the exception is still the current
        // one. The code passed on below is E_FAIL as signed decimal text, "-2147467259", not in
        // hexadecimal.
        rechnova::core::RecordCurrentException(SourceName(), RECHNOVA_FRAME_SITE, false);
        return RaiseError(ErrorId::XmlNotWellFormed, std::to_wstring(static_cast<LONG>(E_FAIL)).c_str(), kFatalExitText);
    }
}

// ================================================================ processing

LONG CGeneralInvoiceResponseXml::ReadProcessing(XmlElement* node) {
    // A missing processing element is reported as a missing Transport, since the transport is the
    // required block that lies below it.
    if (node == nullptr) return RaiseMissingBlock(L"Transport", L"IGeneralRequest::SetTransport");

    // The same flag has two attribute names: print_copy_to_guarantor in 4.50, print_patient_copy
    // before. The name is chosen once, ahead of the loop, and the name of the other version is
    // then passed over without a message.
    const char* guarantorCopy = Is450() ? "print_copy_to_guarantor" : "print_patient_copy";
    for (const XmlAttribute& attribute : GetAttributes(node)) {
        if (attribute.name == "print_at_intermediate") {
            m_pInvoice->processing.bPrintAtIntermediate = ToBoolean(attribute.value);
        } else if (attribute.name == guarantorCopy) {
            m_pInvoice->processing.bPrintGuarantorCopy = ToBoolean(attribute.value);
        }
    }

    LONG status = ReadTransport(SelectChild(node, "transport"));
    if (status != 0) return status;
    // The validations of the intermediates (4.40, 4.30) are not written again.
    if (XmlElement* validations = Is450() ? nullptr : SelectChild(node, "validations")) {
        for (XmlElement* validation : SelectChildren(validations, "validation")) {
            LogAttributesNotWritten(m_pCommon, validation, L"validation", kValidationsNotWritten);
            for (XmlElement* result : SelectChildren(validation, "validation_result"))
                LogAttributesNotWritten(m_pCommon, result, L"validation_result", kValidationsNotWritten);
        }
    }
    // Instructions are read for 4.50 only, and an error in them keeps the demand from being read.
    if (Is450()) {
        status = ReadInstructions(SelectChild(node, "instructions"));
        if (status != 0) return status;
    }
    return ReadDemand(SelectChild(node, "demand"));
}

// Fills the sender, the receiver and two lists of intermediates. With the vias A (1), B (3) and C
// (2) in document order, bstrViaEAN becomes "A" and bstrVia2EAN becomes "C#B". The sequence
// numbers are carried as markers "(n)" while the lists grow and are dropped at the end.
LONG CGeneralInvoiceResponseXml::ReadTransport(XmlElement* node) {
    if (node == nullptr) return RaiseMissingBlock(L"Transport", L"IGeneralRequest::SetTransport");

    TransportGroup& transport = m_pInvoice->transport;
    // The flag is set but never cleared here, and the check at the end of the method relies on it:
    // a transport without from and to is reported as missing even when it has vias.
    if (ReadAttributeFields(node, transport, kTransportFields) > 0) transport.bTransportPresent = true;

    // The intermediates: the first via in document order is the first
    // intermediate, the later ones the further intermediates.
    CBstr further(L"");
    for (XmlElement* via : SelectChildren(node, "via")) {
        CBstr gln(L"");
        // A via without sequence_id counts as number 1.
        LONG sequence = 1;
        for (const XmlAttribute& attribute : GetAttributes(via)) {
            if (attribute.name == "via") {
                gln = attribute.value;
            } else if (attribute.name == "sequence_id") {
                sequence = ToLong(attribute.value, attribute.name);
            }
        }
        // An empty bstrViaEAN means that no via has been taken yet, so the field must be empty on
        // entry for the first via to land here. The entry written is never empty, as it holds at
        // least the marker and the '#', and so the next via goes to the further list.
        if (transport.bstrViaEAN.IsEmpty()) {
            CBstr entry;
            entry.Format(L"%ls(%d)#", static_cast<const wchar_t*>(gln), static_cast<int>(sequence));
            transport.bstrViaEAN = entry;
        } else {
            further = BuildViaList(further, gln, sequence);
        }
    }
    // The sequence -1 asks BuildViaList to finish the list. Both lists need this call, also when
    // there was no via: an empty list then comes out as an empty string.
    transport.bstrViaEAN = BuildViaList(transport.bstrViaEAN, CBstr(L""), -1);
    m_pInvoice->transport.bstrVia2EAN = BuildViaList(further, CBstr(L""), -1);

    if (!transport.bTransportPresent) return RaiseMissingBlock(L"Transport", L"IGeneralRequest::SetTransport");
    return 0;
}

// Works in two modes, told apart by lSequence. From 1 upwards it adds one entry "gln(n)#" to the
// list; below 1 it ignores gln and returns the finished list without markers. A finished list must
// not be passed in again for adding: it has no marker left, so the new entry would replace it.
CBstr CGeneralInvoiceResponseXml::BuildViaList(const CBstr& list, const CBstr& gln, LONG lSequence) {
    CBstr result = list.IsNull() ? CBstr(L"") : list;
    if (lSequence < 1) {
        // Finish: drop every marker "(n)" behind a GLN and the trailing '#'.
        for (int open = FindMarkerFrom1(result); open >= 1; open = FindMarkerFrom1(result)) {
            // For "C(2)#B(3)#" the first round finds '(' at 1 and ')' at 3 and deletes three
            // characters, leaving "C#B(3)#"; the second round leaves "C#B#". Trimming then gives
            // "C#B". A marker without ')' is cut through to the end of the text, which also makes
            // sure that the loop ends.
            const int close = result.FindCharFrom(L')', open);
            result.Delete(open, close < 0 ? result.GetLength() - open : close - open + 1);
        }
        result.TrimRightChar(L'#');
        return result;
    }

    CBstr entry;
    entry.Format(L"%ls(%d)#", static_cast<const wchar_t*>(gln.IsNull() ? CBstr(L"") : gln),
                 static_cast<int>(lSequence));
    // Without a marker there is nothing to compare with, which is the normal case for the first
    // further via: the entry itself becomes the list.
    if (FindMarkerFrom1(result) < 0) return entry;

    // Behind the entries when one of them has a smaller sequence number.
    for (int open = result.FindChar(L'('); open >= 0;) {
        const int close = result.FindCharFrom(L')', open);
        // The digits between the brackets: in "B(3)#" open is 1 and close is 3, so one character
        // is taken, "3".
        const CBstr number = close < 0 ? result.Mid(open + 1) : result.Mid(open + 1, close - open - 1);
        // Adding C with 4 to "B(3)#" gives "B(3)#C(4)#", adding it with 2 gives "C(2)#B(3)#". One
        // smaller number is enough to put the entry at the very end; entries are never inserted
        // between others. An equal number does not count as smaller.
        if (lSequence > LeadingLong(number.str())) return result + entry;
        if (close < 0) break;
        open = result.FindCharFrom(L'(', close);
    }
    // A via whose number is below that of every entry so far goes in front,
    // so that no intermediate is lost.
    return entry + result;
}

// Takes over the token alone. The demand's other attributes are looked at later by
// LogDemandNotWritten, and a missing demand is no error.
LONG CGeneralInvoiceResponseXml::ReadDemand(XmlElement* node) {
    if (node == nullptr) return 0;
    for (const XmlAttribute& attribute : GetAttributes(node)) {
        if (attribute.name == "tc_token") m_pInvoice->processing.bstrTCToken = attribute.value;
    }
    return 0;
}

// Reports the values of the demand that writing will not reproduce; it changes nothing in the
// invoice. It must run after ReadPayload, because the request timestamp it compares with is set by
// ReadInvoice or ReadReminder.
void CGeneralInvoiceResponseXml::LogDemandNotWritten(XmlElement* node) {
    if (node == nullptr) return;
    const std::wstring requestDate = rechnova::xml::TimestampToDateText(m_pInvoice->GetRequestTimestamp());
    VisitAttributes(node, [&](std::string_view name, const std::wstring& value) {
        // White space is collapsed for the comparison, so that a date or id padded with blanks is
        // not reported as different. The message itself is given the value as it stands in the
        // file.
        const std::wstring stated = rechnova::CollapseXmlWhiteSpace(value);
        if (name == "insurance_demand_id") {
            LogNotWritten(m_pCommon, L"demand", rechnova::WideFromUtf8(name), value, L"the written demand carries no id of the insurer's demand");
        } else if (name == "insurance_demand_date" && stated != requestDate) {
            LogNotWritten(m_pCommon, L"demand", rechnova::WideFromUtf8(name), value, L"the demand is written with the date of the request",
                          requestDate);
        } else if (name == "tc_demand_id" && stated != L"0") {
            LogNotWritten(m_pCommon, L"demand", rechnova::WideFromUtf8(name), value, L"the demand is written with the id 0", L"0");
        }
    });
}

// ================================================================ payload and identity

LONG CGeneralInvoiceResponseXml::ReadPayload(XmlElement* node) {
    if (node == nullptr) return RaiseMissingBlock(L"Invoice", L"IGeneralRequest::SetInvoice");

    bool copy = false;
    for (const XmlAttribute& attribute : GetAttributes(node)) {
        if (attribute.name == "type") {
            bool reminder = false;
            if (!rechnova::xml::ChooseByName(kPayloadTypeNames, attribute.value, reminder))
                rechnova::xml::RefuseValue(attribute.value, attribute.name);
            // Provisional: ReadReminder takes this flag as what the file stated and then sets it
            // anew from the data found. It therefore has to run after this loop, even when there
            // is no reminder element.
            if (reminder) m_pInvoice->reminder.bReminderPresent = true;
        } else if (attribute.name == "storno") {
            m_pInvoice->request.bIsStorno = ToBoolean(attribute.value);
        } else if (Is450() && attribute.name == "if_storno_followup_invoice_probable") {
            m_pInvoice->request.bStornoFollowupProbable = ToBoolean(attribute.value);
        } else if (attribute.name == "copy") {
            copy = ToBoolean(attribute.value);
        } else if (!Is450() && attribute.name == "credit_advice") {
            m_pInvoice->request.bCreditAdvice = ToBoolean(attribute.value);
        }
    }
    // Assigned in every case, so a payload without the copy attribute resets the flag to false.
    // The storno and credit flags are touched only when their attributes are there.
    m_pInvoice->request.bIsCopy = copy;

    // The order matters for the request timestamp: the reminder comes after the invoice, so where
    // both state one, the reminder's is the one that stays. The body is reached only when the
    // three readers before it returned 0.
    LONG status = ReadCredit(SelectChild(node, "credit"));
    if (status != 0) return status;
    status = ReadInvoice(SelectChild(node, "invoice"));
    if (status != 0) return status;
    status = ReadReminder(SelectChild(node, "reminder"));
    if (status != 0) return status;
    return ReadBody(SelectChild(node, "body"));
}

// A missing credit element is fine and gives 0. One that is there has to yield at least one field
// of kCreditFields; otherwise, unless the credit was already marked present, the result is E_FAIL
// and the payload stops here.
LONG CGeneralInvoiceResponseXml::ReadCredit(XmlElement* node) {
    if (node == nullptr) return 0;
    CreditGroup& credit = m_pInvoice->credit;
    if (ReadAttributeFields(node, credit, kCreditFields) > 0) credit.bCreditPresent = true;
    LogTimesNotWritten(m_pCommon, node, L"credit of the loaded file:", rechnova::xml::kDayAlone,
                       {{"request_date", credit.dRequestCreditDate}});
    return credit.bCreditPresent ? 0 : E_FAIL;
}

LONG CGeneralInvoiceResponseXml::ReadInvoice(XmlElement* node) {
    if (node == nullptr) return RaiseMissingBlock(L"Invoice", L"IGeneralRequest::SetInvoice");
    InvoiceGroup& invoice = m_pInvoice->invoice;
    // Attributes outside kInvoiceFields go to the callback, because they fill more than the
    // invoice group: the timestamp is stored in the group and as the request's own, and
    // request_patient_id goes to the treatment.
    const size_t count = ReadAttributeFieldsElse(
        node, invoice,
        [&](std::string_view name, const std::wstring& value) {
            if (name == "request_timestamp") {
                invoice.lRequestInvoiceTimestamp = ToLong(value);
                m_pInvoice->SetRequestTimestamp(invoice.lRequestInvoiceTimestamp);
            } else if (name == "request_patient_id") {
                m_pInvoice->treatment.bstrAPID = value;
            }
        },
        kInvoiceFields);
    if (count > 0) invoice.bInvoicePresent = true;
    // Has to follow the field reading, as it is handed the date that was just stored.
    LogTimesNotWritten(m_pCommon, node, L"invoice of the loaded file:", rechnova::xml::kDayAlone,
                       {{"request_date", invoice.dRequestInvoiceDate}});
    if (!invoice.bInvoicePresent) return RaiseMissingBlock(L"Invoice", L"IGeneralRequest::SetInvoice");
    return 0;
}

// Must be called with a null node too, since it also settles the flag ReadPayload set from the
// type. With type "reminder" and no reminder element, count stays 0, the flag goes back to false
// and the change from reminder to invoice is logged.
LONG CGeneralInvoiceResponseXml::ReadReminder(XmlElement* node) {
    ReminderGroup& reminder = m_pInvoice->reminder;
    const bool stated = reminder.bReminderPresent;  // the payload's type said reminder
    size_t count = 0;
    if (node != nullptr)
        count = ReadAttributeFieldsElse(
            node, reminder,
            [&](std::string_view name, const std::wstring& value) {
                if (name != "request_timestamp") return;
                reminder.lRequestReminderTimestamp = ToLong(value);
                // Replaces the request timestamp that ReadInvoice set just before.
                m_pInvoice->SetRequestTimestamp(reminder.lRequestReminderTimestamp);
            },
            kReminderFields);
    // The payload is written as what it carries, whatever its type states: a reminder where a
    // reminder with its data lies below it, else the invoice.
    reminder.bReminderPresent = count > 0;
    // The message is given the stated type and the one that will be written. When both agree,
    // neither of the two conditions holds and nothing is logged.
    if (reminder.bReminderPresent && !stated)
        LogNotWritten(m_pCommon, L"payload", L"type", L"invoice", L"the payload carries a reminder", L"reminder");
    if (!reminder.bReminderPresent && stated)
        LogNotWritten(m_pCommon, L"payload", L"type", L"reminder", L"the payload carries no reminder", L"invoice");
    if (node != nullptr)
        LogTimesNotWritten(m_pCommon, node, L"reminder of the loaded file:", rechnova::xml::kDayAlone,
                           {{"request_date", reminder.dRequestReminderDate}});
    return 0;
}

// ================================================================ body

LONG CGeneralInvoiceResponseXml::ReadBody(XmlElement* node) {
    if (node == nullptr) return RaiseMissingBlock(L"Request", L"IGeneralRequest::SetRequest");

    RequestGroup& request = m_pInvoice->request;
    // Kept in a variable because the list is needed twice: for the loop and for the test whether
    // the body has attributes at all. Unlike the other groups, the request counts as present with
    // one attribute of whatever name.
    const std::vector<XmlAttribute> attributes = GetAttributes(node);
    for (const XmlAttribute& attribute : attributes) {
        if (attribute.name == "role_title") {
            request.bstrRoleTitle = attribute.value;
        } else if (attribute.name == "role") {
            // ParseRole and ParsePlace signal an unknown name with 0, so 0 must be refused before
            // the cast to the enum. White space is collapsed for the parsing, while the refusal is
            // given the text as it stands in the file.
            const LONG role = CInvoiceBase::ParseRole(rechnova::CollapseXmlWhiteSpace(attribute.value));
            if (role == 0) rechnova::xml::RefuseValue(attribute.value, attribute.name);
            request.eRoleType = static_cast<RoleType>(role);
        } else if (attribute.name == "place") {
            const LONG place = CInvoiceBase::ParsePlace(rechnova::CollapseXmlWhiteSpace(attribute.value));
            if (place == 0) rechnova::xml::RefuseValue(attribute.value, attribute.name);
            request.ePlaceType = static_cast<PlaceType>(place);
            // Keeps the place as the file states it. ePlaceType may still be changed below by the
            // blanks of the role title, this field is not.
            request.lPlaceTypeGiven = place;
        }
    }
    if (!attributes.empty()) request.bRequestPresent = true;

    // Three trailing blanks on the role title mark a working place (practice)
    // that differs from the written one.
    if (request.bRequestPresent && request.bstrRoleTitle.GetLength() > 2 &&
        request.bstrRoleTitle.Right(3) == L"   ") {
        // A title "Dr   " becomes "Dr" and the place becomes the practice. This must come after
        // the attribute loop: role_title may precede place, and the stated place would then
        // overwrite the one set here.
        request.bstrRoleTitle.TrimRight();
        request.ePlaceType = enPlacePractice;
    }
    if (!request.bRequestPresent) return RaiseMissingBlock(L"Request", L"IGeneralRequest::SetRequest");

    LONG status = ReadProlog(SelectChild(node, "prolog"));
    if (status != 0) return status;
    if (ReadElementText(SelectChild(node, "remark"), request.bstrRemark) == 1) request.bstrRemark = L"";
    LogCutText(m_pCommon, L"body", L"remark", request.bstrRemark.str(), rechnova::xml::kRemarkLength);

    // A lambda because the two formats need the tiers at different points: in 4.50 before the
    // payment slip, earlier after balance and slip. If both elements are there, tiers_garant wins
    // and tiers_payant is not read; with neither, the tiers group stays untouched and the result
    // is 0.
    auto readTiers = [&]() -> LONG {
        if (XmlElement* garant = SelectChild(node, "tiers_garant")) {
            m_pInvoice->tiers.eTiersMode = enTiersGarant;
            m_pInvoice->tiers.bTiersPresent = true;
            return ReadTiers(garant);
        }
        if (XmlElement* payant = SelectChild(node, "tiers_payant")) {
            m_pInvoice->tiers.eTiersMode = enTiersPayant;
            m_pInvoice->tiers.bTiersPresent = true;
            return ReadTiers(payant);
        }
        return 0;
    };
    auto readLaw = [&]() -> LONG {
        // The kind is stored before the switch, so the law type is set even when it matches no
        // case and no law data is read. A new law needs a case here with the name of its element.
        const LONG kind = GetLawKind(node);
        m_pInvoice->law.eLawType = static_cast<LawType>(kind);
        const char* name = nullptr;
        switch (kind) {
            case enKVG: name = "kvg"; break;
            case enUVG: name = "uvg"; break;
            case enMVG: name = "mvg"; break;
            case enIVG: name = "ivg"; break;
            case enVVG: name = "vvg"; break;
            case enORG: name = "org"; break;
            default: return 0;
        }
        return ReadLawData(SelectChild(node, name));
    };

    if (Is450()) {
        status = readTiers();
        if (status != 0) return status;
        // At most one payment slip is read, the first one found in the order esr9, esrRed, esrQR.
        // A body without a slip leaves status at the 0 from the tiers.
        if (XmlElement* esr9 = SelectChild(node, "esr9")) {
            status = ReadEsr9(esr9);
        } else if (XmlElement* esrRed = SelectChild(node, "esrRed")) {
            status = ReadEsrRed(esrRed);
        } else if (XmlElement* esrQR = SelectChild(node, "esrQR")) {
            status = ReadEsrQR(esrQR);
        }
        if (status != 0) return status;
    } else {
        status = ReadBalance(SelectChild(node, "balance"));
        if (status != 0) return status;
        // The formats before 4.50 also know esr5, which shares the reader of esr9 and is preferred
        // to it; esrQR is not looked for here.
        if (XmlElement* esr5 = SelectChild(node, "esr5")) {
            status = ReadEsr9(esr5);
        } else if (XmlElement* esr9 = SelectChild(node, "esr9")) {
            status = ReadEsr9(esr9);
        } else if (XmlElement* esrRed = SelectChild(node, "esrRed")) {
            status = ReadEsrRed(esrRed);
        }
        if (status != 0) return status;
        status = readTiers();
        if (status != 0) return status;
    }

    status = readLaw();
    if (status != 0) return status;
    // Must stay ahead of the loop below, which asks m_pInvoice->hospital whether the insured is
    // written.
    status = ReadTreatment(SelectChild(node, "treatment"));
    if (status != 0) return status;
    // The hospital stay, read with the treatment, decides whether the insured read with the
    // parties is written: a written one is read again to give its lines.
    for (const char* tiers : {"tiers_garant", "tiers_payant"}) {
        XmlElement* parties = SelectChild(node, tiers);
        if (!parties) continue;
        XmlElement* insured = SelectChild(parties, "insured");
        if (rechnova::xml::IsInsuredWritten(m_pInvoice->hospital)) {
            status = ReadInsured(insured, m_pInvoice->insured);
            if (status != 0) return status;
        } else {
            // The insured's values are logged as not written instead of being read a second time.
            LogValuesNotWritten(m_pCommon, insured, L"insured", rechnova::xml::kInsuredNotWritten);
        }
        break;  // the parties read are the first tiers element's
    }
    status = ReadServices(SelectChild(node, "services"));
    if (status != 0) return status;
    return ReadDocuments(SelectChild(node, "documents"));
}

// ================================================================ prolog

LONG CGeneralInvoiceResponseXml::ReadProlog(XmlElement* node) {
    // The prolog is optional, and so are its package and generator: each of the three readers
    // returns 0 for a null node.
    if (node == nullptr) return 0;
    const LONG status = ReadPackage(SelectChild(node, "package"));
    if (status != 0) return status;
    return ReadGenerator(SelectChild(node, "generator"));
}

// Takes the package's own attributes. Its depends_on children are logged but not stored, as
// dependsOnList is filled by ReadGenerator alone.
LONG CGeneralInvoiceResponseXml::ReadPackage(XmlElement* node) {
    if (node == nullptr) return 0;
    PackageGroup& package = m_pInvoice->package;
    if (ReadAttributeFields(node, package, kPackageFields) > 0) package.bPackagePresent = true;
    // The depends_on list is the generator's: the written package carries none.
    for (XmlElement* dependsOn : SelectChildren(node, "depends_on"))
        LogAttributesNotWritten(m_pCommon, dependsOn, L"package's depends_on", L"the written package carries no depends_on");
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadGenerator(XmlElement* node) {
    if (node == nullptr) return 0;
    GeneratorGroup& generator = m_pInvoice->generator;
    if (ReadAttributeFields(node, generator, kGeneratorFields) > 0) generator.bGeneratorLoaded = true;

    // One record serves the whole loop; ReadDependsOn clears it for each element before it is
    // added to the list.
    DependsOnRecord record;
    for (XmlElement* dependsOn : SelectChildren(node, "depends_on")) {
        // ReadDependsOn gives nonzero for a null node only. An element without a known attribute
        // is therefore added as well, with bPresent still at its default.
        if (ReadDependsOn(dependsOn, record) == 0) m_pInvoice->dependsOnList.Add(record);
    }
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadDependsOn(XmlElement* node, DependsOnRecord& record) {
    // Without this reset a depends_on that lacks, say, its version would take over the one of the
    // element before it. It also comes ahead of the null check, so the caller never finds old data
    // in the record.
    record = DependsOnRecord{};
    if (node == nullptr) return 1;
    if (ReadAttributeFields(node, record, kDependsOnFields) > 0) record.bPresent = true;
    return 0;
}
