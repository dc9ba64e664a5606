// The request readers: the load frame (schema files, validating load, reset
// of the request, walk from the root), the DOM access that every element
// reader uses, the value conversions and the shared text reader.

#include "xml/generalinvoiceresponsexml.h"
#include "xml/xmlread_fields.h"
#include "xml/xmlvalueformats.h"

#include "model/amounts.h"
#include "model/invoice.h"
#include "model/invoicecontext.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/comutil.h>
#include <rechnova/invoicebase.h>
#include <rechnova/numericlocale.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>
#include <rechnova/xmlspace.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <locale.h>
#include <cstring>
#include <string>

using rechnova::ErrorId;
using rechnova::xml::XmlElement;
using rechnova::xml::XmlDocument;

namespace {

// The code of a schema type error (a value that its type does not allow) in the
// parse errors of the files: a number that is not finite is refused with it.
constexpr LONG kValueNotAllowed = 1824;

// The text as a wide string written into `out`, composed to NFC as every text that comes in;
// plain ASCII is copied in place.
void WideInto(std::string_view text, std::wstring& out) {
    // One byte of 0x80 or above sends the whole text through the UTF-8 conversion, not just the
    // rest of it, because NFC may join a letter with the mark that follows it. An empty text falls
    // through and empties `out`.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            out = rechnova::NfcText(rechnova::sys::FromUtf8(std::string(text)));
            return;
        }
    }
    // Only ASCII bytes get here, so widening byte by byte is exact. Assigning into `out` lets a
    // caller that passes the same string again reuse its storage.
    out.assign(text.begin(), text.end());
}

// A wide text as the narrow text that the XML date conversions read: only
// ASCII characters can form a date; any other character ends up as '?'.
std::string Narrow(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    // Each wide character gives exactly one narrow one. A plain cast could turn a foreign
    // character into an ASCII digit by dropping its high bits; the '?' makes the conversion stop
    // or fail there instead.
    for (wchar_t ch : text) out += (ch >= 0 && ch < 0x80) ? static_cast<char>(ch) : '?';
    return out;
}

}  // namespace

CGeneralInvoiceResponseXml::CGeneralInvoiceResponseXml(bool b450, const char* pszSourceName)
    : m_b450(b450), m_pszSourceName(pszSourceName) {}

CGeneralInvoiceResponseXml::~CGeneralInvoiceResponseXml() = default;

// ================================================================ load frame

void CGeneralInvoiceResponseXml::Bind(Invoice& invoice, const InvoiceContext& context, LONG lVersion) {
    // Only pointers are kept, so the invoice and the context have to outlive the load. Every
    // reader reaches them through these members, which is why LoadXML binds before it does
    // anything else.
    m_pInvoice = &invoice;
    m_pContext = &context;
    m_pKey = context.errorKey;
    m_pCommon = context.common;
    m_lVersion = lVersion;
    // The cached classes may come from the callback of the former context, so they must not answer
    // for the new one.
    m_tariffClasses.clear();
}

// Classifies a tariff type once per text and validation flag and answers repeats from
// m_tariffClasses, which Bind empties for each load. The caller's text is replaced by its
// classified form, and both code pointers may be null.
LONG CGeneralInvoiceResponseXml::ClassifyTariff(YesNoType eIgnoreValidate, CBstr& tariffType, LONG* plListCode,
                                                LONG* plCheckerCode) {
    std::wstring key = tariffType.str();
    // The flag is always the last character of the key, so two different pairs of text and flag
    // cannot share an entry. Every value other than enNo counts as 'y'.
    key += eIgnoreValidate == enNo ? L'n' : L'y';
    auto known = m_tariffClasses.find(key);
    if (known == m_tariffClasses.end()) {
        TariffClass found;
        // The classifier works on a copy, which is read back afterwards as the classified text;
        // the caller's own text is left alone until the result is known, whether cached or new.
        CBstr classified = tariffType;
        if (m_pContext && m_pContext->classifyTariffType)
            found.tariffCode =
                m_pContext->classifyTariffType(eIgnoreValidate, classified, &found.listCode, &found.checkerCode);
        else
            found.tariffCode = Invoice::ClassifyTariff(classified, &found.listCode, &found.checkerCode);
        found.classified = classified.str();
        known = m_tariffClasses.emplace(std::move(key), std::move(found)).first;
    }
    const TariffClass& result = known->second;
    // The text is assigned only when the classification changed it, or when it was null, so that a
    // repeated type costs no new string.
    if (tariffType.IsNull() || result.classified != tariffType.str()) tariffType = CBstr(result.classified.c_str());
    if (plListCode) *plListCode = result.listCode;
    if (plCheckerCode) *plCheckerCode = result.checkerCode;
    return result.tariffCode;
}

