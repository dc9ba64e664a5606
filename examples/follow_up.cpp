// A reminder, storno, copy or credit of an invoice written before: the original file is
// loaded, its invoice reference kept, the document made, written in the original's version
// (4.50, 4.40 or 4.30) and printed for the debitor.
//
//   follow_up original.xml reminder1|reminder2|reminder3|storno|copy|credit /absolute/out.pdf
#include "example.h"

#include <clocale>

using example::Check;
using example::Held;
using example::T;

int main(int argc, char** argv) {
    if (argc < 4)
        return std::fprintf(stderr, "usage: follow_up original.xml reminder1|reminder2|reminder3|storno|copy|credit "
                                    "/absolute/out.pdf\n"), 2;
    std::setlocale(LC_ALL, "C.UTF-8");
    CoInitialize(nullptr);
    VARIANT_BOOL ok = VARIANT_FALSE;
    Held<IRechnova> manager = example::NewManager();
    // The original invoice, as it was written: its request holds every party and service.
    BSTR schema = nullptr;
    Held<IGeneralInvoiceRequest> request;
    Held<IGeneralInvoiceResult> original;
    Check("LoadXML", manager->LoadXML(T(argv[1]), &schema, request.put(), original.put(), &ok), ok, manager.get());
    // The receiver took the original in its version (the schema it names: generalInvoiceRequest_440.xsd),
    // so the document goes out in the same one. GetXML writes 4.50 unless told 4.40
    // (enGenerateDowngradeToV440) or 4.30 (524288, which has no name); a loaded 4.40 file may name a
    // provider by ZSR number, which 4.50 refuses (938).
    const std::wstring used = schema;
    const LONG version = used.find(L"_440.") != std::wstring::npos   ? enGenerateDowngradeToV440
                         : used.find(L"_430.") != std::wstring::npos ? 524288
                                                                     : 0;
    // Its id, date and timestamp tie the reminder, storno or copy to it.
    BSTR id = nullptr;
    DATE date = 0;
    LONG timestamp = 0;
    Check("GetInvoice", original->GetInvoice(&id, &date, &timestamp, &ok), ok, original.get());
    Check("SetInvoice", request->SetInvoice(id, date, timestamp, &ok), ok, request.get());
    LanguageType language;
    RoleType role;
    PlaceType place;
    BSTR title = nullptr, remark = nullptr;
    YesNoType storno, copy;
    Check("GetRequest", original->GetRequest(&language, &role, &place, &title, &storno, &copy, &remark, &ok), ok,
          original.get());

    const std::string kind = argv[2];
    const DATE today = 45350;  // 2024-02-28
    if (kind.rfind("reminder", 0) == 0) {  // reminder1 to reminder3, with its fee; another level is refused (639)
        const LONG level = std::atoi(kind.c_str() + 8);
        Check("SetReminder", request->SetReminder(T("RN-2024-17-M" + std::to_string(level)),
                                                  today + 30 * (level - 1), 0, level,
                                                  T(L"Bitte begleichen Sie den offenen Betrag."), 10.0 * level, &ok),
              ok, request.get());
    } else if (kind == "storno" || kind == "copy") {  // the head again, with the storno or the copy mark
        Check("SetRequest", request->SetRequest(role, place, title, kind == "storno" ? enYes : storno,
                                                kind == "copy" ? enYes : copy, remark, &ok), ok, request.get());
    } else if (kind == "credit") {  // the patient paid 50.00 more than the total: a credit
        double total, other;
        Check("GetBalance", original->GetBalance(&total, &other, &other, &other, &other, &other, &ok), ok,
              original.get());
        Check("SetTiers", request->SetTiers(enTiersGarant, nullptr, total + 50, &ok), ok, request.get());
    } else {
        return std::fprintf(stderr, "unknown kind %s\n", argv[2]), 2;
    }
    double rounding = 0;
    Check("Finalize", request->Finalize(&rounding, &ok), ok, request.get());
    BSTR xml = nullptr;
    LONG invalid = 0, mode = 0;
    Held<IGeneralInvoiceResult> result;
    SysFreeString(schema);  // GetXML hands out a text of its own
    schema = nullptr;
    Check("GetXML", manager->GetXML(version, &xml, &invalid, &timestamp, &schema, result.put(), &ok), ok,
          manager.get());
    // The debitor's summary: "1. Mahnung", "Storno: Patientenrechnung", "Kopie: Patientenrechnung", ...
    Check("Print", manager->Print(T("summary4debitor(PDF_NOPRINT=" + std::string(argv[3]) + ";)"), version, enNo,
                                  enNo, enYes, T(L""), &mode, result.put(), &ok), ok, manager.get());
    std::printf("%ls\n", xml);
    for (BSTR text : {schema, id, title, remark, xml}) SysFreeString(text);
    return 0;
}
