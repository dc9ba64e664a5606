// The setters of the request as the interface description lists them, each of one kind: a
// setter whose refused call stays refused (the part it sets would be written or printed unset
// or as an earlier call left it), a payment-slip setter (its own refused-slip state), the payer
// (SetDebitor: its own refused state, 1018 naming it), or an entry of a list (Add..., the extra
// data of one line): its refusal adds nothing and leaves no earlier value in the place of the
// refused one. The rows refuse each setter of the first kind; each road (in process, out of
// process) runs the same rows.
#pragma once

#include "coretest.h"

#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <utility>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace rechnova::test {

enum class SetterKind { KeptRefusal, Slip, Payer, ListEntry };

// The kind of each setter of IGeneralInvoiceRequest; a setter the interface gains must be given
// its kind here (the test that walks the interface fails until it is).
inline const std::map<std::string, SetterKind>& SetterKinds() {
    static const std::map<std::string, SetterKind> kinds = {
        {"SetRequest", SetterKind::KeptRefusal},     {"SetProcessing", SetterKind::KeptRefusal},
        {"SetTransport", SetterKind::KeptRefusal},   {"SetPackage", SetterKind::KeptRefusal},
        {"SetCredit", SetterKind::KeptRefusal},      {"SetInvoice", SetterKind::KeptRefusal},
        {"SetReminder", SetterKind::KeptRefusal},    {"SetTiers", SetterKind::KeptRefusal},
        {"SetEsr", SetterKind::Slip},                {"SetEsrRed", SetterKind::Slip},
        {"SetEsrQR", SetterKind::Slip},              {"SetEsrRedQR", SetterKind::Slip},
        {"SetBiller", SetterKind::KeptRefusal},      {"SetProvider", SetterKind::KeptRefusal},
        {"SetInsurance", SetterKind::KeptRefusal},   {"SetPatient", SetterKind::KeptRefusal},
        {"SetInsured", SetterKind::KeptRefusal},     {"SetGuarantor", SetterKind::KeptRefusal},
        {"SetDebitor", SetterKind::Payer},           {"SetReferrer", SetterKind::KeptRefusal},
        {"SetEmployer", SetterKind::KeptRefusal},    {"SetTreatment", SetterKind::KeptRefusal},
        {"SetXtraHospital", SetterKind::KeptRefusal}, {"SetLaw", SetterKind::KeptRefusal},
        {"SetCard", SetterKind::KeptRefusal},        {"AddGrouperRecord", SetterKind::ListEntry},
        {"AddBfSRecord", SetterKind::ListEntry},     {"AddCaseDetail", SetterKind::ListEntry},
        {"AddDiagnosis", SetterKind::ListEntry},     {"AddInstruction", SetterKind::ListEntry},
        {"AddDocument", SetterKind::ListEntry},      {"AddServiceEx", SetterKind::ListEntry},
        {"AddService", SetterKind::ListEntry},
        // One line's extra data, once per line: a refused call adds none, and a second call for
        // the same line is refused, so a kept refusal could never be lifted.
        {"SetXtraDrug", SetterKind::ListEntry},      {"SetXtraDRG", SetterKind::ListEntry},
    };
    return kinds;
}

// True when the argument's name ("SetTiers(dAmountPrepaid)") is one of a request's setter whose
// refused call stays refused (an address object's setter, "SetPostal(bstrStreet)", is none).
inline bool IsKeptRefusalArgument(const std::string& argument) {
    const auto kind = SetterKinds().find(argument.substr(0, argument.find('(')));
    return kind != SetterKinds().end() && kind->second == SetterKind::KeptRefusal;
}