void CGeneralInvoiceResponseXml::SetDataLanguage(LanguageType eLanguage) {
    // The context's callback has precedence and then decides alone where the language goes; the
    // invoice's own field is set here only when there is no callback.
    if (m_pContext && m_pContext->setDataLanguage)
        m_pContext->setDataLanguage(eLanguage);
    else
        m_pInvoice->eDataLanguage = eLanguage;
}

void CGeneralInvoiceResponseXml::SetModus(ModusType eModus) {
    // Without a callback the modus is dropped here: nothing is set in the invoice in its place.
    if (m_pContext && m_pContext->setModus) m_pContext->setModus(eModus);
}

LONG CGeneralInvoiceResponseXml::LoadXML(Invoice& invoice, const InvoiceContext& context, LONG lVersion,
                                         std::string_view text) {
    // No exception leaves this method. A com_error for a null node or a RefusedValue that no
    // reader caught on the way ends in the handler below and becomes the status returned.
    try {
        Bind(invoice, context, lVersion);
        if (!m_pCommon) return E_POINTER;
        return DoLoadXML(text);
    } catch (...) {
        rechnova::core::RecordCurrentException(m_pszSourceName, RECHNOVA_FRAME_SITE, false);
        return rechnova::core::CaughtStatus();
    }
}

