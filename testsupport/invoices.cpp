// The table of complete invoices and their builder.
#include <rechnova/test/invoices.h>

#include <rechnova/sysutil.h>

namespace rechnova::test {

// Describes complete invoices as rows of data and replays one of them on a request object through
// its set and add calls. BuildInvoice takes the role, tiers, slip, law and flags from the row,
// gets its addresses from Person and Company, and hands the outcome of its calls to a Steps
// object, which keeps the first failure. The text it returns is empty on success. After a failure
// the calls up to the next check still run, but the error kept stays the first one. Finalize is
// left to the caller.
InvoiceCase Basic(Slip slip, LanguageType language) {
    return InvoiceCase{"basic", enRolePhysician, enPlacePractice, enTiersGarant, slip, enKVG, false, false, language, {}};
}

// A count above 0 makes BuildInvoice generate that many lines and end the treatment 30 days after
// its beginning; 0 gives the three fixed lines of the basic invoice.
InvoiceCase LargeInvoice(int serviceLines) {
    InvoiceCase c = Basic();
    c.name = "large";
    c.serviceLines = serviceLines;
    return c;
}

const std::vector<InvoiceCase>& CompleteInvoices() {
    // Built on the first call and kept, so the reference stays valid while the program runs.
    // Members left out at the end of a row take their defaults. In the last row 200.0 is the
    // prepaid amount: the three fixed lines come to 51.00 + 80.00 + 5.075, and the expected -63.90
    // goes with a total of 136.10.
    static const std::vector<InvoiceCase> cases = {
        {"physician, tiers garant, ESR slip, KVG", enRolePhysician, enPlacePractice, enTiersGarant, Slip::Esr, enKVG,
         false, false, enGerman,
         {"<invoice:tiers_garant", "<invoice:esr9 ", "<invoice:kvg", "type=\"invoice\"", "storno=\"0\""}},
        {"hospital, tiers payant, QR-bill, UVG", enRoleHospital, enPlaceHospital, enTiersPayant, Slip::EsrQR, enUVG,
         false, false, enFrench,
         {"<invoice:tiers_payant", "<invoice:esrQR ", "<invoice:uvg", "place=\"hospital\"", "language=\"fr\""}},
        {"storno, MVG", enRolePhysician, enPlacePractice, enTiersGarant, Slip::Esr, enMVG, true, false, enGerman,
         {"storno=\"1\"", "<invoice:mvg"}},
        {"reminder, IVG", enRolePhysician, enPlacePractice, enTiersGarant, Slip::Esr, enIVG, false, true, enItalian,
         {"type=\"reminder\"", "<invoice:reminder ", "reminder_level=\"2\"", "<invoice:ivg"}},
        {"VVG with red slip", enRolePhysician, enPlacePractice, enTiersGarant, Slip::EsrRed, enVVG, false, false,
         enGerman, {"<invoice:esrRed ", "<invoice:vvg"}},
        {"ORG, tiers payant, QR-bill", enRolePhysician, enPlacePractice, enTiersPayant, Slip::EsrQR, enORG, false,
         false, enGerman, {"<invoice:org", "<invoice:esrQR "}},
        {"longest names, streets, towns and remarks", enRolePhysician, enPlacePractice, enTiersGarant, Slip::EsrQR,
         enKVG, false, false, enGerman,
         {"Beispiel-Oberholzer-Mustermann-Hugi", "Obere Rebbergstrasse 123a Hinterhof",
          "Langnau am Albis bei Rüschlikon Ost"},
         0, L"", true},
        {"hospital stay of ten case details, ORG", enRoleHospital, enPlaceHospital, enTiersGarant, Slip::Esr, enORG,
         false, false, enGerman, {"<invoice:stationary ", "<invoice:case_detail "}, 0, L"", false, 10},
        {"credit, QR-bill", enRolePhysician, enPlacePractice, enTiersGarant, Slip::EsrQR, enKVG, false, false,
         enGerman, {"amount_prepaid=\"", "amount_due=\"-63.90\"", "<invoice:esrQR "}, 0, L"", false, 0, 200.0},
    };
    return cases;
}

namespace {

// Gives a null pointer when the request answers anything but S_OK, so callers test the pointer and
// need no HRESULT.
ComPtr<IAddress> NewAddress(IGeneralInvoiceRequest& api) {
    ComPtr<IAddress> a;
    if (api.get_CreateAddress(a.put()) != S_OK) a.reset();
    return a;
}

// The first failed call of a sequence, with the request's abort text.
class Steps {
public:
    explicit Steps(IGeneralInvoiceRequest& api) : m_api(api) {}