// The Set... and Add... members of the interface in the IDL's text.
inline std::set<std::string> InterfaceSetters(const std::string& idl, const std::string& interfaceName) {
    const size_t from = idl.find("interface " + interfaceName + " : IDispatch");
    EXPECT_NE(from, std::string::npos) << interfaceName;
    if (from == std::string::npos) return {};
    const std::string body = idl.substr(from, idl.find("};", from) - from);
    std::set<std::string> setters;
    const std::regex member(R"(HRESULT\s+((Set|Add)\w+)\s*\()");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), member); it != std::sregex_iterator(); ++it)
        setters.insert((*it)[1].str());
    return setters;
}

// A setter's call with one text of the caller's: `plain` is taken, `refused` is refused.
struct KeptRefusalRow {
    const char* setter;
    const char* named;  // what the refusal names
    const wchar_t* plain;
    const wchar_t* refused;
    std::function<HRESULT(IGeneralInvoiceRequest&, const wchar_t* text, VARIANT_BOOL* ok)> call;
    // The argument given the texts where `named` does not name it (a refusal named by the party).
    const char* argument = nullptr;
};

inline const std::vector<KeptRefusalRow>& KeptRefusalRows() {
    static const wchar_t* const kBell = L"A\u0007";
    static const std::vector<KeptRefusalRow> rows = {
        {"SetRequest", "SetRequest(bstrRoleTitle)", L"Facharzt", kBell,
         [](auto& r, auto* text, auto* ok) {
             const InvoiceCase c = Basic(Slip::EsrRed);
             return r.SetRequest(c.role, c.place, Arg(text), enNo, enNo, Arg(L"Bemerkung"), ok);
         }},
        {"SetProcessing", "SetProcessing(bstrTCToken)", L"", kBell,
         [](auto& r, auto* text, auto* ok) { return r.SetProcessing(enNo, enNo, Arg(text), ok); }},
        {"SetTransport", "SetTransport(bstrToEAN)", kGlnInsurance, L"7601003000115\u0007",
         [](auto& r, auto* text, auto* ok) {
             return r.SetTransport(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(nullptr), Arg(text), Arg(nullptr), ok);
         }},
        {"SetPackage", "SetPackage(bstrSoftwarePackage)", L"Praxisprogramm", kBell,
         [](auto& r, auto* text, auto* ok) { return r.SetPackage(Arg(text), 210, 1, Arg(L"Muster AG"), ok); }},
        {"SetCredit", "SetCredit(bstrRequestCreditID)", L"GS-1", kBell,
         [](auto& r, auto* text, auto* ok) { return r.SetCredit(Arg(text), kTreatmentBegin + 6, 1700000000, ok); }},
        {"SetInvoice", "SetInvoice(bstrRequestInvoiceID)", L"RN-2024-0001", kBell,
         [](auto& r, auto* text, auto* ok) { return r.SetInvoice(Arg(text), kTreatmentBegin + 5, 1700000000, ok); }},
        {"SetReminder", "SetReminder(bstrReminderText)", L"Mahnung", kBell,
         [](auto& r, auto* text, auto* ok) {
             return r.SetReminder(Arg(L"MA-1"), kTreatmentBegin + 40, 1700000100, 1, Arg(text), 5.0, ok);
         }},
        {"SetTiers", "SetTiers(bstrVatNumber)", L"", kBell,
         [](auto& r, auto* text, auto* ok) { return r.SetTiers(enTiersGarant, Arg(text), 0.0, ok); }},
        {"SetBiller", "SetBiller(bstrSpecialty)", L"Allgemeine Medizin", kBell,
         [](auto& r, auto* text, auto* ok) {
             return r.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(text), Person(r, L"Muster", L"Hans").get(),
                                ok);
         }},
        {"SetProvider", "SetProvider(bstrSpecialty)", L"Allgemeine Medizin", kBell,
         [](auto& r, auto* text, auto* ok) {
             return r.SetProvider(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(text),
                                  Person(r, L"Muster", L"Hans").get(), ok);
         }},
        {"SetInsurance", "SetInsurance(bstrEAN)", kGlnInsurance, L"7601003000115\u0007",
         [](auto& r, auto* text, auto* ok) { return r.SetInsurance(Arg(text), Company(r, L"Krankenkasse AG").get(), ok); }},
        {"SetPatient", "SetPatient(bstrSSN)", L"756.1234.5678.97", L"756.1234.5678.97\u0007",
         [](auto& r, auto* text, auto* ok) {
             return r.SetPatient(enFemale, 22496.0, Arg(text), Person(r, L"Beispiel", L"Anna").get(), ok);
         }},
        {"SetInsured", "SetInsured(bstrSSN)", L"756.1234.5678.97", L"756.1234.5678.97\u0007",
         [](auto& r, auto* text, auto* ok) {
             return r.SetInsured(enFemale, 22496.0, Arg(text), Person(r, L"Beispiel", L"Anna").get(), ok);
         }},
        // The address alone: a family name of blanks is a missing part.
        {"SetGuarantor", "(bstrFamilyname)", L"Beispiel", L"   ",
         [](auto& r, auto* text, auto* ok) { return r.SetGuarantor(Person(r, text, L"Anna").get(), ok); }},
        {"SetPatient", "(bstrFamilyname)", L"Beispiel", L"   ",
         [](auto& r, auto* text, auto* ok) {
             return r.SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"), Person(r, text, L"Anna").get(), ok);
         }},
        {"SetProvider", "Leistungserbringer: Die ZSR-Nummer 'A12345'", L"A123456", L"A12345",
         [](auto& r, auto* text, auto* ok) {
             return r.SetProvider(Arg(kGln), Arg(text), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                  Person(r, L"Muster", L"Hans").get(), ok);
         },
         "bstrZSR"},
        {"SetReferrer", "SetReferrer(bstrSpecialty)", L"Chirurgie", kBell,
         [](auto& r, auto* text, auto* ok) {
             return r.SetReferrer(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(text), Person(r, L"Zuweiser", L"Eva").get(),
                                  ok);
         }},
        {"SetEmployer", "SetEmployer(bstrRegNumber)", L"REG-1", kBell,
         [](auto& r, auto* text, auto* ok) {
             return r.SetEmployer(Arg(kGln), Arg(text), Company(r, L"Arbeitgeber AG").get(), ok);
         }},
        {"SetTreatment", "SetTreatment(bstrAPID)", L"APID-1", kBell,
         [](auto& r, auto* text, auto* ok) {
             return r.SetTreatment(Arg(text), Arg(nullptr), kTreatmentBegin, kTreatmentBegin + 2, enZH, enAmbulatory,
                                   enDisease, 0.0, ok);
         }},
        {"SetXtraHospital", "SetXtraHospital(bstrSectionMajor)", L"M100", kBell,
         [](auto& r, auto* text, auto* ok) {
             return r.SetXtraHospital(enAmbulatory, kTreatmentBegin, 2, enEmergency, enCantonal, enSemiPrivate,
                                      Arg(text), enNo, ok);
         }},
        {"SetLaw", "SetLaw(bstrCaseID)", L"123456", kBell,
         [](auto& r, auto* text, auto* ok) { return r.SetLaw(enKVG, kTreatmentBegin, Arg(text), Arg(L"80756001"), ok); }},
        {"SetCard", "SetCard(bstrCardID)", L"80756001230045678901", kBell,
         [](auto& r, auto* text, auto* ok) {
             return r.SetCard(Arg(text), kTreatmentBegin + 400, kTreatmentBegin, Arg(nullptr), Arg(nullptr), ok);
         }},
    };
    return rows;
}