LONG CGeneralInvoiceResponseXml::DoLoadXML(std::string_view text) {
    // The two imported schemas are only tested for presence; the version's own
    // schema is compiled (its imports load from the same folder).
    for (const char* import : {kXencSchemaFile, kDsSchemaFile}) {
        const std::string path = rechnova::xml::SchemaFilePath(import);
        if (!rechnova::sys::FileExists(path)) return RaiseError(ErrorId::SchemaNotLoaded, CBstr::FromUtf8(path));
    }
    // The version picks the schema by its number: 450 gives "GeneralInvoiceRequest_450.xsd".
    const std::string schemaPath =
        rechnova::xml::SchemaFilePath("GeneralInvoiceRequest_" + std::to_string(m_lVersion) + ".xsd");
    if (!rechnova::sys::FileExists(schemaPath)) return RaiseError(ErrorId::SchemaNotLoaded, CBstr::FromUtf8(schemaPath));
    if (m_xmlBase.AddSchema(schemaPath, kInvoiceNamespace) != 0) return RaiseError(ErrorId::SchemaNotLoaded, CBstr::FromUtf8(schemaPath));

    // The text limit and the language of the messages have to be set before the load that they
    // apply to.
    m_xmlBase.SetTextLimit(m_pContext->maxXmlTextBytes);
    m_xmlBase.SetLanguage(m_pCommon ? m_pCommon->language : 1);
    // The document stays in a member because the readers work with raw element pointers into its
    // tree and SelectChild insists on it.
    m_pDocument = m_xmlBase.LoadXMLBytes(text);
    if (!m_pDocument || m_xmlBase.ParseErrorCode() != 0) {
        // The parse error is the more exact code and goes first; the load result serves only when
        // there is no document and no parse error either.
        const LONG code = m_xmlBase.ParseErrorCode() != 0 ? m_xmlBase.ParseErrorCode() : m_xmlBase.LoadResult();
        // A document that came with a parse error is dropped, so no later call can walk it.
        m_pDocument.reset();
        return RaiseError(ErrorId::XmlNotWellFormed, std::to_wstring(code).c_str(), m_xmlBase.ParseErrorText().c_str());
    }

    // The invoice is reset only once the file has passed the schema: a file refused above leaves
    // the invoice as it was, while a refusal by a reader further down finds it already reset and
    // perhaps partly filled.
    if (m_pContext->resetInvoice) {
        m_pContext->resetInvoice();
    } else {
        const LanguageType language = m_pInvoice->eDataLanguage;  // kept, as the request's Reset keeps it
        *m_pInvoice = Invoice{};
        m_pInvoice->eDataLanguage = language;
        m_pInvoice->SetRequestTimestamp(0);
    }
    // These fields are set after the reset, which would otherwise clear them again.
    m_pInvoice->transport.lRoutingVersion = m_lVersion;
    m_pInvoice->bLoadedFromXML = true;
    m_pInvoice->bAmountsDone = true;

    const LONG status = ReadRequest(m_pDocument->Root());
    // A refusal by a reader ends the load here, before the signs are taken over and the numbers
    // checked.
    if (status != 0) return status;
    // The file holds signed values; as entered they carry no storno sign.
    m_pInvoice->TakeSignedAmountsAsEntered();
    // The schema's numbers allow NaN and INF; an invoice holding one could be
    // neither computed, written nor paid, so the file is refused as invalid.
    if (const auto value = rechnova::core::FirstNonFiniteValue(*m_pInvoice)) {
        return RefuseNonFinite(rechnova::core::DoubleToText(value->value), value->name,
                               value->line > 0 ? NotFiniteOwner(ErrorId::NotFiniteInService, std::to_wstring(value->line))
                                               : NotFiniteOwner{});
    }
    // What the readers do not keep is held to the same rule.
    return RefuseNonFiniteAnywhere(schemaPath);
}

// ================================================================ DOM access

XmlElement* CGeneralInvoiceResponseXml::SelectChild(XmlElement* parent, const char* name) const {
    // A null parent is an error of the caller and throws, so that a null result has one meaning:
    // the child is absent. Optional elements must therefore be tested before their own children
    // are selected.
    if (parent == nullptr || !m_pDocument) throw com_error(E_POINTER);
    for (XmlElement* child = XmlDocument::FirstChild(parent); child != nullptr; child = XmlDocument::Next(child)) {
        // Only direct children in the invoice namespace match, whatever prefix the file uses, and
        // the first one wins.
        if (XmlDocument::IsElement(child, kInvoiceNamespace, name)) return child;
    }
    return nullptr;
}

std::vector<XmlElement*> CGeneralInvoiceResponseXml::SelectChildren(XmlElement* parent, const char* name) const {
    if (parent == nullptr || !m_pDocument) throw com_error(E_POINTER);
    // The children keep document order, on which the VAT lines and the payment reasons rely. No
    // match gives an empty list, not an error.
    std::vector<XmlElement*> children;
    for (XmlElement* child = XmlDocument::FirstChild(parent); child != nullptr; child = XmlDocument::Next(child)) {
        if (XmlDocument::IsElement(child, kInvoiceNamespace, name)) children.push_back(child);
    }
    return children;
}

std::vector<CGeneralInvoiceResponseXml::XmlAttribute> CGeneralInvoiceResponseXml::GetAttributes(XmlElement* element) {
    std::vector<XmlAttribute> attributes;
    VisitAttributes(element, [&](std::string_view name, const std::wstring& value) {
        // The visitor is handed a view and a reference, so both are copied to outlive the visit.
        attributes.push_back(XmlAttribute{std::string(name), value});
    });
    return attributes;
}

void CGeneralInvoiceResponseXml::AttributeOf(const rechnova::xml::XmlStoredAttribute* attribute, std::string& name,
                                             std::wstring& value) {
    name.assign(XmlDocument::AttributeName(attribute));
    WideInto(XmlDocument::AttributeValue(attribute), value);
}