    // The call itself has already run when its result arrives here; this only judges it. The abort
    // text is fetched at the first failure, before later calls can change it. The answer stays
    // false from then on, even for a call that succeeded. Where no status is passed, the HRESULT
    // alone decides.
    bool operator()(const char* call, HRESULT hr, VARIANT_BOOL status = VARIANT_TRUE) {
        if (m_error.empty() && (hr != S_OK || status != VARIANT_TRUE))
            m_error = std::string(call) + " answered " + std::to_string(hr) + ": " + RequestAbortText(m_api);
        return m_error.empty();
    }
    const std::string& Error() const { return m_error; }

private:
    // Held by reference: the request must outlive this object.
    IGeneralInvoiceRequest& m_api;
    // Empty means that no call has failed so far; a recorded failure is never empty, as it starts
    // with the call's name.
    std::string m_error;
};

}  // namespace

// The calls are chained with ||, so the first one that does not answer S_OK ends the chain and the
// half-filled address is dropped for a null pointer. Title, postal code and country are fixed; the
// telephone number is added only on request.
ComPtr<IAddress> Person(IGeneralInvoiceRequest& api, const wchar_t* family, const wchar_t* given, bool phone,
                        const wchar_t* street, const wchar_t* city) {
    ComPtr<IAddress> a = NewAddress(api);
    VARIANT_BOOL ok;
    if (a &&
        (a->SetPerson(Arg(family), Arg(given), Arg(L"Frau"), Arg(nullptr), Arg(nullptr), &ok) != S_OK ||
         a->SetPostal(Arg(street), Arg(nullptr), Arg(L"8001"), Arg(city), Arg(nullptr), Arg(L"CH"), &ok) != S_OK ||
         (phone && a->AddPhone(Arg(L"123 45 67"), Arg(L"044"), Arg(L"41"), Arg(nullptr), &ok) != S_OK)))
        a.reset();
    return a;
}

// Works as Person does: a failed call turns the result into a null pointer, which BuildInvoice
// reports as a failed CreateAddress.
ComPtr<IAddress> Company(IGeneralInvoiceRequest& api, const wchar_t* name) {
    ComPtr<IAddress> a = NewAddress(api);
    VARIANT_BOOL ok;
    if (a && (a->SetCompany(Arg(name), Arg(nullptr), Arg(nullptr), &ok) != S_OK ||
              a->SetPostal(Arg(L"Postfach"), Arg(nullptr), Arg(L"3000"), Arg(L"Bern"), Arg(nullptr), Arg(L"CH"), &ok) !=
                  S_OK))
        a.reset();
    return a;
}

std::string RequestAbortText(IGeneralInvoiceRequest& api) {
    Bstr text;
    VARIANT_BOOL status = VARIANT_FALSE;
    api.GetAbortInfo(text.put(), &status);
    return rechnova::sys::ToUtf8(text.str());
}

// The result has exactly 350 characters, whatever the length of the start; a longer start is cut.
// With "Grippe" (6) and a filler of 49, seven fillers reach 349, an eighth makes 398, and the cut
// to 349 takes that one off again before the full stop is added. Characters are counted, not
// bytes: an umlaut is one here and two in UTF-8.
std::wstring LongRemark(const std::wstring& start) {
    std::wstring remark = start;
    while (remark.size() < 350) remark += L" mit einer ausführlichen Begründung für die Kasse";
    // One short of the full length, to leave room for the full stop.
    remark.resize(349);
    return remark + L".";
}

// `omit` takes "transport", "invoice", "slip" or "law" and leaves out that one call; any other
// text leaves out nothing. `serviceTexts` matters only for generated lines, so it has no effect
// while the row's serviceLines is 0.
std::string BuildInvoice(IGeneralInvoiceRequest& api, const InvoiceCase& c, const std::string& omit,
                         const std::vector<std::wstring>& serviceTexts) {
    Steps step(api);
    VARIANT_BOOL ok = VARIANT_TRUE;
    // The end has to cover all that is dated below: generated lines fall up to 29 days after the
    // beginning, and ten case details of 0.2 days fill exactly 2 days.
    const DATE treatmentEnd = kTreatmentBegin + (c.serviceLines ? 30 : 2);
    const std::wstring remark = c.longValues ? LongRemark(L"Bemerkung zur Rechnung") : L"Bemerkung";
    const std::wstring serviceRemark = LongRemark(L"Bemerkung zur Leistung");

    step("Initialize", api.Initialize(c.language, &ok));
    step("SetRequest", api.SetRequest(c.role, c.place, Arg(L"Facharzt"), c.storno ? enYes : enNo, enNo,
                                      Arg(remark), &ok));
    step("SetProcessing", api.SetProcessing(enNo, enNo, Arg(nullptr), &ok));
    if (omit != "transport")
        step("SetTransport", api.SetTransport(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(nullptr), Arg(kGlnInsurance),
                                              Arg(nullptr), &ok));
    step("SetPackage", api.SetPackage(Arg(L"Praxisprogramm"), 210, 1, Arg(L"Muster AG"), &ok));
    if (omit != "invoice") step("SetInvoice", api.SetInvoice(Arg(L"RN-2024-0001"), kTreatmentBegin + 5, 0, &ok));
    if (c.reminder)
        step("SetReminder", api.SetReminder(Arg(L"MA-2024-0001"), kTreatmentBegin + 40, 0, 2, Arg(L"Zweite Mahnung"),
                                            10.0, &ok));
    step("SetTiers", api.SetTiers(c.tiers, Arg(nullptr), c.prepaid, &ok));
    // First check: a request that already failed gets no addresses, and the caller sees the
    // original error.
    if (!step.Error().empty()) return step.Error();

    // With the longest values: names, streets and towns of 35 characters.
    const wchar_t* const street = c.longValues ? L"Obere Rebbergstrasse 123a Hinterhof" : L"Bahnhofstrasse 1";
    const wchar_t* const city = c.longValues ? L"Langnau am Albis bei Rüschlikon Ost" : L"Zürich";
    const ComPtr<IAddress> doctor = c.longValues ? Person(api, L"Muster-Oberholzer-von Grünigen-Graf",
                                                          L"Hans-Peter Maximilian Friedrich Jon", true, street, city)
                                                 : Person(api, L"Muster", L"Hans");
    // Person hides which of its calls failed, so E_FAIL stands in for the HRESULT and the error
    // names CreateAddress even when SetPerson or SetPostal was the cause.
    if (!step("CreateAddress", doctor ? S_OK : E_FAIL)) return step.Error();
    step("SetBiller", api.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), doctor.get(),
                                    &ok));
    // Biller and provider share one address object and one GLN; `doctor` keeps its reference to
    // the address until the function returns.
    step("SetProvider", api.SetProvider(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                        doctor.get(), &ok));
    const ComPtr<IAddress> patient =
        c.longValues ? Person(api, L"Beispiel-Oberholzer-Mustermann-Hugi", L"Anna-Katharina Maria-Theresia Luisa", true,
                              street, city)
                     : Person(api, L"Beispiel", L"Anna");
    if (!step("CreateAddress", patient ? S_OK : E_FAIL)) return step.Error();
    step("SetPatient", api.SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"), patient.get(), &ok));
    // Only tiers payant gets an insurance address; with tiers garant the insurer appears just as
    // the GLN given to SetTransport.
    if (c.tiers == enTiersPayant) {
        const ComPtr<IAddress> insurance = Company(api, L"Krankenkasse AG");
        if (!step("CreateAddress", insurance ? S_OK : E_FAIL)) return step.Error();
        step("SetInsurance", api.SetInsurance(Arg(kGlnInsurance), insurance.get(), &ok));
    }

    // The value -1 matches none of the slips, so an omitted slip reaches the default branch and no
    // slip call is made.
    switch (omit == "slip" ? static_cast<Slip>(-1) : c.slip) {
        case Slip::Esr:
            step("SetEsr", api.SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"), nullptr,
                                      nullptr, 30, &ok));
            break;
        case Slip::EsrRed:
            step("SetEsrRed", api.SetEsrRed(Arg(L"010123456"), Arg(nullptr), Arg(L"123"), Arg(L"Bemerkung"), nullptr,
                                            nullptr, 30, &ok));
            break;
        case Slip::EsrQR:
            step("SetEsrQR", api.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 1"), nullptr,
                                          nullptr, 30, &ok));
            break;
        default:  // "slip" omitted
            break;
    }

    if (omit != "law") step("SetLaw", api.SetLaw(c.law, kTreatmentBegin, Arg(L"123456"), Arg(L"80756001"), &ok));
    step("SetTreatment", api.SetTreatment(Arg(nullptr), Arg(nullptr), kTreatmentBegin, treatmentEnd, enZH,
                                          c.caseDetails > 0 ? enStationary : enAmbulatory, enDisease, 0.0, &ok));
    // Extra data of a hospital stay. Ten details take the codes F62A to F62J, and the last ends at
    // 10 * 0.2 = 2 days, the treatment's end. More than ten would run past that end, and more than
    // 26 past the letter Z.
    if (c.caseDetails > 0) {
        step("SetXtraHospital", api.SetXtraHospital(enStationary, kTreatmentBegin, 2, enEmergency, enCantonal,
                                                    enSemiPrivate, Arg(L"M100"), enNo, &ok));
        step("AddGrouperRecord", api.AddGrouperRecord(enGrouperAdmissionType, 3, Arg(L"Einweisung durch Arzt"), &ok));
        step("AddGrouperRecord", api.AddGrouperRecord(enGrouperDischargeType, 1, Arg(L"Entlassung nach Hause"), &ok));
        step("AddGrouperRecord", api.AddGrouperRecord(enGrouperProviderType, 1, Arg(L"Spital"), &ok));
        step("AddBfSRecord", api.AddBfSRecord(enBfSResidenceBeforeAdmission, 1, Arg(L"Zuhause"), &ok));
        step("AddBfSRecord", api.AddBfSRecord(enBfSAdmissionType, 2, Arg(L"Notfall"), &ok));
        step("AddBfSRecord", api.AddBfSRecord(enBfSDecisionForDischarge, 1, Arg(L"Auf Initiative des Behandelnden"), &ok));
        step("AddBfSRecord", api.AddBfSRecord(enBfSResidenceAfterDischarge, 1, Arg(L"Zuhause"), &ok));
        // Consecutive stays of a fifth of a day each, alternately with and without a tariff.
        for (int i = 0; i < c.caseDetails; ++i)
            step("AddCaseDetail",
                 api.AddCaseDetail(Arg(i % 2 ? nullptr : L"742"), Arg(L"F62" + std::wstring(1, wchar_t(L'A' + i))),
                                   kTreatmentBegin + i * 0.2, kTreatmentBegin + (i + 1) * 0.2, Arg(L"ACID-9"), &ok));
    }
    step("AddDiagnosis", api.AddDiagnosis(enDiagnosisFreeText, Arg(nullptr),
                                          Arg(c.longValues ? LongRemark(L"Grippe") : std::wstring(L"Grippe")), &ok));
    // Second check, so that service lines are added only to a request whose header calls all
    // passed.
    if (!step.Error().empty()) return step.Error();

    // A service line through AddService; its amount is computed by Finalize.
    auto addService = [&](const std::wstring& code, double quantity, LONG session, DATE date, const wchar_t* text,
                          double unit, double vatRate) {
        LONG id = -1;
        // Cleared because the calls before share this variable: without it, a status that
        // AddService left unwritten could read as success from an earlier call.
        ok = VARIANT_FALSE;
        const HRESULT hr = api.AddService(Arg(L"999"), Arg(code), Arg(nullptr), quantity, session, date, 0.0,
                                          Arg(kGln), Arg(kGln), Arg(text), unit, 1.0, 1.0, 0.0, vatRate,
                                          enObligationYes, Arg(c.longValues ? serviceRemark.c_str() : nullptr),
                                          Arg(nullptr), enNo, 0, &id, &ok);
        // Here the status counts as well as the HRESULT. The callers stop at the first false.
        return step("AddService", hr, ok);
    };
    if (c.serviceLines == 0) {
        // Joined with && so that a refused line ends the series. Each line has another VAT rate,
        // and the last, 0.5 * 10.15 = 5.075, does not come out in whole hundredths.
        addService(L"A1", 2.0, 1, kTreatmentBegin, L"Leistung", 25.5, 0.0) &&
            addService(L"B2", 1.0, 1, kTreatmentBegin, L"Leistung", 80.0, 8.1) &&
            addService(L"C3", 0.5, 1, kTreatmentBegin, L"Leistung", 10.15, 2.6);
        return step.Error();
    }
    const double rates[] = {0.0, 2.6, 8.1};
    for (int i = 0; i < c.serviceLines; ++i) {
        const bool distinct = !c.distinctTexts.empty();
        const std::wstring code = distinct ? c.distinctTexts + L"." + std::to_wstring(i) : L"L" + std::to_wstring(i % 400);
        // Texts given by the caller win over both other forms and are used in turn, starting over
        // when there are more lines than texts.
        const std::wstring text = !serviceTexts.empty() ? serviceTexts[size_t(i) % serviceTexts.size()]
                                  : distinct ? L"Leistung " + c.distinctTexts + L" Nr. " + std::to_wstring(i) +
                                                   L" mit einem Text von mittlerer Länge"
                                             : L"Leistung mit einem Text von mittlerer Länge";
        if (!addService(code, 1.0 + (i % 3), 1 + i / 50, kTreatmentBegin + (i % 30), text.c_str(),
                        10.0 + (i % 17) * 0.35, rates[i % 3]))
            break;
    }
    return step.Error();
}

}  // namespace rechnova::test