// The written file's text (GetXML 4.50), or empty when GetXML refused; *folder receives the
// folder GetXML writes into.
inline std::string WrittenInvoice(IRechnova* manager, std::string* folder = nullptr) {
    const GetXmlAnswer a = GetXmlOf(manager, 0);
    if (a.hr != S_OK) return std::string();
    if (folder) *folder = std::filesystem::path(U(a.file)).parent_path().string();
    std::ifstream in(U(a.file), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a folder.
inline std::set<std::string> FolderNames(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.insert(entry.path().filename().string());
    return names;
}

// Print of the debitor's summary into `pdf`; the status.
inline HRESULT PrintSummary(IRechnova* manager, const std::string& pdf) {
    Bstr form(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)"), empty(L"");
    LONG timestamp = 0;
    VARIANT_BOOL printed = VARIANT_FALSE;
    ComPtr<IGeneralInvoiceResult> result;
    return manager->Print(form.get(), 0, enNo, enYes, enNo, empty.get(), &timestamp, result.put(), &printed);
}

// Finalize, which GetXML and Print run too, lifts no refusal; a file loaded after a refused call is
// a new invoice, which the refusal does not follow: it is written.
inline void ExpectRefusalOutlivesFinalizeNotLoad(IRechnova* manager, IGeneralInvoiceRequest& request, HRESULT refused,
                                                 const std::string& file, const std::string& xml) {
    double difference = 0.0;
    VARIANT_BOOL finalized = VARIANT_FALSE;
    request.Finalize(&difference, &finalized);
    EXPECT_EQ(GetXmlOf(manager, 0).hr, refused);
    std::ofstream(file, std::ios::binary) << xml;
    Bstr input(W(file)), schema;
    ComPtr<IGeneralInvoiceRequest> loadedRequest;
    ComPtr<IGeneralInvoiceResult> result;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    EXPECT_EQ(manager->LoadXML(input.get(), schema.put(), loadedRequest.put(), result.put(), &loaded), S_OK);
    EXPECT_EQ(loaded, VARIANT_TRUE);
    EXPECT_EQ(GetXmlOf(manager, 0).status, VARIANT_TRUE) << U(GetXmlOf(manager, 0).abort);
    std::filesystem::remove(file);
}

// Every text an address object hands out, in getter order (its phones one after the other).
inline std::vector<std::wstring> AddressTexts(IAddress& a) {
    std::vector<std::wstring> texts;
    VARIANT_BOOL ok = VARIANT_FALSE;
    AddressType type = enAddressUndefined;
    EXPECT_EQ(a.get_Type(&type), S_OK);
    texts.push_back(std::to_wstring(type));
    Bstr t[6];
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i) texts.push_back(t[i].str());
    };
    // S_FALSE (empty texts) for the other kind of address.
    texts.push_back(std::to_wstring(a.GetPerson(t[0].put(), t[1].put(), t[2].put(), t[3].put(), t[4].put(), &ok)));
    take(5);
    texts.push_back(std::to_wstring(a.GetCompany(t[0].put(), t[1].put(), t[2].put(), &ok)));
    take(3);
    EXPECT_EQ(a.GetPostal(t[0].put(), t[1].put(), t[2].put(), t[3].put(), t[4].put(), t[5].put(), &ok), S_OK);
    take(6);
    EXPECT_EQ(a.GetFax(t[0].put(), t[1].put(), t[2].put(), t[3].put(), &ok), S_OK);
    take(4);
    for (HRESULT more = a.GetFirstPhone(t[0].put(), t[1].put(), t[2].put(), t[3].put(), &ok); more == S_OK;
         more = a.GetNextPhone(t[0].put(), t[1].put(), t[2].put(), t[3].put(), &ok))
        take(4);
    EXPECT_EQ(a.GetOnline(t[0].put(), t[1].put(), &ok), S_OK);
    take(2);
    return texts;
}