std::wstring CGeneralInvoiceResponseXml::GetNodeText(XmlElement* node) {
    // Null throws here, unlike in ReadElementText, which answers it with a status.
    if (node == nullptr) throw com_error(E_POINTER);
    std::wstring text;
    WideInto(XmlDocument::Content(node), text);
    return text;
}

std::string CGeneralInvoiceResponseXml::GetNodeName(XmlElement* node) {
    if (node == nullptr) throw com_error(E_POINTER);
    switch (XmlDocument::Kind(node)) {
        case rechnova::xml::XmlNodeKind::Text: return "#text";
        case rechnova::xml::XmlNodeKind::CData: return "#cdata-section";
        case rechnova::xml::XmlNodeKind::Comment: return "#comment";
        // An element's name comes as the document holds it, possibly with a prefix; compare it
        // through LocalName where the prefix must not matter.
        default: return std::string(XmlDocument::Name(node));
    }
}

// ================================================================ conversions

namespace {

// A whole number within [least, most], refused naming the attribute otherwise.
int64_t ToWholeNumber(const std::wstring& written, std::string_view attribute, int64_t least, int64_t most) {
    // The collapsed text is what gets parsed, but a refusal quotes the text as written.
    const std::wstring text = rechnova::CollapseXmlWhiteSpace(written);
    size_t i = 0;
    bool negative = false;
    // At most one sign is taken; a second one is no digit and fails the test after the loop.
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    // Where the digits begin: if the index has not moved past it after the loop, the text was
    // empty or only a sign.
    const size_t digits = i;
    // The magnitude, held up to one past the largest of 64 bits; digits still to check beyond.
    constexpr uint64_t kCap = static_cast<uint64_t>(INT64_MAX) + 2;
    uint64_t magnitude = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - L'0');
        // The magnitude sticks at kCap (2^63 + 1) instead of wrapping round. That is above even
        // the 2^63 allowed for INT64_MIN, so an overlong number always fails the range test. The
        // loop still runs on, so that "99999999999999999999x" is refused as no whole number and
        // not as one out of range.
        magnitude = magnitude > (kCap - digit) / 10 ? kCap : magnitude * 10 + digit;
    }
    // The second condition catches whatever follows the digits, such as "12.0" or "1 2", whose
    // inner blank survives the collapsing.
    if (i == digits || i != text.size()) rechnova::xml::RefuseValue(written, attribute, ErrorId::ValueNoWholeNumber);
    // -least would overflow for INT64_MIN, so one is added before the negation and again after it,
    // unsigned. For INT32_MIN: -(-2147483648 + 1) = 2147483647, and plus 1 gives the limit
    // 2147483648.
    const bool fits = negative ? magnitude <= static_cast<uint64_t>(-(least + 1)) + 1 : magnitude <= static_cast<uint64_t>(most);
    if (!fits)
        rechnova::xml::RefuseValue(written, attribute, ErrorId::ValueWholeBeyond, std::to_wstring(least),
                                   std::to_wstring(most));
    // Negating as unsigned also works for 2^63, which has no positive signed counterpart and
    // becomes INT64_MIN.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

LONG CGeneralInvoiceResponseXml::ToLong(const std::wstring& written, std::string_view attribute) {
    // The cast loses nothing, because the bounds passed are those of 32 bits.
    return static_cast<LONG>(ToWholeNumber(written, attribute, INT32_MIN, INT32_MAX));
}

int64_t CGeneralInvoiceResponseXml::ToLong64(const std::wstring& written, std::string_view attribute) {
    return ToWholeNumber(written, attribute, INT64_MIN, INT64_MAX);
}

