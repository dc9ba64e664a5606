// A new invoice of a practice: tiers garant (or, given a second PDF, tiers payant), three
// services of tariff 590, paid by QR-bill; finalized, written as 4.50 XML, printed, and read
// back by a second manager that lists its services and compares the totals.
//
//   new_invoice /absolute/out.pdf [/absolute/patient.pdf]
//
// Environment: PFX_FILE, PFX_PASSWORD and DER_FILE sign and encrypt the file; V440 writes
// 4.40 with the orange slip; CREDIT_ADVICE credits the services (a credit advice); IBAN pays
// the QR-bill into an ordinary IBAN, with the creditor reference CREDITOR_REFERENCE (RF...) or none.
#include "example.h"

#include <clocale>
#include <cmath>

using example::Check;
using example::Held;
using example::T;

static VARIANT_BOOL ok = VARIANT_FALSE;

// An address made by the request and filled; the setter that takes it keeps its own copy, so
// the caller releases it (Held does) once the setters have taken it.
static Held<IAddress> Address(IGeneralInvoiceRequest* request, const wchar_t* family, const wchar_t* given,
                              const wchar_t* street, const wchar_t* city) {
    Held<IAddress> a;
    example::Got("CreateAddress", request->get_CreateAddress(a.put()), a, request);
    if (given) Check("SetPerson", a->SetPerson(T(family), T(given), T(L"Frau"), nullptr, nullptr, &ok), ok, a.get());
    else Check("SetCompany", a->SetCompany(T(family), nullptr, nullptr, &ok), ok, a.get());  // a company
    Check("SetPostal", a->SetPostal(T(street), nullptr, T(L"8001"), T(city), nullptr, T(L"CH"), &ok), ok, a.get());
    return a;
}

// Every service of a result: GetFirstService/GetNextService give those of every tariff but
// 001, GetFirstServiceEx/GetNextServiceEx the tariff-001 ones. plID counts from 0 within each
// tariff (it is not the file's record_id). Each call hands out its texts: freed after each.
static void ListServices(IGeneralInvoiceResult* result) {
    BSTR tariff = nullptr, code = nullptr, reference = nullptr, provider = nullptr, responsible = nullptr,
         text = nullptr, remark = nullptr, section = nullptr;
    auto shown = [&] {
        for (BSTR* s : {&tariff, &code, &reference, &provider, &responsible, &text, &remark, &section}) {
            SysFreeString(*s);
            *s = nullptr;
        }
    };
    double quantity, unit, factor, external, amount, vat;
    LONG session, attributes, id;
    DATE begin, end;
    YesNoType obligatory, ignore;
    for (HRESULT hr = result->GetFirstService(&tariff, &code, &reference, &quantity, &session, &begin, &end, &provider,
                                              &responsible, &text, &unit, &factor, &external, &amount, &vat,
                                              &obligatory, &remark, &section, &ignore, &attributes, &id, &ok);
         hr == S_OK && ok == VARIANT_TRUE;
         hr = result->GetNextService(&tariff, &code, &reference, &quantity, &session, &begin, &end, &provider,
                                     &responsible, &text, &unit, &factor, &external, &amount, &vat, &obligatory,
                                     &remark, &section, &ignore, &attributes, &id, &ok)) {
        std::fprintf(stderr, "service %ls %ls x %g: %.2f (plID %d) %ls\n", tariff, code, quantity, amount, int(id), text);
        shown();
    }
    shown();  // the texts of a call that answered the list's end
    SideType side;
    double unitMT, factorMT, scalingMT, amountMT, unitTT, factorTT, scalingTT, amountTT, externalMT, externalTT;
    LONG groupSize;
    TreatmentType treatment;
    BillingRoleType billingRole;
    MedicalRoleType medicalRole;
    for (HRESULT hr = result->GetFirstServiceEx(
             &tariff, &code, &reference, &quantity, &session, &begin, &end, &side, &text, &unitMT, &factorMT,
             &scalingMT, &amountMT, &unitTT, &factorTT, &scalingTT, &amountTT, &amount, &vat, &obligatory, &remark,
             &groupSize, &section, &ignore, &attributes, &treatment, &externalMT, &externalTT, &provider, &responsible,
             &billingRole, &medicalRole, &id, &ok);
         hr == S_OK && ok == VARIANT_TRUE;
         hr = result->GetNextServiceEx(
             &tariff, &code, &reference, &quantity, &session, &begin, &end, &side, &text, &unitMT, &factorMT,
             &scalingMT, &amountMT, &unitTT, &factorTT, &scalingTT, &amountTT, &amount, &vat, &obligatory, &remark,
             &groupSize, &section, &ignore, &attributes, &treatment, &externalMT, &externalTT, &provider, &responsible,
             &billingRole, &medicalRole, &id, &ok)) {
        std::fprintf(stderr, "service %ls %ls x %g: %.2f (plID %d) %ls\n", tariff, code, quantity, amount, int(id), text);
        shown();
    }
    shown();
}