// What every party getter of the result answers: each getter's status and texts, the address it
// hands out as AddressTexts gives it.
inline std::string PartyAnswers(IGeneralInvoiceResult& result) {
    std::wstring answers;
    VARIANT_BOOL ok = VARIANT_FALSE;
    auto take = [&](const wchar_t* getter, HRESULT hr, std::initializer_list<std::wstring> texts, IAddress* address) {
        answers += std::wstring(getter) + L" " + std::to_wstring(hr);
        for (const std::wstring& text : texts) answers += L"|" + text;
        if (address)
            for (const std::wstring& text : AddressTexts(*address)) answers += L"|" + text;
        answers += L"\n";
    };
    using Provider = HRESULT (IGeneralInvoiceResult::*)(BSTR*, BSTR*, BSTR*, BSTR*, IAddress**, VARIANT_BOOL*);
    const std::pair<const wchar_t*, Provider> providers[] = {{L"GetBiller", &IGeneralInvoiceResult::GetBiller},
                                                             {L"GetProvider", &IGeneralInvoiceResult::GetProvider},
                                                             {L"GetReferrer", &IGeneralInvoiceResult::GetReferrer}};
    for (const auto& [getter, member] : providers) {
        Bstr ean, zsr, nif, specialty;
        ComPtr<IAddress> a;
        const HRESULT hr = (result.*member)(ean.put(), zsr.put(), nif.put(), specialty.put(), a.put(), &ok);
        take(getter, hr, {ean.str(), zsr.str(), nif.str(), specialty.str()}, a.get());
    }
    using Party = HRESULT (IGeneralInvoiceResult::*)(BSTR*, IAddress**, VARIANT_BOOL*);
    const std::pair<const wchar_t*, Party> parties[] = {{L"GetInsurance", &IGeneralInvoiceResult::GetInsurance},
                                                        {L"GetDebitor", &IGeneralInvoiceResult::GetDebitor}};
    for (const auto& [getter, member] : parties) {
        Bstr ean;
        ComPtr<IAddress> a;
        const HRESULT hr = (result.*member)(ean.put(), a.put(), &ok);
        take(getter, hr, {ean.str()}, a.get());
    }
    using PersonGetter = HRESULT (IGeneralInvoiceResult::*)(SexType*, DATE*, BSTR*, IAddress**, VARIANT_BOOL*);
    const std::pair<const wchar_t*, PersonGetter> persons[] = {{L"GetPatient", &IGeneralInvoiceResult::GetPatient},
                                                               {L"GetInsured", &IGeneralInvoiceResult::GetInsured}};
    for (const auto& [getter, member] : persons) {
        SexType sex = enMale;
        DATE birth = 0;
        Bstr ssn;
        ComPtr<IAddress> a;
        const HRESULT hr = (result.*member)(&sex, &birth, ssn.put(), a.put(), &ok);
        take(getter, hr, {std::to_wstring(sex), std::to_wstring(birth), ssn.str()}, a.get());
    }
    {
        ComPtr<IAddress> a;
        const HRESULT hr = result.GetGuarantor(a.put(), &ok);
        take(L"GetGuarantor", hr, {}, a.get());
    }
    {
        Bstr ean, regNumber;
        ComPtr<IAddress> a;
        const HRESULT hr = result.GetEmployer(ean.put(), regNumber.put(), a.put(), &ok);
        take(L"GetEmployer", hr, {ean.str(), regNumber.str()}, a.get());
    }
    return U(answers);
}