LONG CGeneralInvoiceResponseXml::LeadingLong(const std::wstring& text) {
    // Reads digits up to the first other character and refuses nothing: no leading digit gives 0,
    // a sign or blank included. For the coding line "010001628>" ReadEsrRed passes "000162", which
    // gives 162.
    long long value = 0;
    // The loop stops once the value exceeds INT32_MAX, long before 64 bits could overflow; the
    // result is then held at INT32_MAX.
    for (size_t i = 0; i < text.size() && text[i] >= L'0' && text[i] <= L'9' && value <= INT32_MAX; ++i)
        value = value * 10 + (text[i] - L'0');
    return static_cast<LONG>(std::min<long long>(value, INT32_MAX));
}

double CGeneralInvoiceResponseXml::ToDouble(const std::wstring& text) {
    const std::string narrow = Narrow(rechnova::CollapseXmlWhiteSpace(text));
    // The C locale keeps the point as decimal sign whatever locale the process runs in. Nothing is
    // refused here: a text without a number gives 0.0, and NaN, INF or "1e400" come back as
    // non-finite values, which the RefuseNonFinite checks deal with.
    return strtod_l(narrow.c_str(), nullptr, rechnova::sys::CLocale());
}

bool CGeneralInvoiceResponseXml::ToBoolean(const std::wstring& text) {
    bool value = false;
    // No attribute is named here; ReadAttributeFieldsElse fills it in as the exception passes
    // through.
    if (!rechnova::ReadXmlBoolean(text, &value)) rechnova::xml::RefuseValue(text);
    return value;
}

DATE CGeneralInvoiceResponseXml::ToDate(const std::wstring& text, std::string_view attribute, bool noneUpTo1900,
                                        const rechnova::xml::WrittenDates* written) {
    DATE date = 0.0;
    const auto reading = rechnova::xml::XmlBase::ReadDate(Narrow(rechnova::CollapseXmlWhiteSpace(text)), date);
    // An empty date is no date rather than an error, so this has to come before the refusal below.
    if (reading == rechnova::xml::XmlBase::DateReading::kNoText) return 0.0;
    // Date 1.0 is 1899-12-31, so with this flag everything up to that midnight counts as no date.
    // The test must stand before the next one, which would refuse 0.0.
    if (noneUpTo1900 && reading == rechnova::xml::XmlBase::DateReading::kDate && date <= 1.0) return 0.0;
    // DATE 0.0 (1899-12-30T00:00:00) is the model's "no date": the writers would leave it out.
    if (reading != rechnova::xml::XmlBase::DateReading::kDate || !rechnova::xml::IsDateSet(date))
        rechnova::xml::RefuseValue(text, attribute, ErrorId::ValueDateBeyond);
    // A date the written file would leave out is never kept as one it carries.
    if (written != nullptr && !written->Keeps(date)) {
        // A date the writer writes as a day that it leaves out: the written file would not load again.
        const rechnova::ErrorId rule = written->rule;
        // Stays empty when the writer would omit the date altogether; otherwise it holds the day
        // that the writer would put down.
        const std::wstring carried = written->written(date) ? rechnova::xml::DateToText(date, false) : std::wstring();
        // The reason is worked out only when the message is made, after this method has been left,
        // so the rule and the text are captured by value and not through `written`.
        rechnova::xml::RefuseValueFor(text, attribute, [rule, carried](const CInvoiceBase* common) {
            return CInvoiceBase::MessageText(
                common, ErrorId::ValueDateLeftOut, CInvoiceBase::MessageText(common, rule),
                carried.empty() ? carried : CInvoiceBase::MessageText(common, ErrorId::ValueDateCarriedAs, carried));
        });
    }
    return date;
}