int main(int argc, char** argv) {
    if (argc < 2) return std::fprintf(stderr, "usage: new_invoice /absolute/out.pdf [/absolute/patient.pdf]\n"), 2;
    std::setlocale(LC_ALL, "C.UTF-8");  // %ls prints the engine's texts (with ü, é, …) only in a UTF-8 locale
    const bool tiersPayant = argc > 2;  // a second PDF: the insurer pays, the patient gets a copy
    CoInitialize(nullptr);
    Held<IRechnova> manager = example::NewManager();
    Held<IGeneralInvoiceRequest> request;
    example::Got("GeneralInvoiceRequest", manager->get_GeneralInvoiceRequest(request.put()), request, manager.get());
    const DATE day = 45300;  // 2024-01-09
    const wchar_t* gln = L"7601000000019";
    const wchar_t* insurer = L"7601003000115";
    // Signed with PFX_FILE (PKCS#12, password PFX_PASSWORD) and encrypted for DER_FILE when they are set.
    const std::string pfx = example::Env("PFX_FILE"), password = example::Env("PFX_PASSWORD"),
                      der = example::Env("DER_FILE");
    const bool v440 = !example::Env("V440").empty();  // written as 4.40, with the orange slip (4.40 has no QR-bill)
    const bool advice = !example::Env("CREDIT_ADVICE").empty();  // the services credited: a credit advice
    // An ordinary IBAN (no QR-IBAN) with a creditor reference or none, in place of the QR-IBAN.
    const std::string iban = example::Env("IBAN"), creditorReference = example::Env("CREDITOR_REFERENCE");
    IGeneralInvoiceRequest* r = request.get();
    Check("Initialize", r->Initialize(enGerman, &ok), ok, r);
    Check("SetRequest", r->SetRequest(enRolePhysician, enPlacePractice, T(L"Arzt"), enNo, enNo, nullptr, &ok), ok, r);
    Check("SetPackage", r->SetPackage(T(L"Praxisprogramm"), 100, 1, T(L"Praxis AG"), &ok), ok, r);
    Check("SetTransport", r->SetTransport(T(gln), pfx.empty() ? nullptr : T(pfx), T(password), nullptr, T(insurer),
                                          der.empty() ? nullptr : T(der), &ok), ok, r);
    Check("SetInvoice", r->SetInvoice(T(L"RN-2024-17"), day + 5, 0, &ok), ok, r);
    Check("SetTiers", r->SetTiers(tiersPayant ? enTiersPayant : enTiersGarant, nullptr, 0.0, &ok), ok, r);
    {
        Held<IAddress> doctor = Address(r, L"Muster", L"Eva", L"Bahnhofstrasse 1", L"Zürich");
        Check("SetBiller", r->SetBiller(T(gln), T(L"A123456"), nullptr, T(L"Allgemeine Medizin"), doctor, &ok), ok, r);
        Check("SetProvider", r->SetProvider(T(gln), T(L"A123456"), nullptr, T(L"Allgemeine Medizin"), doctor, &ok),
              ok, r);
    }  // the setters took the address: released here
    Check("SetPatient", r->SetPatient(enFemale, 22496, T(L"756.1234.5678.97"),
                                      Address(r, L"Beispiel", L"Anna", L"Seeweg 4", L"Zürich"), &ok), ok, r);
    if (tiersPayant)  // tiers payant needs the insurer, who is then the debitor
        Check("SetInsurance", r->SetInsurance(T(insurer), Address(r, L"Krankenkasse Beispiel AG", nullptr,
                                                                    L"Versicherungsweg 1", L"Zürich"), &ok), ok, r);
    if (v440)  // the participant number as 9 digits, its printed form in bstrBankAccount
        Check("SetEsr", r->SetEsr(en9to16or27, T(L"010001628"), T(L"210000000003139471430009017"), T(L"01-162-8"),
                                  nullptr, nullptr, 30, &ok), ok, r);
    else if (!iban.empty())  // the reference, when there is one, is the customer note's front, up to "#"
        Check("SetEsrRedQR", r->SetEsrRedQR(T(iban), nullptr,
                                            T((creditorReference.empty() ? "" : creditorReference + "#") +
                                              "Rechnung RN-2024-17"),
                                            nullptr, nullptr, 30, &ok), ok, r);
    else
        Check("SetEsrQR", r->SetEsrQR(enEsrQR, T(L"CH4431999123000889012"), T(L"210000000003139471430009017"),
                                      T(L"Rechnung RN-2024-17"), nullptr, nullptr, 30, &ok), ok, r);
    Check("SetLaw", r->SetLaw(enKVG, day, nullptr, T(L"80756001"), &ok), ok, r);
    Check("SetTreatment", r->SetTreatment(nullptr, nullptr, day, day + 2, enZH, enAmbulatory, enDisease, 0, &ok), ok, r);
    Check("AddDiagnosis", r->AddDiagnosis(enDiagnosisFreeText, nullptr, T(L"Rückenschmerzen"), &ok), ok, r);
    const struct { const wchar_t* code; double quantity; DATE date; } services[] = {
        {L"1213", 3, day}, {L"1255", 2, day}, {L"1213", 2, day + 2}};
    for (const auto& s : services) {  // text and tax points come from the tariff table
        LONG id = 0;
        if (advice)  // a credit: the quantity below 0, its text and tax points given, the table's check waived
            Check("AddService", r->AddService(T(L"590"), T(s.code), nullptr, -s.quantity, 1, s.date, 0, T(gln), T(gln),
                                              T(L"Gutschrift"), 5, 1, 1, 0, 0, enObligationYes, nullptr, nullptr, enYes,
                                              0, &id, &ok), ok, r);
        else
            Check("AddService", r->AddService(T(L"590"), T(s.code), nullptr, s.quantity, 1, s.date, 0, T(gln), T(gln),
                                              nullptr, 0, 0, 1, 0, 0, enObligationYes, nullptr, nullptr, enNo, 0, &id,
                                              &ok), ok, r);
    }
    double rounding = 0;
    Check("Finalize", r->Finalize(&rounding, &ok), ok, r);
    BSTR xml = nullptr, schema = nullptr;
    LONG invalid = 0, timestamp = 0;
    Held<IGeneralInvoiceResult> written, printed, loaded;
    const LONG version = v440 ? enGenerateDowngradeToV440 : 0;
    Check("GetXML", manager->GetXML(version, &xml, &invalid, &timestamp, &schema, written.put(), &ok), ok,
          manager.get());
    auto print = [&](const std::string& form, const char* pdf) {  // one copy into a PDF
        Check("Print", manager->Print(T(form + "(PDF_NOPRINT=" + pdf + ";)"), version, enNo, enNo, enYes, T(L""),
                                      &timestamp, printed.put(), &ok), ok, manager.get());
    };
    if (tiersPayant) {
        print("detail4hc", argv[1]);       // the insurer's invoice
        print("detail4patient", argv[2]);  // the patient's copy
    } else {
        print("summary4debitor", argv[1]);  // the patient's invoice with the QR-bill
    }
    std::printf("%ls\n", xml);  // in the manager's working folder: copy it before the folder is swept
    if (!der.empty()) return 0;  // an encrypted file is read by its recipient
    Held<IRechnova> reader = example::NewManager();  // a second manager reads the file back
    Held<IGeneralInvoiceRequest> readRequest;
    SysFreeString(schema);  // LoadXML hands out a text of its own
    schema = nullptr;
    Check("LoadXML", reader->LoadXML(xml, &schema, readRequest.put(), loaded.put(), &ok), ok, reader.get());
    ListServices(loaded);
    double total[2], due[2], other;
    Check("GetBalance", written->GetBalance(&total[0], &other, &other, &other, &due[0], &other, &ok), ok, written.get());
    Check("GetBalance", loaded->GetBalance(&total[1], &other, &other, &other, &due[1], &other, &ok), ok, loaded.get());
    auto cents = [](double amount) { return std::llround(amount * 100); };  // amounts carry 1e-7 more
    std::fprintf(stderr, "total %.2f, due %.2f; read back %.2f, %.2f\n", total[0], due[0], total[1], due[1]);
    SysFreeString(xml);
    SysFreeString(schema);
    return cents(total[0]) == cents(total[1]) && cents(due[0]) == cents(due[1]) ? 0 : 1;
}
