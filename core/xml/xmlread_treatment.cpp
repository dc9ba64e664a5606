// Readers of the law type, the treatment with its diagnoses, the instructions
// (4.50) and the attached documents.
//
// Documents: the manager's load has moved every base64 content out of the
// text into a staged ".b64" file in its working folder and left a reference
// to it, either as an invoice:url "kavrin://<path>" or as a comment that is
// the document element's first child. A reference read from a file names
// only a file in this manager's working folder: its base name is taken and
// joined to the working folder, so a file can neither make the result decode
// nor make a reset delete anything elsewhere. A document that cannot be taken
// out of the file ends the load (error 247), so that no document is dropped
// from an invoice that loads successfully.
#include "model/invoice.h"
#include "model/invoicecontext.h"
#include "xml/generalinvoiceresponsexml.h"
#include "xml/xmlread_fields.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/xmlspace.h>
#include <rechnova/comutil.h>
#include <rechnova/invoicebase.h>

#include <string>
#include <vector>

namespace {

using rechnova::ErrorId;
using rechnova::xml::XmlElement;
using rechnova::xml::XmlDocument;
constexpr const wchar_t* kStagedScheme = L"kavrin://";
constexpr const wchar_t* kBase64Extension = L".b64";


// The part of a path after its last '/' or '\'.
std::wstring BaseName(const std::wstring& path)
{
    const size_t cut = path.find_last_of(L"/\\");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// A file name that can only name an entry directly inside a folder.
bool IsPlainName(const std::wstring& name)
{
    return !name.empty() && name != L"." && name != L".." && name.find(L'\0') == std::wstring::npos;
}

// The text without white space at either end.
std::wstring Trim(const std::wstring& text)
{
    const wchar_t* kSpace = L" \t\r\n\f\v";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::wstring::npos) return std::wstring();
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

using rechnova::xml::AttributeField;
using rechnova::xml::NamedValue;
namespace field = rechnova::xml::field;

constexpr NamedValue<TreatmentType> kTreatmentNames[] = {{L"AMBULATORY", enAmbulatory}, {L"STATIONARY", enStationary}};
constexpr NamedValue<TreatmentReasonType> kReasonNames[] = {
    {L"DISEASE", enDisease},         {L"ACCIDENT", enAccident}, {L"MATERNITY", enMaternity},
    {L"PREVENTION", enPrevention}, {L"BIRTHDEFECT", enBirthdefect}, {L"UNKNOWN", enUnknown}};

// An unknown code is refused.
void SetCanton(TreatmentGroup& treatment, const std::wstring& value)
{
    const LONG canton = CInvoiceBase::ParseCanton(rechnova::CollapseXmlWhiteSpace(value));
    if (canton == enCantonUndefined) rechnova::xml::RefuseValue(value);
    treatment.eTreatmentCanton = static_cast<CantonType>(canton);
}

constexpr AttributeField<TreatmentGroup> kTreatmentFields[] = {
    {"date_begin", field::Date<&TreatmentGroup::dDateBegin>},
    {"date_end", field::Date<&TreatmentGroup::dDateEnd>},
    {"canton", SetCanton},
    {"reason", field::Choice<&TreatmentGroup::eTreatmentReason, kReasonNames>},
    {"apid", field::Text<&TreatmentGroup::bstrAPID>},
    {"acid", field::Text<&TreatmentGroup::bstrACID>},
};

constexpr NamedValue<DiagnosisType> kDiagnosisNames[] = {
    {L"ICD", enDiagnosisICD},           {L"CANTONAL", enDiagnosisCantonal}, {L"BY_CONTRACT", enDiagnosisByContract},
    {L"FREETEXT", enDiagnosisFreeText}, {L"BIRTHDEFECT", enDiagnosisBirthdefect}, {L"ICPC", enDiagnosisICPC},
    {L"DRG", enDiagnosisDRG}};

constexpr AttributeField<DiagnosisRecord> kDiagnosisFields[] = {
    {"type", field::Choice<&DiagnosisRecord::eDiagnosisType, kDiagnosisNames>},
    {"code", field::Text<&DiagnosisRecord::bstrCode>},
};

constexpr AttributeField<TokenValuePair> kInstructionFields[] = {
    {"token", field::Text<&TokenValuePair::bstrToken>},
    {"value", field::Text<&TokenValuePair::bstrValue>},
};

}  // namespace

// ------------------------------------------------------------------ law and treatment

LONG CGeneralInvoiceResponseXml::GetLawKind(XmlElement* body)
{
    // vvg is looked for before uvg.
    static const struct {
        const char* element;
        LawType law;
    } kLaws[] = {{"kvg", enKVG}, {"vvg", enVVG}, {"uvg", enUVG}, {"ivg", enIVG}, {"mvg", enMVG}, {"org", enORG}};
    for (const auto& entry : kLaws)
        if (SelectChild(body, entry.element)) return entry.law;
    return -1;
}

LONG CGeneralInvoiceResponseXml::ReadTreatment(XmlElement* node)
{
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    TreatmentGroup& treatment = request.treatment;
    const size_t count = ReadAttributeFieldsElse(
        node, treatment,
        [&](std::string_view name, const std::wstring& value) {
            // Attributes of 4.50 files only.
            if (!Is450()) return;
            if (name == "gestation_week13")
                treatment.dGestationWeek13 = ToDate(value, name, false, &rechnova::xml::kGestationDates);
            else if (name == "treatment")
                field::Choice<&TreatmentGroup::eTreatmentType, kTreatmentNames>(treatment, value);
        },
        kTreatmentFields);
    if (count > 0) treatment.bTreatmentPresent = true;

    LONG diagnosisResult = 0;
    for (XmlElement* element : SelectChildren(node, "diagnosis")) {
        DiagnosisRecord diagnosis;
        diagnosisResult = ReadDiagnosis(element, diagnosis);
        if (diagnosisResult == 0) Append(request.diagnosisList, diagnosis);
    }
    LONG result = 0;
    if (diagnosisResult == 0) result = ReadXtraHospital(SelectChild(node, "xtra_hospital"));
    // The stay decides whether the treatment's dates keep their time of day.
    LogTimesNotWritten(m_pCommon, node, L"treatment of the loaded file:",
                       rechnova::xml::TreatmentTimesWritten(request.hospital),
                       {{"date_begin", treatment.dDateBegin}, {"date_end", treatment.dDateEnd}});
    LogTimesNotWritten(m_pCommon, node, L"treatment of the loaded file:", rechnova::xml::kDayAlone,
                       {{"gestation_week13", treatment.dGestationWeek13}});

    // A 4.40 or 4.30 file states the treatment type only in its hospital stay.
    if (!Is450())
        treatment.eTreatmentType = request.hospital.bXtraHospitalPresent ? request.hospital.eTreatmentType : enAmbulatory;
    return result;
}

LONG CGeneralInvoiceResponseXml::ReadDiagnosis(XmlElement* node, DiagnosisRecord& record)
{
    if (!node) return 1;
    // A diagnosis without a type is one by contract, the schema's default.
    record.eDiagnosisType = enDiagnosisByContract;
    ReadAttributeFields(node, record, kDiagnosisFields);
    record.bstrText = CBstr(GetNodeText(node));  // as it stands, line breaks included
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadInstructions(XmlElement* node)
{
    if (!node) return 0;
    for (XmlElement* element : SelectChildren(node, "instruction")) {
        TokenValuePair pair;
        if (ReadInstruction(element, pair) == 0) Append(m_pInvoice->instructionList, pair);
    }
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadInstruction(XmlElement* node, TokenValuePair& record)
{
    if (!node) return 0;
    ReadAttributeFields(node, record, kInstructionFields);
    LogCutText(m_pCommon, L"instruction", L"token", record.bstrToken.str(), rechnova::xml::kInstructionLength);
    LogCutText(m_pCommon, L"instruction", L"value", record.bstrValue.str(), rechnova::xml::kInstructionLength);
    return 0;
}

// ------------------------------------------------------------------ documents

LONG CGeneralInvoiceResponseXml::ReadDocuments(XmlElement* node)
{
    if (!node) return 0;
    // The document count "number" of the element is not compared.
    for (XmlElement* element : SelectChildren(node, "document")) {
        DocumentRecord document;
        document.bIsURL = true;
        const LONG result = ReadDocument(element, document);
        if (result != 0) return result;
        Append(m_pInvoice->documentList, document);
    }
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadDocument(XmlElement* node, DocumentRecord& record)
{
    if (!node) return 0;
    VisitAttributes(node, [&](std::string_view name, const std::wstring& value) {
        if (name == "filename")
            record.bstrStagedName = CBstr(BaseName(value));  // the copy is made in the working folder
        else if (name == "mimeType")
            record.bstrMimeType = CBstr(value);
        else if (name == "title" && Is450())
            record.bstrTitle = CBstr(value);
        else if (name == "viewer")
            LogNotWritten(m_pCommon, L"document " + std::to_wstring(m_pInvoice->documentList.GetSize() + 1),
                          rechnova::WideFromUtf8(name),
                          value, L"a document is written without its viewer");
    });

    // The staged file in the working folder that a reference names; 247 when
    // there is no working folder or the reference names no file.
    auto stage = [&](const std::wstring& reference) -> LONG {
        const std::wstring name = BaseName(reference);
        const std::string folder = m_pContext->WorkingDir();
        if (!IsPlainName(name) || folder.empty()) {
            const std::wstring number = std::to_wstring(m_pInvoice->documentList.GetSize() + 1);
            return RaiseError(ErrorId::DocumentExtract, number.c_str(), record.bstrStagedName.str().c_str());
        }
        record.bstrBase64File = CBstr::FromUtf8(folder) + CBstr(name);
        record.bIsURL = false;
        return 0;
    };

    // The comment form: the first child node is a comment naming the staged file.
    XmlElement* first = XmlDocument::FirstChild(node);
    if (first && XmlDocument::Kind(first) == rechnova::xml::XmlNodeKind::Comment) {
        const std::wstring text = GetNodeText(first);
        const size_t at = text.find(kBase64Extension);
        if (at == std::wstring::npos || at < 1) {
            const std::wstring number = std::to_wstring(m_pInvoice->documentList.GetSize() + 1);
            return RaiseError(ErrorId::DocumentExtract, number.c_str(), record.bstrStagedName.str().c_str());
        }
        return stage(Trim(text));
    }

    // Content that the load did not move out would be dropped: the document
    // would come back as a link without a source.
    if (SelectChild(node, "base64")) {
        const std::wstring number = std::to_wstring(m_pInvoice->documentList.GetSize() + 1);
        return RaiseError(ErrorId::DocumentExtract, number.c_str(), record.bstrStagedName.str().c_str());
    }
    XmlElement* url = SelectChild(node, "url");
    if (!url) return 0;  // a link without a source
    // An xs:anyURI: its white space collapsed as the validator reads it.
    std::wstring text = rechnova::CollapseXmlWhiteSpace(GetNodeText(url));
    const std::wstring scheme = kStagedScheme;
    const size_t at = text.find(kBase64Extension);
    if (text.compare(0, scheme.size(), scheme) == 0 && at != std::wstring::npos && at >= 1) {
        for (size_t pos = text.find(scheme); pos != std::wstring::npos; pos = text.find(scheme, pos))
            text.erase(pos, scheme.size());
        return stage(text);
    }
    record.bstrURL = CBstr(text);
    record.bIsURL = true;
    return 0;
}