void CGeneralInvoiceResponseXml::LogTimesNotWritten(CInvoiceBase* common, XmlElement* element,
                                                    const std::wstring& owner,
                                                    const rechnova::xml::TimeOfDayWritten& written,
                                                    std::initializer_list<KeptDate> dates) {
    // With the time of day written too, nothing is lost and there is nothing to report.
    if (common == nullptr || element == nullptr || written.withTime) return;
    // The attributes are visited again to log the value as the file states it, since the record
    // holds only the converted date.
    VisitAttributes(element, [&](std::string_view name, const std::wstring& value) {
        for (const KeptDate& date : dates) {
            if (date.name != name) continue;
            const std::wstring text = rechnova::xml::DateToText(date.kept, false);
            // Both forms being equal means that the date has no time of day to lose. The return
            // leaves only this attribute's visit; the others still follow.
            if (text == rechnova::xml::DateToText(date.kept, true)) return;
            common->Trace(owner + L" " + rechnova::WideFromUtf8(name) + L" " + value + L" stated, " + text +
                          L" written (" + written.rule + L")");
            return;
        }
    });
}

void CGeneralInvoiceResponseXml::LogNotWritten(CInvoiceBase* common, const std::wstring& owner,
                                               const std::wstring& name, const std::wstring& value, const wchar_t* why,
                                               const std::wstring& written) {
    // Reporting is optional and never changes the status of a load: without a manager the call
    // does nothing.
    if (common == nullptr) return;
    // An amount_reminder of 20.00 gives "balance of the loaded file: amount_reminder 20.00 stated,
    // not written (...)". An empty `written` stands for "not", so a value that is cut down to
    // nothing also reads as not written.
    common->Trace(owner + L" of the loaded file: " + name + L" " + value + L" stated, " +
                  (written.empty() ? std::wstring(L"not") : written) + L" written (" + why + L")");
}

void CGeneralInvoiceResponseXml::LogCutText(CInvoiceBase* common, const std::wstring& owner,
                                            const std::wstring& name, const std::wstring& value, LONG maxLength) {
    const std::wstring written = rechnova::xml::CleanText(value, maxLength);
    // Any change that CleanText makes is reported, not only a shorter length.
    if (written == value) return;
    LogNotWritten(common, owner, name, value,
                  L"the writer cuts a text to its longest less one character per line break, and one more above "
                  L"64 characters",
                  written);
}

void CGeneralInvoiceResponseXml::LogAttributesNotWritten(CInvoiceBase* common, XmlElement* element,
                                                         const std::wstring& owner, const wchar_t* why,
                                                         const std::wstring& before) {
    if (common == nullptr || element == nullptr) return;
    VisitAttributes(element, [&](std::string_view name, const std::wstring& value) {
        // The visit also hands out namespace declarations, which are no data of the invoice. Other
        // prefixed attributes are reported.
        if (name == "xmlns" || name.starts_with("xmlns:")) return;
        LogNotWritten(common, owner, before + rechnova::WideFromUtf8(name), value, why);
    });
}

// Reports a whole subtree that will not be written: the attributes of the element, then its child
// elements by recursion, then its text if it has no child elements.
void CGeneralInvoiceResponseXml::LogValuesNotWritten(CInvoiceBase* common, XmlElement* element,
                                                     const std::wstring& owner, const wchar_t* why) {
    if (common == nullptr || element == nullptr) return;
    LogAttributesNotWritten(common, element, owner, why);
    bool leaf = true;
    for (XmlElement* child = XmlDocument::FirstChild(element); child != nullptr; child = XmlDocument::Next(child)) {
        // Text and comment nodes do not make an element a parent; only a child element does.
        if (XmlDocument::Kind(child) != rechnova::xml::XmlNodeKind::Element) continue;
        leaf = false;
        LogValuesNotWritten(common, child, owner, why);
    }
    const std::wstring text = GetNodeText(element);
    // An element with child elements reports no text, so the white space between them does not
    // show up as a value.
    if (!leaf || text.empty()) return;
    const std::string_view name = XmlDocument::Name(element);
    // Without a colon rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    LogNotWritten(common, owner, rechnova::WideFromUtf8(name.substr(name.rfind(':') + 1)), text, why);
}