// A refused call kept as refused: `refuse` makes it (its text holds `named`), `mend` is the call
// that lifts it. GetXML and Print answer the refusal again and again, writing and printing
// nothing, with the call's text (the payer's: 1018, the call's text in its own), and so does
// GetAbortInfo; another setter's success (with the values the invoice has) does not lift it. The
// party getters, the written invoice and the files of `outFolder` and of the working folder are
// as before the refused call; `mend` writes the invoice as before and prints it, and a refusal
// made again outlives Finalize but not a load.
struct KeptRefusalCase {
    const char* setter;
    const char* named;
    bool payer;  // SetDebitor: its own refused state (1018)
    std::function<HRESULT(VARIANT_BOOL* ok)> refuse, mend;
};

inline void ExpectRefusedAndKept(IRechnova* manager, IGeneralInvoiceRequest& request, const KeptRefusalCase& c,
                                 const std::string& outFolder) {
    // The result of a file written before: its getters read the request as it stands.
    ComPtr<IGeneralInvoiceResult> result;
    {
        Bstr file, schema;
        LONG validation = 0, timestamp = 0;
        VARIANT_BOOL written = VARIANT_FALSE;
        ASSERT_EQ(manager->GetXML(0, file.put(), &validation, &timestamp, schema.put(), result.put(), &written), S_OK);
        ASSERT_TRUE(result);
    }
    std::string workFolder;
    const std::string before = WrittenInvoice(manager, &workFolder);
    ASSERT_FALSE(before.empty()) << U(GetXmlOf(manager, 0).abort);
    const std::set<std::string> outBefore = FolderNames(outFolder), workBefore = FolderNames(workFolder);
    const std::string partiesBefore = PartyAnswers(*result);

    VARIANT_BOOL ok = VARIANT_TRUE;
    const HRESULT refused = c.refuse(&ok);
    EXPECT_NE(refused, S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    const std::string text = RequestAbortText(request);
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
    EXPECT_EQ(PartyAnswers(*result), partiesBefore) << "a party getter answers what the refused call read";
    const HRESULT kept = c.payer ? 1018 : refused;
    for (int again = 0; again < 2; ++again) {
        const GetXmlAnswer written = GetXmlOf(manager, 0);
        EXPECT_EQ(written.hr, kept);
        EXPECT_NE(U(written.abort).find(text), std::string::npos) << U(written.abort);
        if (!c.payer) {
            EXPECT_EQ(U(written.abort), text);
        }
        EXPECT_EQ(PrintSummary(manager, outFolder + "/kept.pdf"), kept);
        Bstr abort;
        VARIANT_BOOL ignored = VARIANT_FALSE;
        EXPECT_EQ(manager->GetAbortInfo(abort.put(), &ignored), S_OK);
        EXPECT_EQ(abort.str(), written.abort);
    }
    VARIANT_BOOL other = VARIANT_FALSE;
    EXPECT_EQ(c.setter == std::string("SetProcessing")
                  ? request.SetPackage(Arg(L"Praxisprogramm"), 210, 1, Arg(L"Muster AG"), &other)
                  : request.SetProcessing(enNo, enNo, Arg(nullptr), &other),
              S_OK);
    EXPECT_EQ(GetXmlOf(manager, 0).hr, kept);
    EXPECT_EQ(PartyAnswers(*result), partiesBefore);
    EXPECT_EQ(FolderNames(outFolder), outBefore);
    EXPECT_EQ(FolderNames(workFolder), workBefore);

    ASSERT_EQ(c.mend(&ok), S_OK) << RequestAbortText(request);
    EXPECT_EQ(WrittenInvoice(manager), before);
    EXPECT_EQ(PartyAnswers(*result), partiesBefore);
    const std::string mended = outFolder + "/mended-" + c.setter + ".pdf";
    EXPECT_EQ(PrintSummary(manager, mended), S_OK);
    EXPECT_TRUE(std::filesystem::exists(mended));
    std::filesystem::remove(mended);

    const HRESULT again = c.refuse(&ok);
    EXPECT_EQ(again, refused);
    ExpectRefusalOutlivesFinalizeNotLoad(manager, request, kept, outFolder + "/kept-before.xml", before);
}

// The row on the basic invoice with a red slip, its setter called with the plain text first, then
// with the refused text.
inline void ExpectKeptRefusal(IRechnova* manager, IGeneralInvoiceRequest& request, const KeptRefusalRow& row,
                              const std::string& outFolder) {
    ASSERT_EQ(BuildInvoice(request, Basic(Slip::EsrRed)), "");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(row.call(request, row.plain, &ok), S_OK) << RequestAbortText(request);
    ExpectRefusedAndKept(manager, request,
                         {row.setter, row.named, false, [&](VARIANT_BOOL* ok) { return row.call(request, row.refused, ok); },
                          [&](VARIANT_BOOL* ok) { return row.call(request, row.plain, ok); }},
                         outFolder);
}

// A SetDebitor refused for its GLN or its address, after the payer was given or copied: `before`
// sets the payer up, `mend` is the SetDebitor call that succeeds again.
struct PayerRefusalRow {
    const char* name;
    const wchar_t* refusedGln;
    const char* named;  // what the refusal names
    std::function<void(IGeneralInvoiceRequest&)> before;
    std::function<HRESULT(IGeneralInvoiceRequest&, VARIANT_BOOL* ok)> mend;
    // The family name of the person the refused call gives.
    const wchar_t* refusedFamily = L"Anders";
};

inline const std::vector<PayerRefusalRow>& PayerRefusalRows() {
    static const auto payer = [](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
        return r.SetDebitor(Arg(kGln), Person(r, L"Zahler", L"Zora", true, L"Zahlweg 3", L"Bern").get(), ok);
    };
    static const auto payerGiven = [](IGeneralInvoiceRequest& r) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(payer(r, &ok), S_OK) << RequestAbortText(r);
    };
    static const std::vector<PayerRefusalRow> rows = {
        {"a payer given, then a GLN with a bell", L"7601000000016\u0007", "SetDebitor(bstrEAN)",
         [](IGeneralInvoiceRequest& r) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             ASSERT_EQ(payer(r, &ok), S_OK) << RequestAbortText(r);
         },
         payer},
        {"a payer given, then a GLN with a Greek letter", L"760100000001\u0393", "U+0393",
         [](IGeneralInvoiceRequest& r) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             ASSERT_EQ(payer(r, &ok), S_OK) << RequestAbortText(r);
         },
         payer},
        // Refused for its address, which lacks the family name.
        {"a payer given, then a family name of blanks", kGln, "Debitor (bstrFamilyname)",
         [](IGeneralInvoiceRequest& r) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             ASSERT_EQ(payer(r, &ok), S_OK) << RequestAbortText(r);
         },
         payer, L"   "},
        // Nothing that shows: a zero-width space, a soft hyphen, a mix with a tab and a no-break space.
        {"a payer given, then a family name of a zero-width space", kGln, "Debitor (bstrFamilyname)",
         payerGiven, payer, L"\u200B"},
        {"a payer given, then a family name of a soft hyphen", kGln, "Debitor (bstrFamilyname)",
         payerGiven, payer, L"\u00AD"},
        {"a payer given, then a family name of blanks and invisible characters", kGln, "Debitor (bstrFamilyname)",
         payerGiven, payer, L" \u00A0\t\u200B\u00AD "},
        // The guarantor copied as the payer by the file written before; giving no payer lets the
        // copy be made again.
        {"a payer copied, then a GLN with a bell", L"7601000000016\u0007", "SetDebitor(bstrEAN)",
         [](IGeneralInvoiceRequest&) {},
         [](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) { return r.SetDebitor(Arg(kGln), nullptr, ok); }},
    };
    return rows;
}

// The row on the basic invoice with a red slip: the refused SetDebitor leaves the payer refused
// (ExpectRefusedAndKept) until a SetDebitor succeeds.
inline void ExpectRefusedPayer(IRechnova* manager, IGeneralInvoiceRequest& request, const PayerRefusalRow& row,
                               const std::string& outFolder) {
    ASSERT_EQ(BuildInvoice(request, Basic(Slip::EsrRed)), "");
    row.before(request);
    ExpectRefusedAndKept(manager, request,
                         {"SetDebitor", row.named, true,
                          [&](VARIANT_BOOL* ok) {
                              return request.SetDebitor(
                                  Arg(row.refusedGln),
                                  Person(request, row.refusedFamily, L"Otto", true, L"Andersweg 1", L"Bern").get(), ok);
                          },
                          [&](VARIANT_BOOL* ok) { return row.mend(request, ok); }},
                         outFolder);
}

}  // namespace rechnova::test
