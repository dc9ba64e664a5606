// Replay lines written from the type information: every member's line
// compared with the printf format that was written by hand for it before.
#include <rechnova/Rechnova450.h>
#include <rechnova/Rechnova450_replay.h>
#include <rechnova/Rechnova450_typeinfo.h>
#include <rechnova/replayline.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace ti = rechnova::typeinfo;
namespace lib = rechnova::typeinfo::RECHNOVA450Lib;
using rechnova::ReplayValue;

namespace {

// Compares replay lines built from the type information with the lines that a table of printf
// formats gives for the same values. For each table row the member's slot is looked up, Samples()
// makes one value per replayed parameter, and FormatReplayLine and OldLine each turn status and
// values into a line. Because both get the same list, a format with too many or too few
// conversions shows up as a differing line. Two further tests call the typed writers and compare
// with literal lines and with the bytes meant for the log.
struct OldForm {
    const char* itf;
    const char* member;  // as in C++: get_/put_ for accessors
    // The first conversion takes the status and the others take the replayed values in order. The
    // fields are separated by tabs, with the interface and member names written out as plain text
    // between them.
    const wchar_t* format;
};

// The hand-written formats, one per member that writes a replay line.
const OldForm kOldForms[] = {
    {"IRechnova", "SetLogSettings", L"%d\tIRechnova\tSetLogSettings\t%d\t%d\t%d\t%ls"},
    {"IRechnova", "GetLogSettings", L"%d\tIRechnova\tGetLogSettings\t%d\t%d\t%d\t%ls"},
    {"IRechnova", "SetLogo", L"%d\tIRechnova\tSetLogo\t%ls\t%d\t%d"},
    {"IRechnova", "Print", L"%d\tIRechnova\tPrint\t%ls\t%d\t%d\t%d\t%d\t%ls\t%d\t%lx"},
    {"IRechnova", "PrintAdjust", L"%d\tIRechnova\tPrintAdjust\t%ls\t%ls"},
    {"IRechnova", "PrintSetup", L"%d\tIRechnova\tPrintSetup\t%ls\t%ls"},
    {"IRechnova", "LoadXML", L"%d\tIRechnova\tLoadXML\t%ls\t%ls\t%lx\t%lx"},
    {"IRechnova", "GetXML", L"%d\tIRechnova\tGetXML\t%d\t%ls\t%d\t%d\t%ls\t%lx"},
    {"IRechnova", "get_GeneralInvoiceRequest", L"%d\tIRechnova\tget_GeneralInvoiceRequest\t%lx"},
    {"IRechnova", "get_Modus", L"%d\tIRechnova\tget_Modus\t%d"},
    {"IRechnova", "put_Modus", L"%d\tIRechnova\tput_Modus\t%d"},
    {"IRechnova", "get_ModuleLanguage", L"%d\tIRechnova\tget_ModuleLanguage\t%d"},
    {"IRechnova", "put_ModuleLanguage", L"%d\tIRechnova\tput_ModuleLanguage\t%d"},
    {"IRechnova", "get_ModuleVersion", L"%d\tIRechnova\tget_ModuleVersion\t%ls"},
    {"IRechnova", "get_ModuleVersionText", L"%d\tIRechnova\tget_ModuleVersionText\t%ls"},
    {"IGeneralInvoiceResult", "GetRequest", L"%d\tIGeneralInvoiceResult\tGetRequest\t%d\t%d\t%d\t%ls\t%d\t%d\t%ls"},
    {"IGeneralInvoiceResult", "GetProcessing", L"%d\tIGeneralInvoiceResult\tGetProcessing\t%d\t%d\t%ls"},
    {"IGeneralInvoiceResult", "GetTransport", L"%d\tIGeneralInvoiceResult\tGetTransport\t%ls\t%ls\t%ls\t%ls\t%ls\t%ls"},
    {"IGeneralInvoiceResult", "GetPackage", L"%d\tIGeneralInvoiceResult\tGetPackage\t%ls\t%d\t%d\t%ls"},
    {"IGeneralInvoiceResult", "GetCredit", L"%d\tIGeneralInvoiceResult\tGetCredit\t%ls\t%f\t%d"},
    {"IGeneralInvoiceResult", "GetInvoice", L"%d\tIGeneralInvoiceResult\tGetInvoice\t%ls\t%f\t%d"},
    {"IGeneralInvoiceResult", "GetReminder", L"%d\tIGeneralInvoiceResult\tGetReminder\t%ls\t%f\t%d\t%d\t%ls\t%f"},
    {"IGeneralInvoiceResult", "GetTiers", L"%d\tIGeneralInvoiceResult\tGetTiers\t%d\t%ls\t%f"},
    {"IGeneralInvoiceResult", "GetBalance", L"%d\tIGeneralInvoiceResult\tGetBalance\t%f\t%f\t%f\t%f\t%f\t%f"},
    {"IGeneralInvoiceResult", "GetFirstVat", L"%d\tIGeneralInvoiceResult\tGetFirstVat\t%f\t%f"},
    {"IGeneralInvoiceResult", "GetNextVat", L"%d\tIGeneralInvoiceResult\tGetNextVat\t%f\t%f"},
    {"IGeneralInvoiceResult", "GetEsrType", L"%d\tIGeneralInvoiceResult\tGetEsrType\t%d"},
    {"IGeneralInvoiceResult", "GetEsr", L"%d\tIGeneralInvoiceResult\tGetEsr\t%d\t%ls\t%ls\t%ls\t%lx\t%lx\t%d"},
    {"IGeneralInvoiceResult", "GetEsrRed", L"%d\tIGeneralInvoiceResult\tGetEsrRed\t%ls\t%ls\t%ls\t%ls\t%lx\t%lx\t%d"},
    {"IGeneralInvoiceResult", "GetEsrQR", L"%d\tIGeneralInvoiceResult\tGetEsrQR\t%d\t%ls\t%ls\t%ls\t%lx\t%lx\t%d"},
    {"IGeneralInvoiceResult", "GetEsrRedQR", L"%d\tIGeneralInvoiceResult\tGetEsrRedQR\t%ls\t%ls\t%ls\t%lx\t%lx\t%d"},
    {"IGeneralInvoiceResult", "GetBiller", L"%d\tIGeneralInvoiceResult\tGetBiller\t%ls\t%ls\t%ls\t%ls\t%lx"},
    {"IGeneralInvoiceResult", "GetProvider", L"%d\tIGeneralInvoiceResult\tGetProvider\t%ls\t%ls\t%ls\t%ls\t%lx"},
    {"IGeneralInvoiceResult", "GetInsurance", L"%d\tIGeneralInvoiceResult\tGetInsurance\t%ls\t%lx"},
    {"IGeneralInvoiceResult", "GetPatient", L"%d\tIGeneralInvoiceResult\tGetPatient\t%d\t%f\t%ls\t%lx"},
    {"IGeneralInvoiceResult", "GetInsured", L"%d\tIGeneralInvoiceResult\tGetInsured\t%d\t%f\t%ls\t%lx"},
    {"IGeneralInvoiceResult", "GetGuarantor", L"%d\tIGeneralInvoiceResult\tGetGuarantor\t%lx"},
    {"IGeneralInvoiceResult", "GetDebitor", L"%d\tIGeneralInvoiceResult\tGetDebitor\t%ls\t%lx"},
    {"IGeneralInvoiceResult", "GetReferrer", L"%d\tIGeneralInvoiceResult\tGetReferrer\t%ls\t%ls\t%ls\t%ls\t%lx"},
    {"IGeneralInvoiceResult", "GetEmployer", L"%d\tIGeneralInvoiceResult\tGetEmployer\t%ls\t%ls\t%lx"},
    {"IGeneralInvoiceResult", "GetTreatment", L"%d\tIGeneralInvoiceResult\tGetTreatment\t%ls\t%ls\t%f\t%f\t%d\t%d\t%d\t%f"},
    {"IGeneralInvoiceResult", "GetXtraHospital", L"%d\tIGeneralInvoiceResult\tGetXtraHospital\t%d\t%f\t%d\t%d\t%d\t%d\t%ls\t%d"},
    {"IGeneralInvoiceResult", "GetLaw", L"%d\tIGeneralInvoiceResult\tGetLaw\t%d\t%f\t%ls\t%ls"},
    {"IGeneralInvoiceResult", "GetCard", L"%d\tIGeneralInvoiceResult\tGetCard\t%ls\t%f\t%f\t%ls\t%ls"},
    {"IGeneralInvoiceResult", "GetFirstGrouperRecord", L"%d\tIGeneralInvoiceResult\tGetFirstGrouperRecord\t%d\t%d\t%ls"},
    {"IGeneralInvoiceResult", "GetNextGrouperRecord", L"%d\tIGeneralInvoiceResult\tGetNextGrouperRecord\t%d\t%d\t%ls"},
    {"IGeneralInvoiceResult", "GetFirstBfSRecord", L"%d\tIGeneralInvoiceResult\tGetFirstBfSRecord\t%d\t%d\t%ls"},
    {"IGeneralInvoiceResult", "GetNextBfSRecord", L"%d\tIGeneralInvoiceResult\tGetNextBfSRecord\t%d\t%d\t%ls"},
    {"IGeneralInvoiceResult", "GetFirstCaseDetail", L"%d\tIGeneralInvoiceResult\tGetFirstCaseDetail\t%ls\t%ls\t%f\t%f\t%ls"},
    {"IGeneralInvoiceResult", "GetNextCaseDetail", L"%d\tIGeneralInvoiceResult\tGetNextCaseDetail\t%ls\t%ls\t%f\t%f\t%ls"},
    {"IGeneralInvoiceResult", "GetFirstDiagnosis", L"%d\tIGeneralInvoiceResult\tGetFirstDiagnosis\t%d\t%ls\t%ls"},
    {"IGeneralInvoiceResult", "GetNextDiagnosis", L"%d\tIGeneralInvoiceResult\tGetNextDiagnosis\t%d\t%ls\t%ls"},
    {"IGeneralInvoiceResult", "GetFirstInstruction", L"%d\tIGeneralInvoiceResult\tGetFirstInstruction\t%ls\t%ls"},
    {"IGeneralInvoiceResult", "GetNextInstruction", L"%d\tIGeneralInvoiceResult\tGetNextInstruction\t%ls\t%ls"},
    {"IGeneralInvoiceResult", "GetFirstDocument", L"%d\tIGeneralInvoiceResult\tGetFirstDocument\t%d\t%ls\t%ls\t%ls"},
    {"IGeneralInvoiceResult", "GetNextDocument", L"%d\tIGeneralInvoiceResult\tGetNextDocument\t%d\t%ls\t%ls\t%ls"},
    {"IGeneralInvoiceResult", "GetFirstServiceEx", L"%d\tIGeneralInvoiceResult\tGetFirstServiceEx\t%ls\t%ls\t%ls\t%f\t%d\t%f\t%f\t%d\t%ls\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%d\t%ls\t%d\t%ls\t%d\t%d\t%d\t%f\t%f\t%ls\t%ls\t%d\t%d\t%d"},
    {"IGeneralInvoiceResult", "GetNextServiceEx", L"%d\tIGeneralInvoiceResult\tGetNextServiceEx\t%ls\t%ls\t%ls\t%f\t%d\t%f\t%f\t%d\t%ls\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%d\t%ls\t%d\t%ls\t%d\t%d\t%d\t%f\t%f\t%ls\t%ls\t%d\t%d\t%d"},
    {"IGeneralInvoiceResult", "GetFirstService", L"%d\tIGeneralInvoiceResult\tGetFirstService\t%ls\t%ls\t%ls\t%f\t%d\t%f\t%f\t%ls\t%ls\t%ls\t%f\t%f\t%f\t%f\t%f\t%d\t%ls\t%ls\t%d\t%d\t%d"},
    {"IGeneralInvoiceResult", "GetNextService", L"%d\tIGeneralInvoiceResult\tGetNextService\t%ls\t%ls\t%ls\t%f\t%d\t%f\t%f\t%ls\t%ls\t%ls\t%f\t%f\t%f\t%f\t%f\t%d\t%ls\t%ls\t%d\t%d\t%d"},
    {"IGeneralInvoiceResult", "GetXtraDrug", L"%d\tIGeneralInvoiceResult\tGetXtraDrug\t%d\t%d\t%ls\t%d\t%d\t%d"},
    {"IGeneralInvoiceResult", "GetXtraDRG", L"%d\tIGeneralInvoiceResult\tGetXtraDRG\t%d\t%f\t%f"},
    {"IGeneralInvoiceRequest", "Initialize", L"%d\tIGeneralInvoiceRequest\tInitialize\t%d"},
    {"IGeneralInvoiceRequest", "SetRequest", L"%d\tIGeneralInvoiceRequest\tSetRequest\t%d\t%d\t%ls\t%d\t%d\t%ls"},
    {"IGeneralInvoiceRequest", "SetProcessing", L"%d\tIGeneralInvoiceRequest\tSetProcessing\t%d\t%d\t%ls"},
    {"IGeneralInvoiceRequest", "SetTransport", L"%d\tIGeneralInvoiceRequest\tSetTransport\t%ls\t%ls\t%ls\t%ls\t%ls\t%ls"},
    {"IGeneralInvoiceRequest", "SetPackage", L"%d\tIGeneralInvoiceRequest\tSetPackage\t%ls\t%d\t%d\t%ls"},
    {"IGeneralInvoiceRequest", "SetCredit", L"%d\tIGeneralInvoiceRequest\tSetCredit\t%ls\t%f\t%d"},
    {"IGeneralInvoiceRequest", "SetInvoice", L"%d\tIGeneralInvoiceRequest\tSetInvoice\t%ls\t%f\t%d"},
    {"IGeneralInvoiceRequest", "SetReminder", L"%d\tIGeneralInvoiceRequest\tSetReminder\t%ls\t%f\t%d\t%d\t%ls\t%f"},
    {"IGeneralInvoiceRequest", "SetTiers", L"%d\tIGeneralInvoiceRequest\tSetTiers\t%d\t%ls\t%f"},
    {"IGeneralInvoiceRequest", "SetEsr", L"%d\tIGeneralInvoiceRequest\tSetEsr\t%d\t%ls\t%ls\t%ls\t%lx\t%lx\t%d"},
    {"IGeneralInvoiceRequest", "SetEsrRed", L"%d\tIGeneralInvoiceRequest\tSetEsrRed\t%ls\t%ls\t%ls\t%ls\t%lx\t%lx\t%d"},
    {"IGeneralInvoiceRequest", "SetEsrQR", L"%d\tIGeneralInvoiceRequest\tSetEsrQR\t%d\t%ls\t%ls\t%ls\t%lx\t%lx\t%d"},
    {"IGeneralInvoiceRequest", "SetEsrRedQR", L"%d\tIGeneralInvoiceRequest\tSetEsrRedQR\t%ls\t%ls\t%ls\t%lx\t%lx\t%d"},
    {"IGeneralInvoiceRequest", "SetBiller", L"%d\tIGeneralInvoiceRequest\tSetBiller\t%ls\t%ls\t%ls\t%ls\t%lx"},
    {"IGeneralInvoiceRequest", "SetProvider", L"%d\tIGeneralInvoiceRequest\tSetProvider\t%ls\t%ls\t%ls\t%ls\t%lx"},
    {"IGeneralInvoiceRequest", "SetInsurance", L"%d\tIGeneralInvoiceRequest\tSetInsurance\t%ls\t%lx"},
    {"IGeneralInvoiceRequest", "SetPatient", L"%d\tIGeneralInvoiceRequest\tSetPatient\t%d\t%f\t%ls\t%lx"},
    {"IGeneralInvoiceRequest", "SetInsured", L"%d\tIGeneralInvoiceRequest\tSetInsured\t%d\t%f\t%ls\t%lx"},
    {"IGeneralInvoiceRequest", "SetGuarantor", L"%d\tIGeneralInvoiceRequest\tSetGuarantor\t%lx"},
    {"IGeneralInvoiceRequest", "SetDebitor", L"%d\tIGeneralInvoiceRequest\tSetDebitor\t%ls\t%lx"},
    {"IGeneralInvoiceRequest", "SetReferrer", L"%d\tIGeneralInvoiceRequest\tSetReferrer\t%ls\t%ls\t%ls\t%ls\t%lx"},
    {"IGeneralInvoiceRequest", "SetEmployer", L"%d\tIGeneralInvoiceRequest\tSetEmployer\t%ls\t%ls\t%lx"},
    {"IGeneralInvoiceRequest", "SetTreatment", L"%d\tIGeneralInvoiceRequest\tSetTreatment\t%ls\t%ls\t%f\t%f\t%d\t%d\t%d\t%f"},
    {"IGeneralInvoiceRequest", "SetXtraHospital", L"%d\tIGeneralInvoiceRequest\tSetXtraHospital\t%d\t%f\t%d\t%d\t%d\t%d\t%ls\t%d"},
    {"IGeneralInvoiceRequest", "SetLaw", L"%d\tIGeneralInvoiceRequest\tSetLaw\t%d\t%f\t%ls\t%ls"},
    {"IGeneralInvoiceRequest", "SetCard", L"%d\tIGeneralInvoiceRequest\tSetCard\t%ls\t%f\t%f\t%ls\t%ls"},
    {"IGeneralInvoiceRequest", "AddGrouperRecord", L"%d\tIGeneralInvoiceRequest\tAddGrouperRecord\t%d\t%d\t%ls"},
    {"IGeneralInvoiceRequest", "AddBfSRecord", L"%d\tIGeneralInvoiceRequest\tAddBfSRecord\t%d\t%d\t%ls"},
    {"IGeneralInvoiceRequest", "AddCaseDetail", L"%d\tIGeneralInvoiceRequest\tAddCaseDetail\t%ls\t%ls\t%f\t%f\t%ls"},
    {"IGeneralInvoiceRequest", "AddDiagnosis", L"%d\tIGeneralInvoiceRequest\tAddDiagnosis\t%d\t%ls\t%ls"},
    {"IGeneralInvoiceRequest", "AddInstruction", L"%d\tIGeneralInvoiceRequest\tAddInstruction\t%ls\t%ls"},
    {"IGeneralInvoiceRequest", "AddDocument", L"%d\tIGeneralInvoiceRequest\tAddDocument\t%d\t%ls\t%ls\t%ls"},
    {"IGeneralInvoiceRequest", "AddServiceEx", L"%d\tIGeneralInvoiceRequest\tAddServiceEx\t%lx\t%ls\t%ls\t%ls\t%f\t%d\t%f\t%f\t%d\t%ls\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%d\t%ls\t%d\t%ls\t%d\t%d\t%d"},
    {"IGeneralInvoiceRequest", "AddService", L"%d\tIGeneralInvoiceRequest\tAddService\t%ls\t%ls\t%ls\t%f\t%d\t%f\t%f\t%ls\t%ls\t%ls\t%f\t%f\t%f\t%f\t%f\t%d\t%ls\t%ls\t%d\t%d\t%d"},
    {"IGeneralInvoiceRequest", "SetXtraDrug", L"%d\tIGeneralInvoiceRequest\tSetXtraDrug\t%d\t%d\t%ls\t%d\t%d\t%d"},
    {"IGeneralInvoiceRequest", "SetXtraDRG", L"%d\tIGeneralInvoiceRequest\tSetXtraDRG\t%d\t%f\t%f"},
    {"IGeneralInvoiceRequest", "Finalize", L"%d\tIGeneralInvoiceRequest\tFinalize\t%f"},
    {"IGeneralInvoiceRequest", "get_CreateServiceExInput", L"%d\tIGeneralInvoiceRequest\tget_CreateServiceExInput\t%ls\t%lx"},
    {"IGeneralInvoiceRequest", "get_CreateAddress", L"%d\tIGeneralInvoiceRequest\tget_CreateAddress\t%lx"},
    {"IServiceExInput", "Initialize", L"%d\tIServiceExInput\tInitialize"},
    {"IServiceExInput", "SetPhysician", L"%d\tIServiceExInput\tSetPhysician\t%d\t%d\t%ls\t%ls"},
    {"IServiceExInput", "GetPhysician", L"%d\tIServiceExInput\tGetPhysician\t%d\t%d\t%ls\t%ls"},
    {"IServiceExInput", "SetPatient", L"%d\tIServiceExInput\tSetPatient\t%f\t%d"},
    {"IServiceExInput", "GetPatient", L"%d\tIServiceExInput\tGetPatient\t%f\t%d"},
    {"IServiceExInput", "SetTreatment", L"%d\tIServiceExInput\tSetTreatment\t%d\t%d\t%d\t%d\t%ls"},
    {"IServiceExInput", "GetTreatment", L"%d\tIServiceExInput\tGetTreatment\t%d\t%d\t%d\t%d\t%ls"},
    {"IServiceExInput", "GetFirstToken", L"%d\tIServiceExInput\tGetFirstToken\t%ls\t%ls"},
    {"IServiceExInput", "GetNextToken", L"%d\tIServiceExInput\tGetNextToken\t%ls\t%ls"},
    {"IServiceExInput", "InitDignity", L"%d\tIServiceExInput\tInitDignity"},
    {"IServiceExInput", "AddDignity", L"%d\tIServiceExInput\tAddDignity\t%ls\t%ls"},
    {"IServiceExInput", "GetFirstDignity", L"%d\tIServiceExInput\tGetFirstDignity\t%ls\t%ls\t%ls\t%ls"},
    {"IServiceExInput", "GetNextDignity", L"%d\tIServiceExInput\tGetNextDignity\t%ls\t%ls"},
    {"IServiceExInput", "InitSection", L"%d\tIServiceExInput\tInitSection"},
    {"IServiceExInput", "AddSection", L"%d\tIServiceExInput\tAddSection\t%ls\t%ls"},
    {"IServiceExInput", "GetFirstSection", L"%d\tIServiceExInput\tGetFirstSection\t%ls\t%ls\t%ls\t%ls"},
    {"IServiceExInput", "GetNextSection", L"%d\tIServiceExInput\tGetNextSection\t%ls\t%ls"},
    {"IServiceExInput", "put_ExternalFactor_MT", L"%d\tIServiceExInput\tput_ExternalFactor_MT\t%f"},
    {"IServiceExInput", "put_ExternalFactor_TT", L"%d\tIServiceExInput\tput_ExternalFactor_TT\t%f"},
    {"IServiceExInput", "InitToken", L"%d\tIServiceExInput\tIniToken"},
};

// Members whose line is written by hand beside the generated default: the
// line's member name is not the member's own.
const std::set<std::string> kHandWritten = {"InitToken"};

// Splits a table name into the slot's kind and its bare name: "get_Modus" gives PropGet and
// "Modus", while "GetXML" has no such prefix and stays a method under its full name. The view
// returned through name points into the caller's characters, so these must outlive it; the table's
// string literals do.
ti::SlotKind KindOf(std::string_view member, std::string_view* name) {
    *name = member;
    // The comparison includes the underscore and the lower case, which keeps methods such as
    // GetRequest out. A name shorter than four characters is no problem, since substr then returns
    // what there is.
    if (member.substr(0, 4) == "get_") {
        *name = member.substr(4);
        return ti::SlotKind::PropGet;
    }
    if (member.substr(0, 4) == "put_") {
        *name = member.substr(4);
        return ti::SlotKind::PropPut;
    }
    return ti::SlotKind::Method;
}

// One conversion of an old format applied to a value, as the wide printf does.
std::wstring Convert(const std::wstring& spec, const ReplayValue& v) {
    // Enough for the sample values, which take a few characters each. A very large double would
    // not fit: 1e300 written with %f needs 308 characters, which is why the test of the logged
    // numbers has a larger buffer of its own.
    wchar_t buffer[200];
    // The conversion decides which field of the value is read: number, real, text or pointer. The
    // casts give printf exactly the type that the conversion expects, and a null text becomes an
    // empty one because %ls must not be given a null pointer. A conversion not listed here comes
    // back with a question mark in front, so the line differs instead of matching by chance.
    if (spec == L"%d") std::swprintf(buffer, 200, L"%d", static_cast<int>(v.number));
    else if (spec == L"%f") std::swprintf(buffer, 200, L"%f", v.real);
    else if (spec == L"%ls") std::swprintf(buffer, 200, L"%ls", v.text ? v.text : L"");
    else if (spec == L"%lx") std::swprintf(buffer, 200, L"%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(v.pointer)));
    else return L"?" + spec;
    return buffer;
}

// The old format filled with the status and the values, field by field.
std::wstring OldLine(const std::wstring& format, LONG status, const std::vector<ReplayValue>& values) {
    std::wstring out;
    size_t next = 0;
    bool first = true;
    // The loop header has no increment: literal text moves i by one character, a conversion moves
    // it past its last letter.
    for (size_t i = 0; i < format.size();) {
        if (format[i] != L'%') {
            out += format[i++];
            continue;
        }
        // Finds the letter that ends the conversion. In "%ls" the l is not in the set, so the
        // search stops at s and the whole "%ls" is cut out; "%d" at position 0 gives end 1, a
        // length of 2 and the next i of 2. The formats must therefore contain no literal percent
        // sign.
        size_t end = format.find_first_of(L"dfsx", i);
        std::wstring spec = format.substr(i, end - i + 1);
        // The status is not in values, so the first conversion leaves next at 0 and the second one
        // takes values[0]. When the format asks for more values than the type information has
        // parameters to replay, the marker takes the field's place and the comparison fails.
        if (first) out += std::to_wstring(status);
        else out += next < values.size() ? Convert(spec, values[next++]) : L"<missing>";
        first = false;
        i = end + 1;
    }
    // The opposite case: the type information replays more parameters than the old format had
    // fields. Without the marker the surplus values would drop out of the expected line unnoticed.
    if (next != values.size()) out += L"<unused values>";
    return out;
}

// Sample values of the written parameters, distinct per position; passwords are given as texts.
std::vector<ReplayValue> Samples(const ti::Slot& slot, std::vector<std::wstring>& texts) {
    std::vector<ReplayValue> values;
    // Needed for the pointers taken below. The values keep c_str() of the strings in this vector,
    // and a reallocation would move the strings and could leave those pointers dangling, above all
    // for short strings that hold their characters inside the object. The number of parameters is
    // an upper bound, since a parameter adds at most one text.
    texts.reserve(slot.params.size());
    int k = 0;
    for (const ti::Param& p : slot.params) {
        // Parameters that are not replayed get no value and no position. As k is raised after this
        // check, it counts fields of the line from 1, not parameters of the member.
        if (!rechnova::IsReplayed(slot, p)) continue;
        ++k;
        switch (p.base) {
        case ti::BaseType::Bstr:
            // The second field is the one that tests the null text, whenever it is a BSTR. For
            // SetTransport the fields are thus "téxt 1", an empty one, then "téxt 3" in the
            // password's place.
            if (k == 2) {
                values.push_back(ReplayValue::Text(nullptr));  // a null BSTR is the empty field
            } else {
                // The accented letter takes the text through a character outside ASCII, and the
                // number shows a swap of two fields.
                texts.push_back(L"t\u00e9xt " + std::to_wstring(k));
                values.push_back(ReplayValue::Text(texts.back().c_str()));
            }
            break;
        case ti::BaseType::Double:
        // Multiples of an eighth are exact in binary and need three decimals, so %f prints them
        // without rounding: k = 1 gives -1.875000, k = 2 gives -0.750000 and k = 3 gives 0.375000.
        // Dates share the branch because their old fields are %f as well.
        case ti::BaseType::Date: values.push_back(ReplayValue::Double(k * 1.125 - 3)); break;
        case ti::BaseType::Interface:
            // A made-up address, there to be printed and not to be read through. It is wider than
            // 32 bits, so a line that cut the pointer short would show: k = 1 must give
            // 7f00deadbe01, not deadbe01.
            values.push_back(ReplayValue::Pointer(reinterpret_cast<const void*>(uintptr_t{0x7f00deadbe00} + k)));
            break;
        // Whole numbers of both signs and different lengths: k = 1 gives -1, k = 2 gives 2000, k =
        // 3 gives -3. The remaining base types land here and are all passed as a Long, matching
        // the %d of their old fields.
        default: values.push_back(ReplayValue::Long(k % 2 ? -k : 1000 * k)); break;
        }
    }
    return values;
}

// Goes through the table row by row. A failed lookup ends the whole test, since the pointers are
// used right after, whereas a differing line is reported with its interface and member and the
// loop goes on.
TEST(ReplayLines, EveryMemberWritesTheLineOfItsOldFormat) {
    std::set<std::string> seen;
    for (const OldForm& old : kOldForms) {
        SCOPED_TRACE(std::string(old.itf) + "." + old.member);
        const ti::Interface* itf = ti::FindInterface(lib::library, old.itf);
        ASSERT_NE(itf, nullptr);
        std::string_view name;
        ti::SlotKind kind = KindOf(old.member, &name);
        // The kind is part of the lookup because both accessors of a property share one name:
        // get_Modus and put_Modus are both "Modus".
        const ti::Slot* slot = ti::FindSlot(*itf, name, kind);
        ASSERT_NE(slot, nullptr);
        // The interface belongs to the key, as names such as Initialize, SetPatient and
        // GetTreatment occur in more than one interface.
        seen.insert(std::string(old.itf) + "." + old.member);
        // Must live as long as values, which holds pointers into these strings. A fresh vector per
        // row also keeps the space reserved in Samples() sufficient.
        std::vector<std::wstring> texts;
        const std::vector<ReplayValue> values = Samples(*slot, texts);
        // A negative status shows that the first field is written with its sign.
        std::wstring generated = rechnova::FormatReplayLine(*itf, *slot, -7, values);
        std::wstring expected = OldLine(old.format, -7, values);
        // A password is never written: the old forms wrote "####" in its place.
        for (const ti::Param& p : slot->params)
            if (p.name.find("Password") != std::string_view::npos) {
                // The tab in front ties the mask to the start of a field.
                EXPECT_NE(generated.find(L"\t####"), std::wstring::npos);
                // "téxt 3" is what Samples() gives a BSTR in the third field, where SetTransport
                // has its password. If the password moves to another position, this text has to
                // move with it.
                EXPECT_EQ(generated.find(L"t\u00e9xt 3"), std::wstring::npos);
                // The sample holds the plain value, so OldLine() would put that in the field and
                // differ from the masked line. From here on the two mask checks above decide for
                // such a row.
                expected = generated;  // the old call passed the mask, not the value
            }
        if (kHandWritten.count(old.member)) {
            // For InitToken the old format says "IniToken" while the generated line carries the
            // slot's own name, so the two must differ. If they become equal, the member no longer
            // belongs in kHandWritten.
            EXPECT_NE(generated, expected);
            continue;
        }
        EXPECT_EQ(generated, expected);
    }
    // Every member but GetAbortInfo, the address's, AddToken and the unframed accessors has its line.
    EXPECT_EQ(seen.size(), std::size(kOldForms));
    // Fixes the number of rows. The check above catches a row entered twice, as the set keeps one
    // of the two, but it follows the table's size; a row added or dropped shows here, and this
    // number has to change with it.
    EXPECT_EQ(seen.size(), 121u);
}

// Literal lines show the field rules without the help of OldLine(): the status comes first, enYes
// is written as 1, and a null text leaves an empty field, so the first expected line ends in a
// tab.
TEST(ReplayLines, TheTypedWritersCheckTheirArgumentsAtCompileTime) {
    // The typed writer of a member is the formatter with its slot: a count or type
    // mismatch does not compile. Spot checks of the three shapes.
    EXPECT_EQ(rechnova::replay::IRechnova::SetLogSettings(0, 2, 1000, enYes, nullptr),
              L"0\tIRechnova\tSetLogSettings\t2\t1000\t1\t");
    EXPECT_EQ(rechnova::replay::IRechnova::get_ModuleVersion(0, L"4.50.034"), L"0\tIRechnova\tget_ModuleVersion\t4.50.034");
    // The third text is the password: "secret" goes in and the mask comes out, while its
    // neighbours keep their places.
    EXPECT_EQ(rechnova::replay::IGeneralInvoiceRequest::SetTransport(758, L"a", L"b", L"secret", L"c", L"d", L"e"),
              L"758\tIGeneralInvoiceRequest\tSetTransport\ta\tb\t####\tc\td\te");
    // Doubles carry six decimals as %f writes them, even where fewer would do.
    EXPECT_EQ(rechnova::replay::IServiceExInput::put_ExternalFactor_MT(0, 0.5),
              L"0\tIServiceExInput\tput_ExternalFactor_MT\t0.500000");
}

TEST(ReplayLines, TheLoggedLineIsWindows1252WithPrintfNumbers) {
    // The typed writers build the bytes that the session log writes: numbers as
    // printf wrote them, text in the single-byte code page (its code, "U+{03A9}", for what it
    // cannot hold, never '?').
    const double numbers[] = {0.5, -0.0, 1e300, -1e-7, 2.0000005, 123456789.123456789, HUGE_VAL, -HUGE_VAL, NAN, -NAN};
    // The list covers the places where a formatter of its own could part from printf: the sign of
    // negative zero, -1e-7 rounding to -0.000000, a tie-like last digit in 2.0000005, very large
    // values, infinities and NaN. Texts are compared and not numbers, since a NaN is unequal even
    // to itself.
    for (double number : numbers) {
        // 1e300 needs 301 digits, the point and six decimals, which is 308 characters and the
        // terminator.
        wchar_t old[400];
        // The expected text comes from the C library at run time, so its own spelling of infinity
        // and NaN is the measure and none is written into the test.
        std::swprintf(old, std::size(old), L"%f", number);
        // Copying wide characters one by one into a narrow string is enough here because a printed
        // number consists of ASCII characters.
        const std::string expected = "0\tIServiceExInput\tput_ExternalFactor_MT\t" +
                                     std::string(old, old + std::wcslen(old));
        EXPECT_EQ(rechnova::replay::IServiceExInput::put_ExternalFactor_MT(0, number).bytes(), expected) << number;
    }
    // Shows the three outcomes for a character: é and € have a single byte in the code page, E9
    // and 80, omega has none and is written as its code, and the x after it stays as it is. In the
    // literal a hex escape runs on as long as hex digits follow; \x80 ends properly because U is
    // not one.
    EXPECT_EQ(rechnova::replay::IRechnova::get_ModuleVersion(-3, L"\u00e9\u20ac\u03a9x").bytes(),
              "-3\tIRechnova\tget_ModuleVersion\t\xE9\x80U+{03A9}x");
}

}  // namespace