LONG CGeneralInvoiceResponseXml::ToDays(const std::wstring& text, LONG minimum, std::string_view attribute) {
    constexpr int64_t kSecondsPerDay = 86400;
    const auto seconds = rechnova::xml::XmlBase::DurationToSeconds(Narrow(rechnova::CollapseXmlWhiteSpace(text)));
    // Only whole days pass: 2592000 seconds are 30 days, while 129600 (a day and a half) leave a
    // remainder of 43200 and are refused. The test for a result comes first, since the others
    // dereference it.
    if (!seconds || *seconds % kSecondsPerDay != 0 || *seconds / kSecondsPerDay < minimum ||
        *seconds / kSecondsPerDay > INT32_MAX) {
        // What to write instead: the least period held, or (where no period is
        // none, as a payment period) no attribute.
        rechnova::xml::RefuseValue(text, attribute,
                                   minimum > 0 ? ErrorId::ValueDurationBeyondOrOmit : ErrorId::ValueDurationBeyond,
                                   std::to_wstring(minimum));
    }
    // RefuseValue does not return, so the duration is present here and within the range of a LONG.
    return static_cast<LONG>(*seconds / kSecondsPerDay);
}

// ================================================================ failures

LONG CGeneralInvoiceResponseXml::RaiseError(rechnova::ErrorId id, const wchar_t* insert1, const wchar_t* insert2,
                                            const wchar_t* insert3) {
    // Without a manager there is nobody to take the error, and E_POINTER stands in for its status.
    if (!m_pCommon) return E_POINTER;
    return m_pCommon->RaiseError(id, m_pKey, insert1, insert2, insert3);
}

LONG CGeneralInvoiceResponseXml::RefuseNonFinite(const std::wstring& value, const std::wstring& name,
                                                 const NotFiniteOwner& owner) {
    // An owner without an id gives an empty place, and the message then names just the value and
    // the attribute.
    const std::wstring where = owner.id ? CInvoiceBase::MessageText(m_pCommon, *owner.id, owner.insert) : std::wstring();
    const std::wstring text = CInvoiceBase::MessageText(m_pCommon, ErrorId::NotFiniteValue, value, name, where);
    return RaiseError(ErrorId::XmlNotWellFormed, std::to_wstring(kValueNotAllowed).c_str(), text.c_str());
}

// Checks the named attributes of one element before they are read. ReadBalance and ReadVat call it
// ahead of their field tables, so a refused number never reaches the invoice from there.
LONG CGeneralInvoiceResponseXml::RefuseNonFiniteNumber(XmlElement* element, const std::string_view* names, size_t count,
                                                       const NotFiniteOwner& owner) {
    std::wstring refusedValue;
    std::wstring refusedName;
    VisitAttributes(element, [&](std::string_view name, const std::wstring& value) {
        // The visit cannot be broken off, so once a name is noted the remaining attributes are
        // passed over and the first offender is the one reported.
        if (!refusedName.empty() || std::find(names, names + count, name) == names + count) return;
        // Testing the converted value also catches a number too large for a double, such as
        // "1e400", which becomes infinity.
        if (std::isfinite(ToDouble(value))) return;
        refusedValue = value;
        refusedName.assign(name.begin(), name.end());
    });
    if (refusedName.empty()) return 0;
    return RefuseNonFinite(refusedValue, refusedName, owner);
}

namespace {

std::string_view LocalName(std::string_view name) {
    // The result is a view into the argument and lives no longer than the text behind it.
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// True when the text, its XML white space trimmed, is a whole number text
// that stands for no finite double ("NaN", "INF", "-INF", "1e400").
bool IsNonFiniteText(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.empty() || text.size() > 4096) return false;
    // strtod_l needs a terminating zero, which a view does not promise, hence the copy.
    const std::string narrow(text);
    char* end = nullptr;
    const double value = strtod_l(narrow.c_str(), &end, rechnova::sys::CLocale());
    // The number has to span the whole text: "INFO" stops after "INF" and is not taken for an
    // infinity.
    return end == narrow.c_str() + narrow.size() && !std::isfinite(value);
}

}  // namespace

