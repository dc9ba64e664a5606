// A hospital stay: an inpatient invoice of a hospital, tiers payant under KVG, with the stay's
// data (admission, class, section), the grouper's and the statistics office's (BfS) records,
// a case flat rate of tariff 010 split between insurer and canton, and a drug with its
// indication; written as 4.50 XML and printed as the insurer's detail, the form of a stay.
//
//   hospital_stay /absolute/out.pdf
#include "example.h"

#include <clocale>

using example::Check;
using example::Held;
using example::T;

static VARIANT_BOOL ok = VARIANT_FALSE;

static Held<IAddress> Company(IGeneralInvoiceRequest* request, const wchar_t* name, const wchar_t* street) {
    Held<IAddress> a;
    example::Got("CreateAddress", request->get_CreateAddress(a.put()), a, request);
    Check("SetCompany", a->SetCompany(T(name), nullptr, nullptr, &ok), ok, a.get());
    Check("SetPostal", a->SetPostal(T(street), nullptr, T(L"8001"), T(L"Zürich"), nullptr, T(L"CH"), &ok), ok, a.get());
    return a;
}

int main(int argc, char** argv) {
    if (argc < 2) return std::fprintf(stderr, "usage: hospital_stay /absolute/out.pdf\n"), 2;
    std::setlocale(LC_ALL, "C.UTF-8");
    CoInitialize(nullptr);
    Held<IRechnova> manager = example::NewManager();
    Held<IGeneralInvoiceRequest> request;
    example::Got("GeneralInvoiceRequest", manager->get_GeneralInvoiceRequest(request.put()), request, manager.get());
    IGeneralInvoiceRequest* r = request.get();
    const DATE admission = 45300, discharge = 45305;  // 2024-01-09 to 2024-01-14
    const wchar_t* hospital = L"7601000000026";
    const wchar_t* insurer = L"7601003000115";
    Check("Initialize", r->Initialize(enGerman, &ok), ok, r);
    Check("SetRequest", r->SetRequest(enRoleHospital, enPlaceHospital, T(L"Spital"), enNo, enNo, nullptr, &ok), ok, r);
    Check("SetPackage", r->SetPackage(T(L"Spitalprogramm"), 100, 1, T(L"Spital AG"), &ok), ok, r);
    Check("SetTransport", r->SetTransport(T(hospital), nullptr, nullptr, nullptr, T(insurer), nullptr, &ok), ok, r);
    Check("SetInvoice", r->SetInvoice(T(L"SP-2024-4711"), discharge + 3, 0, &ok), ok, r);
    Check("SetTiers", r->SetTiers(enTiersPayant, nullptr, 0.0, &ok), ok, r);  // the insurer pays a stay
    {
        Held<IAddress> clinic = Company(r, L"Spital Beispiel AG", L"Spitalstrasse 10");
        Check("SetBiller", r->SetBiller(T(hospital), T(L"H123456"), nullptr, T(L"Innere Medizin"), clinic, &ok), ok, r);
        Check("SetProvider", r->SetProvider(T(hospital), T(L"H123456"), nullptr, T(L"Innere Medizin"), clinic, &ok), ok, r);
    }  // the setters took the address: released here
    {
        Held<IAddress> patient;
        example::Got("CreateAddress", r->get_CreateAddress(patient.put()), patient, r);
        Check("SetPerson", patient->SetPerson(T(L"Beispiel"), T(L"Anna"), T(L"Frau"), nullptr, nullptr, &ok), ok,
              patient.get());
        Check("SetPostal", patient->SetPostal(T(L"Seeweg 4"), nullptr, T(L"8001"), T(L"Zürich"), nullptr, T(L"CH"), &ok),
              ok, patient.get());
        Check("SetPatient", r->SetPatient(enFemale, 22496, T(L"756.1234.5678.97"), patient, &ok), ok, r);
    }
    Check("SetInsurance", r->SetInsurance(T(insurer), Company(r, L"Krankenkasse Beispiel AG", L"Versicherungsweg 1"),
                                          &ok), ok, r);
    Check("SetEsrQR", r->SetEsrQR(enEsrQR, T(L"CH4431999123000889012"), T(L"210000000003139471430009017"),
                                  T(L"Rechnung SP-2024-4711"), nullptr, nullptr, 30, &ok), ok, r);
    Check("SetLaw", r->SetLaw(enKVG, admission, T(L"F-2024-0815"), T(L"80756001"), &ok), ok, r);
    // An inpatient treatment: SetTreatment and SetXtraHospital both say enStationary.
    Check("SetTreatment", r->SetTreatment(nullptr, nullptr, admission, discharge, enZH, enStationary, enDisease, 0, &ok),
          ok, r);
    // The stay: admitted on the first day for 5 days, an emergency, cantonal, the general ward, section M100.
    Check("SetXtraHospital", r->SetXtraHospital(enStationary, admission, 5, enEmergency, enCantonal, enGeneral,
                                                T(L"M100"), enNo, &ok), ok, r);
    // The grouper's records (admission, discharge, provider) and the statistics office's (BfS):
    // each a code and its text.
    Check("AddGrouperRecord", r->AddGrouperRecord(enGrouperAdmissionType, 1, T(L"Notfall"), &ok), ok, r);
    Check("AddGrouperRecord", r->AddGrouperRecord(enGrouperDischargeType, 1, T(L"Entlassung nach Hause"), &ok), ok, r);
    Check("AddGrouperRecord", r->AddGrouperRecord(enGrouperProviderType, 1, T(L"Akutspital"), &ok), ok, r);
    Check("AddBfSRecord", r->AddBfSRecord(enBfSResidenceBeforeAdmission, 1, T(L"Zuhause"), &ok), ok, r);
    Check("AddBfSRecord", r->AddBfSRecord(enBfSAdmissionType, 1, T(L"Notfall"), &ok), ok, r);
    Check("AddBfSRecord", r->AddBfSRecord(enBfSDecisionForDischarge, 1, T(L"Auf Initiative des Behandelnden"), &ok),
          ok, r);
    Check("AddBfSRecord", r->AddBfSRecord(enBfSResidenceAfterDischarge, 1, T(L"Zuhause"), &ok), ok, r);
    Check("AddDiagnosis", r->AddDiagnosis(enDiagnosisICD, T(L"J18.9"), T(L"Pneumonie, nicht näher bezeichnet"), &ok),
          ok, r);
    // The case flat rate (tariff 010: its cost weight from the table, the base rate as factor).
    // The insurer pays 45 % of it, the canton the rest: the external factor is the product of
    // the two split factors that SetXtraDRG records (the insurer's share, and 1 for no further cut).
    LONG drg = 0;
    Check("AddService", r->AddService(T(L"010"), T(L"P67A"), nullptr, 1, 1, discharge, 0, T(hospital), T(hospital),
                                      nullptr, 0, 9650, 0.45, 0, 0, enObligationYes, nullptr, T(L"M100"), enNo, 0,
                                      &drg, &ok), ok, r);
    Check("SetXtraDRG", r->SetXtraDRG(drg, 0.45, 1.0, &ok), ok, r);
    // A drug of tariff 402 (its price from the table), with its text; first delivery, indicated.
    LONG drug = 0;
    Check("AddService", r->AddService(T(L"402"), T(L"7680536680544"), nullptr, 1, 1, admission, 0, T(hospital),
                                      T(hospital), T(L"Acyclovir Mepha, Tabl 800 mg, 35 Stk"), 0, 0, 1, 0, 0,
                                      enObligationYes, nullptr, T(L"M100"), enNo, 0, &drug, &ok), ok, r);
    Check("SetXtraDrug", r->SetXtraDrug(drug, enYes, nullptr, enDeliveryFirst, 0, enNo, &ok), ok, r);
    double rounding = 0;
    Check("Finalize", r->Finalize(&rounding, &ok), ok, r);
    BSTR xml = nullptr, schema = nullptr;
    LONG invalid = 0, timestamp = 0;
    Held<IGeneralInvoiceResult> written, printed;
    Check("GetXML", manager->GetXML(0, &xml, &invalid, &timestamp, &schema, written.put(), &ok), ok, manager.get());
    // A stay prints on the hospital's detail form (admission, class, section, grouper and BfS records).
    Check("Print", manager->Print(T("detail4hc(PDF_NOPRINT=" + std::string(argv[1]) + ";)"), 0, enNo, enNo, enYes,
                                  T(L""), &timestamp, printed.put(), &ok), ok, manager.get());
    std::printf("%ls\n", xml);
    SysFreeString(xml);
    SysFreeString(schema);
    return 0;
}