// Walks every element of the document without recursion, so that deep nesting costs no call stack.
// `path` holds the ancestors of the current element, from the root down, and serves both the way
// back up and the place named in the message.
LONG CGeneralInvoiceResponseXml::RefuseNonFiniteAnywhere(const std::string& schemaPath) {
    if (!m_pDocument) return 0;
    const rechnova::xml::FloatingPointNames& names = rechnova::xml::FloatingPointNamesOf(schemaPath);
    std::vector<XmlElement*> path;
    auto pathText = [&](XmlElement* element) {
        std::string text;
        // For an element c below a and b this gives "a/b/c", without prefixes.
        for (XmlElement* step : path) text.append(LocalName(XmlDocument::Name(step))).append("/");
        return rechnova::WideFromUtf8(text.append(LocalName(XmlDocument::Name(element))));
    };
    auto refuse = [&](XmlElement* element, std::string_view name, std::string_view value) {
        return RefuseNonFinite(rechnova::WideFromUtf8(value), rechnova::WideFromUtf8(name),
                               NotFiniteOwner(ErrorId::NotFiniteInElement, pathText(element)));
    };
    XmlElement* element = m_pDocument->Root();
    while (element != nullptr) {
        for (auto* attribute = XmlDocument::FirstAttribute(element); attribute != nullptr;
             attribute = XmlDocument::NextAttribute(attribute)) {
            const std::string_view name = XmlDocument::AttributeName(attribute);
            // The match goes by the attribute's name alone, whichever element carries it. Names
            // with a prefix are passed over.
            if (name.find(':') != std::string_view::npos || names.attributes.count(std::string(name)) == 0) continue;
            if (IsNonFiniteText(XmlDocument::AttributeValue(attribute)))
                return refuse(element, name, XmlDocument::AttributeValue(attribute));
        }
        XmlElement* child = XmlDocument::FirstElementChild(element);
        // Only an element without child elements can hold a number as its content.
        if (child == nullptr && names.elements.count(std::string(LocalName(XmlDocument::Name(element)))) > 0) {
            const std::string content = XmlDocument::Content(element);
            if (IsNonFiniteText(content)) return refuse(element, LocalName(XmlDocument::Name(element)), content);
        }
        if (child != nullptr) {
            // The element goes on the path before the descent, to be found again when its children
            // are done.
            path.push_back(element);
            element = child;
            continue;
        }
        // The next element in document order: a following sibling, or one of an ancestor.
        for (;;) {
            // Text and comments between elements are stepped over.
            XmlElement* next = XmlDocument::ElementFrom(XmlDocument::Next(element));
            if (next != nullptr) {
                element = next;
                break;
            }
            // With no ancestor left the root itself is done, and the walk ends.
            if (path.empty()) {
                element = nullptr;
                break;
            }
            // The ancestor was checked before the descent, so the loop goes straight on to its
            // next sibling.
            element = path.back();
            path.pop_back();
        }
    }
    return 0;
}

LONG CGeneralInvoiceResponseXml::RaiseMissingBlock(const wchar_t* block, const wchar_t* method) {
    return RaiseError(ErrorId::BlockUndefined, block, method);
}

// ================================================================ shared text reader

LONG CGeneralInvoiceResponseXml::ReadElementText(XmlElement* node, CBstr& target) {
    // Emptied first, so that the target holds no old text when the node is null.
    target = L"";
    // The status lets a caller skip the entry, as the loops over the payment reasons do.
    if (node == nullptr) return 1;
    std::wstring text = GetNodeText(node);
    std::wstring::size_type pos = 0;
    while ((pos = text.find(L"\n\n", pos)) != std::wstring::npos) {
        // Two line feeds in a row become one CR LF, while a single one stays as it is. The length
        // does not change, so `pos` remains valid.
        text.replace(pos, 2, L"\r\n");
        // Stepping past the pair keeps its new line feed from pairing with the next one: three
        // line feeds give CR LF LF, where searching again from the same place would give CR CR LF.
        pos += 2;
    }
    target = text;
    return 0;
}
