// The party, treatment and hospital stay sections of the form fillers:
// patient, insured, biller, insurance, receiver, law, employer, provider,
// referrer, then the treatment with its diagnoses and the stationary stay.
#include "print/fillertext.h"
#include "print/llinvoice.h"

#include <rechnova/invoicebase.h>
#include <rechnova/invoicetables.h>
#include <rechnova/textconv.h>

namespace rechnova::print {

namespace {

// The texts of a language: German (and every other value), French, Italian.
const wchar_t* ByLanguage(int32_t language, const wchar_t* german, const wchar_t* french, const wchar_t* italian) {
    return language == 2 ? french : language == 3 ? italian : german;
}

// Takes the first number listed; an address without phones gives empty text, which phonePair uses
// to drop the phone title as well.
std::wstring FirstPhone(const AddressRecord& a) {
    return a.phones.empty() ? std::wstring() : CllInvoiceFiller::PhoneText(a.phones.front());
}

// A record's cell: its number, "=" and its name, cut with an ellipsis to `cut` characters when
// longer than `longer`. The name joins as every other joined text does (rechnova::BidiIsolated):
// a right-to-left name keeps the number at the start of the cell; a Latin cell is as it was.
std::wstring RecordCell(const GrouperRecordSlot& slot, size_t longer, long cut) {
    if (!slot.bPresent) return L"";
    // The number and "=" count towards the length limits, so a long number leaves less room for
    // the name.
    const std::wstring code = std::to_wstring(slot.lNumber) + L"=";
    std::wstring text = code + slot.bstrName.str();
    // The limit and the cut length may differ: with 40 and 38, a text of 40 characters stays whole
    // and one of 41 is cut to 38.
    if (text.size() > longer) text = CllInvoiceFiller::CutTextEllipsis(text, cut);
    // If the cut reached into the number, the prefix no longer matches and there is no name part
    // to isolate, so the text is returned as cut. Isolation comes after the cut so that whatever
    // it adds is not measured or cut off.
    if (text.size() < code.size() || text.compare(0, code.size(), code) != 0) return text;
    return code + rechnova::BidiIsolated(std::wstring_view(text).substr(code.size()));
}

// A grouper text: cut with an ellipsis to 33.
std::wstring GrouperText(const GrouperRecordSlot& slot) { return RecordCell(slot, 33, 33); }

// A statistics text: kind 0 cut with an ellipsis to 26; kind 1 to 38 only above 40 characters.
std::wstring BfsText(const GrouperRecordSlot& slot, int kind) {
    // Any kind other than 0 is treated as kind 1.
    return kind == 0 ? RecordCell(slot, 26, 26) : RecordCell(slot, 40, 38);
}

}  // namespace

// Writes the address and identity fields of every party for one row. The lambdas build field names
// from a prefix such as "PAT" or "BILLER", so a party's form fields must follow the same naming.
// The law type read midway also decides which number the provider prints.
void CllInvoiceFiller::FillParties(int32_t row) {
    const Invoice& inv = *m_invoice;
    const int32_t language = Language();
    // The standard address block of a party under its prefix; the patient has no company fields.
    auto block = [&](const std::wstring& p, const AddressRecord& a, bool company) {
        SetField(row, p + L"_SALUTATION", a.bstrSalutation.str());
        SetField(row, p + L"_TITLE", a.bstrTitle.str());
        // FAMILYNAME and GIVENNAME come from other record members than LASTNAME and FIRSTNAME
        // below; the two pairs are not interchangeable.
        SetField(row, p + L"_FAMILYNAME", a.bstrFamilyname.str());
        SetField(row, p + L"_GIVENNAME", a.bstrGivenname.str());
        SetField(row, p + L"_LASTNAME", a.bstrPersonFamilyname.str());
        SetField(row, p + L"_FIRSTNAME", a.bstrPersonGivenname.str());
        // With company false the two company fields are not written at all, rather than written
        // blank.
        if (company) {
            SetField(row, p + L"_COMPANY", a.bstrCompanyName.str());
            SetField(row, p + L"_DEPARTMENT", a.bstrDepartment.str());
        }
        SetField(row, p + L"_SUBADDRESS", a.bstrSubaddressing.str());
        SetField(row, p + L"_STREET", a.bstrStreet.str());
        SetField(row, p + L"_POBOX", a.bstrPoBox.str());
        SetField(row, p + L"_ZIP", ZipWithCountry(a.bstrZip.str(), a.bstrCountryCode.str()));
        SetField(row, p + L"_CITY", a.bstrCity.str());
    };
    auto phonePair = [&](const std::wstring& p, const AddressRecord& a, bool referrer) {
        const std::wstring phone = FirstPhone(a);
        std::wstring title;
        // The title appears only next to a number. Unlike ByLanguage, a language outside 1 to 3
        // gets no title instead of the German one.
        if (!phone.empty())
            title = language == 2 ? L"Tél." : (language == 1 || language == 3) ? L"Tel." : L"";
        // The blank separates title and number on the form; the referrer goes without it.
        if (!title.empty() && !referrer) title += L" ";
        SetField(row, p + L"_PHONE_TITLE", title);
        SetField(row, p + L"_PHONE", phone);
    };

    // Phone, fax, e-mail, URL and GLN of a party.
    auto contacts = [&](const std::wstring& p, const PartyRecord& party) {
        SetField(row, p + L"_PHONE", FirstPhone(party.address));
        SetField(row, p + L"_FAX", PhoneText(party.address.fax));
        SetField(row, p + L"_EMAIL", party.address.bstrEMail.str());
        SetField(row, p + L"_URL", party.address.bstrUrl.str());
        SetField(row, p + L"_EANPARTY", GlnText(party.bstrEAN.str()));
    };

    // Patient.
    const AddressRecord& patient = inv.patient.address;
    block(L"PAT", patient, false);
    SetField(row, L"PAT_PHONE", FirstPhone(patient));
    SetField(row, L"PAT_FAX", PhoneText(patient.fax));
    SetField(row, L"PAT_EMAIL", patient.bstrEMail.str());
    SetField(row, L"PAT_URL", patient.bstrUrl.str());
    // The number is written for target version 430 only, and its slash only when there is an id to
    // follow it.
    if (!m_is450 && m_job.targetVersion == 430)
        SetField(row, L"PAT_NUMBER", inv.treatment.bstrAPID.str().empty() ? L"" : L"/" + inv.treatment.bstrAPID.str());
    SetField(row, L"PAT_BIRTHDATE", DateText(inv.patient.dBirthdate));
    SetField(row, L"PAT_SEX", inv.patient.eSexType == enMale     ? Caption(4000)
                              : inv.patient.eSexType == enFemale ? Caption(4001)
                                                                 : L"");
    // A default checker stands in when the job brings none. The reference below may point to this
    // local object, so it has to live as long as formatter is used, down to the insured person.
    const CInvoiceChecks checks;
    const CInvoiceChecks& formatter = m_job.common ? *m_job.common : checks;
    SetField(row, L"PAT_SSN", formatter.FormatSSN(inv.patient.bstrSSN.str()));
    SetField(row, L"PAT_SSN_TITLE", ByLanguage(language, L"AHV-Nr.", L"N° AVS", L"N. AVS"));

    // Insured, for a stationary stay only.
    if (inv.hospital.eTreatmentType == enStationary) {
        // For other treatment types none of the INSURED fields is set here.
        const AddressRecord& insured = inv.insured.address;
        SetField(row, L"INSURED_LASTNAME", insured.bstrPersonFamilyname.str());
        SetField(row, L"INSURED_FIRSTNAME", insured.bstrPersonGivenname.str());
        SetField(row, L"INSURED_ZIP", ZipWithCountry(insured.bstrZip.str(), insured.bstrCountryCode.str()));
        SetField(row, L"INSURED_CITY", insured.bstrCity.str());
        SetField(row, L"INSURED_BIRTHDATE", DateText(inv.insured.dBirthdate));
        // Uses the same formatter as the patient's number, so both print in the same form.
        SetField(row, L"INSURED_SSN", formatter.FormatSSN(inv.insured.bstrSSN.str()));
        // The captions only with an insured person to show.
        const bool none = insured.eAddressType == enAddressUndefined;
        SetField(row, L"INSURED_TITLE",
                 none ? L"" : ByLanguage(language, L"Versicherte Person", L"Personne assurée", L"Persona assicurata"));
        SetField(row, L"INSURED_ADDRESS_TITLE", none ? L"" : ByLanguage(language, L"Adresse", L"Adresse", L"Indirizzo"));
        SetField(row, L"INSURED_BIRTHDATE_TITLE",
                 none ? L"" : ByLanguage(language, L"Geburtsdatum", L"Date de naissance", L"Data di nascita"));
    }

    // Biller.
    const AddressRecord& biller = inv.biller.address;
    block(L"BILLER", biller, true);
    SetField(row, L"BILLER_MAIL", biller.bstrEMail.str());
    SetField(row, L"BILLER_URL", biller.bstrUrl.str());
    phonePair(L"BILLER", biller, false);
    SetField(row, L"BILLER_FAX", PhoneText(biller.fax));
    SetField(row, L"BILLER_SPECIALTY", inv.biller.bstrSpecialty.str());
    SetField(row, L"BILLER_EANPARTY", GlnText(inv.biller.bstrEAN.str()));
    SetField(row, L"BILLER_ZSRNUMBER", inv.biller.bstrZSR.str());
    // "(B)" marks the biller's number; the provider's title further down has the same caption with
    // "(P)".
    SetField(row, L"BILLER_ZSRNUMBER_TITLE", Caption(4063) + L"(B)");

    // Insurance.
    block(L"INSURANCE", inv.insurance.address, true);
    contacts(L"INSURANCE", inv.insurance);

    // Receiver of this job.
    const AddressRecord& receiver = m_job.receiver.address;
    // The receiver is taken from the job and not from the invoice, unlike the other parties.
    block(L"RECEIVER", receiver, true);
    contacts(L"RECEIVER", m_job.receiver);
    SetField(row, L"RECEIVER_SPECIALTY", m_job.receiver.bstrSpecialty.str());
    // The sender line: the id (at most 178 characters) above a rule of 76 underscores.
    SetField(row, L"SENDER_ID",
             m_job.senderId.empty() ? L"" : CutText(m_job.senderId, 178) + L"\n" + std::wstring(76, L'_'));

    // Law.
    const LawType law = inv.law.eLawType;
    // The caption number is computed from the enum value, which relies on the laws from enKVG to
    // enORG being consecutive and in caption order. A value outside that range prints blank.
    SetField(row, L"LAW_TYPE", (law >= enKVG && law <= enORG) ? Caption(4010 + law) : L"");
    if (!m_is450) SetField(row, L"LAW_CONTRACT", inv.law.bstrContractNumber.str());
    // Accident and disability insurance name the case in their own words; every other law,
    // including an undefined one, uses the general case captions.
    if (law == enUVG) {
        SetField(row, L"LAW_CASE_TITLE", ByLanguage(language, L"Unfall-Nr.", L"N° de sinistre", L"N. d'infortunio"));
        SetField(row, L"LAW_DATE_TITLE",
                 ByLanguage(language, L"Unfalldatum", L"Date de l'accident", L"Data dell'infortunio"));
    } else if (law == enIVG) {
        SetField(row, L"LAW_CASE_TITLE", ByLanguage(language, L"Verfügungs-Nr.", L"N° décision", L"N. decisione"));
        SetField(row, L"LAW_DATE_TITLE", ByLanguage(language, L"Verfügungsdatum", L"Date décision", L"Data decisione"));
    } else {
        SetField(row, L"LAW_CASE_TITLE", ByLanguage(language, L"Fall-Nr.", L"N° cas", L"N. caso"));
        SetField(row, L"LAW_DATE_TITLE", ByLanguage(language, L"Falldatum", L"Date cas", L"Data caso"));
    }
    // A caption without its value is not printed.
    const std::wstring caseDate = DateText(inv.law.dCaseDate);
    // These two lines take back a title chosen above, so they must stay after that choice. Number
    // and date are checked separately: a case with a date but no number keeps its date title.
    if (inv.law.bstrCaseID.str().empty()) SetField(row, L"LAW_CASE_TITLE", L"");
    if (caseDate.empty()) SetField(row, L"LAW_DATE_TITLE", L"");
    SetField(row, L"LAW_CASE_ID", inv.law.bstrCaseID.str());
    SetField(row, L"LAW_CASE_DATE", caseDate);
    SetField(row, L"LAW_VEKA_ID", inv.card.bstrCardID.str());
    SetField(row, L"LAW_INSURED_ID", inv.law.bstrInsuredID.str());

    // Employer.
    block(L"EMPLOYER", inv.employer.address, true);
    // The registration number has priority; the EAN is printed only when it is empty, and here
    // without GlnText.
    SetField(row, L"EMPLOYER_REGNUMBER", inv.employer.bstrRegNumber.str().empty() ? inv.employer.bstrEAN.str()
                                                                                   : inv.employer.bstrRegNumber.str());

    // Provider, or the biller when no provider address was given.
    const PartyRecord& provider =
        inv.provider.address.eAddressType == enAddressUndefined ? inv.biller : inv.provider;
    // The fallback swaps the whole record, so specialty, GLN and ZSR number below also come from
    // the biller and never mix with the provider's.
    block(L"PROVIDER", provider.address, true);
    SetField(row, L"PROVIDER_MAIL", provider.address.bstrEMail.str());
    SetField(row, L"PROVIDER_URL", provider.address.bstrUrl.str());
    phonePair(L"PROVIDER", provider.address, false);
    SetField(row, L"PROVIDER_FAX", PhoneText(provider.address.fax));
    SetField(row, L"PROVIDER_SPECIALTY", provider.bstrSpecialty.str());
    SetField(row, L"PROVIDER_EANPARTY", GlnText(provider.bstrEAN.str()));
    // Under IVG a NIF replaces the ZSR number, and the title changes with it so that caption and
    // number agree. Without a NIF the provider falls back to the ZSR number even under IVG.
    if (law == enIVG && !provider.bstrNIF.str().empty()) {
        SetField(row, L"PROVIDER_ZSRNUMBER", provider.bstrNIF.str());
        SetField(row, L"PROVIDER_ZSRNUMBER_TITLE", Caption(4064) + L"(P)");
    } else {
        SetField(row, L"PROVIDER_ZSRNUMBER", provider.bstrZSR.str());
        SetField(row, L"PROVIDER_ZSRNUMBER_TITLE", Caption(4063) + L"(P)");
    }

    // Referrer, printed as one line of fewer than 76 characters: the street (or PO box) only
    // when it fits.
    const PartyRecord& referrer = inv.referrer;
    const AddressRecord& r = referrer.address;
    const std::wstring referrerZip = ZipWithCountry(r.bstrZip.str(), r.bstrCountryCode.str());
    // Salutation and subaddress are blank whatever the record holds, and neither is counted in the
    // line length below.
    SetField(row, L"REFERRER_SALUTATION", L"");
    SetField(row, L"REFERRER_TITLE", r.bstrTitle.str());
    SetField(row, L"REFERRER_FAMILYNAME", r.bstrFamilyname.str());
    SetField(row, L"REFERRER_GIVENNAME", r.bstrGivenname.str());
    SetField(row, L"REFERRER_LASTNAME", r.bstrPersonFamilyname.str());
    SetField(row, L"REFERRER_FIRSTNAME", r.bstrPersonGivenname.str());
    SetField(row, L"REFERRER_COMPANY", r.bstrCompanyName.str());
    SetField(row, L"REFERRER_DEPARTMENT", r.bstrDepartment.str());
    SetField(row, L"REFERRER_SUBADDRESS", L"");
    SetField(row, L"REFERRER_ZIP", referrerZip);
    SetField(row, L"REFERRER_CITY", r.bstrCity.str());
    // Adds up the parts that are always printed. The zip is counted in its printed form, with
    // whatever ZipWithCountry made of it, and not as stored.
    const size_t used = r.bstrTitle.length() + r.bstrFamilyname.length() + r.bstrGivenname.length() +
                        r.bstrPersonFamilyname.length() + r.bstrPersonGivenname.length() +
                        r.bstrCompanyName.length() + r.bstrDepartment.length() + referrerZip.size() +
                        r.bstrCity.length();
    const bool hasStreet = !r.bstrStreet.str().empty();
    // Only the part that would be printed is added: the street, or the PO box when there is no
    // street. With 50 characters used, a street of 19 gives 50 + 19 + 6 = 75 and fits; one of 20
    // gives 76 and is left out.
    const size_t lineLength = used + (hasStreet ? r.bstrStreet.length() : r.bstrPoBox.length()) + 6;
    const bool fits = lineLength < 76;
    // At most one of the two fields has text. A street that does not fit is not replaced by the PO
    // box, even if that would be short enough.
    SetField(row, L"REFERRER_STREET", fits && hasStreet ? r.bstrStreet.str() : L"");
    SetField(row, L"REFERRER_POBOX", fits && !hasStreet ? r.bstrPoBox.str() : L"");
    phonePair(L"REFERRER", r, true);
    SetField(row, L"REFERRER_FAX", PhoneText(r.fax));
    SetField(row, L"REFERRER_SPECIALTY", referrer.bstrSpecialty.str());
    SetField(row, L"REFERRER_EANPARTY", GlnText(referrer.bstrEAN.str()));
    SetField(row, L"REFERRER_ZSRNUMBER", referrer.bstrZSR.str());
}

// Writes the treatment dates, reason and diagnoses of one row and hands over to FillHospitalStay
// for a stationary stay. Which fields are written depends on m_is450 and the job's target version.
void CllInvoiceFiller::FillTreatment(int32_t row) {
    const Invoice& inv = *m_invoice;
    const TreatmentGroup& t = inv.treatment;
    const int32_t language = Language();
    SetField(row, L"TREATMENT_DATE_BEGIN", DateText(t.dDateBegin));
    SetField(row, L"TREATMENT_DATE_END", DateText(t.dDateEnd));
    // This reads the treatment's own type, whereas the stay further down depends on the hospital
    // group's type. Anything not stationary prints caption 4372.
    if (m_is450) SetField(row, L"TREATMENT_TYPE", Caption(t.eTreatmentType == enStationary ? 4374 : 4372));
    SetField(row, L"TREATMENT_CANTON", CInvoiceBase::GetCantonName(&t.eTreatmentCanton));
    const TreatmentReasonType reason = t.eTreatmentReason;
    // The captions follow the enum order from enDisease to enBirthdefect, so a new reason in
    // between would shift them. An unknown reason has its own caption, and any other value prints
    // blank.
    SetField(row, L"TREATMENT_REASON", (reason >= enDisease && reason <= enBirthdefect) ? Caption(4090 + reason)
                                       : reason == enUnknown                          ? Caption(4096)
                                                                                      : L"");
    if (m_is450 || m_job.targetVersion == 440) {
        SetField(row, L"TREATMENT_APID", t.bstrAPID.str());
        SetField(row, L"TREATMENT_ACID", t.bstrACID.str());
    }
    // The gestation fields are left alone when the invoice has an extra hospital group whose
    // treatment is not ambulatory. In the remaining 4.50 cases they are written, blank unless the
    // reason is maternity.
    if (m_is450 && !(inv.hospital.bXtraHospitalPresent && inv.hospital.eTreatmentType != enAmbulatory)) {
        if (reason == enMaternity) {
            SetField(row, L"GESTATION_WEEK13_DESC", Caption(4114));
            // A date value of 1.0 or less counts as not given: the caption stays and the date is
            // blank.
            SetField(row, L"GESTATION_WEEK13", t.dGestationWeek13 > 1.0 ? DateText(t.dGestationWeek13) : L"");
        } else {
            SetField(row, L"GESTATION_WEEK13_DESC", L"");
            SetField(row, L"GESTATION_WEEK13", L"");
        }
    }
    // FillHospitalStay sets TREATMENT_TYPE again, so it has to run after the assignment above for
    // its caption to stand.
    if (inv.hospital.eTreatmentType == enStationary) FillHospitalStay(row);
    if (m_is450) {
        // The title changes from diagnosis to findings only if all three conditions hold.
        // FindTariffCounter is compared with zero inclusively because the first counter in the
        // list also counts as found.
        const bool findings = inv.law.eLawType == enVVG && inv.tiers.eTiersMode == enTiersGarant &&
                              inv.FindTariffCounter(590) >= 0;
        SetField(row, L"TREATMENT_DIAGNOSIS_TITLE",
                 findings ? ByLanguage(language, L"Befund", L"Constatations", L"Reperto")
                          : ByLanguage(language, L"Diagnose", L"Diagnostic", L"Diagnosi"));
    }

    // The diagnoses as three texts; the forms wrap codes and texts and end them in "…" on the
    // last line their box holds.
    static const wchar_t* const kTypeNames[] = {L"ICD", L"Cantonal", L"Contract", L"Text",
                                                L"Birthdefect", L"ICPC", L"DRG"};
    std::wstring types, codes, texts;
    for (const DiagnosisRecord& d : inv.diagnosisList) {
        // The check guards the table index. A type outside 0 to 6 adds no name, but the code and
        // text of that diagnosis are still listed.
        if (d.eDiagnosisType >= 0 && d.eDiagnosisType <= 6) {
            const std::wstring name = kTypeNames[d.eDiagnosisType];
            // Each type is named once, in order of first appearance: ICD, ICD, DRG gives
            // "ICD;DRG". The repeat check is a plain substring search, which works because none of
            // the names is contained in another; a new name must keep to that.
            if (types.empty())
                types = name;
            else if (types.find(name) == std::wstring::npos)
                types += L";" + name;
        }
        // The separator is added outside the isolated code, so a right-to-left code cannot pull it
        // out of place.
        if (!d.bstrCode.str().empty()) codes += (codes.empty() ? L"" : L"; ") + rechnova::BidiIsolated(d.bstrCode.str());
        if (!d.bstrText.str().empty()) {
            // Each text keeps its direction within the list ("2 Tage Fieber" after a Hebrew one).
            if (!texts.empty()) texts += L"; ";
            rechnova::AppendBidiIsolated(&texts, d.bstrText.str());
        }
    }
    SetField(row, L"TREATMENT_DIAGNOSIS_TYPE", types);
    // The dot divides codes from texts and is carried at the end of the code field, so it appears
    // only when both have content.
    if (!codes.empty() && !texts.empty()) codes += L" \u00b7 ";
    SetField(row, L"TREATMENT_DIAGNOSIS_CODE", codes);
    SetField(row, L"TREATMENT_DIAGNOSIS_TEXT", texts);
}

// Writes the fields of a stationary stay; FillTreatment calls it only for that type. The first
// part applies to every form, the last part picks the admission and discharge fields by form
// version.
void CllInvoiceFiller::FillHospitalStay(int32_t row) {
    const Invoice& inv = *m_invoice;
    const HospitalGroup& h = inv.hospital;
    SetField(row, L"TREATMENT_TYPE", Caption(4374));
    SetField(row, L"HOSPITALIZATION_TYPE", h.eHospitalizationType == enRegular     ? Caption(4368)
                                           : h.eHospitalizationType == enEmergency ? Caption(4369)
                                                                                   : L"");
    SetField(row, L"HOSPITALIZATION_SECTION", h.bstrSectionMajor.str());
    const HospitalizationMode mode = h.eHospitalizationMode;
    // Computed like the law caption: the modes from enCantonal to enNonIndicated must stay
    // consecutive and in caption order.
    SetField(row, L"HOSPITALIZATION_MODE", (mode >= enCantonal && mode <= enNonIndicated) ? Caption(4365 + mode) : L"");
    // The captions do not run in enum order, so the class value indexes this table directly: 0
    // gives 4362 and 2 gives 4360. The range check below keeps the index inside its five entries,
    // so a new class needs an entry here too.
    static const LONG kClassCaptions[] = {4362, 4361, 4360, 4363, 4364};
    const HospitalizationClass cls = h.eHospitalizationClass;
    SetField(row, L"HOSPITALIZATION_CLASS",
             (cls >= enGeneral && cls <= enFreeMDChoice) ? Caption(kClassCaptions[cls]) : L"");
    SetField(row, L"HOSPITALIZATION_DATE", CInvoiceBase::FormatDate(&h.dDateHospitalization, true, false));
    SetField(row, L"TREATMENT_DAYS", L" / " + std::to_wstring(inv.GetTreatmentDays()));
    SetField(row, L"TREATMENT_DAYS_TITLE", Caption(4083));
    // Any value other than enYes, an unset one included, prints caption 4201.
    SetField(row, L"EXPENSE_LOADING", Caption(h.eHasExpenseLoading == enYes ? 4200 : 4201));
    // Shared by the 4.50 and 4.40 forms. The slot position alone tells what a record means, so the
    // order in grouperSlots and bfsSlots must match the field names here.
    auto grouperAndBfs = [&] {
        SetField(row, L"GROUPER_ADMISSIONTYPE", GrouperText(inv.grouperSlots[0]));
        SetField(row, L"GROUPER_DISCHARGETYPE", GrouperText(inv.grouperSlots[1]));
        SetField(row, L"GROUPER_PROVIDERTYPE", GrouperText(inv.grouperSlots[2]));
        // The first and last of these fields hold 26 characters; the two between them use the
        // longer limit of kind 1.
        SetField(row, L"BFS_ADMISSIONFROM", BfsText(inv.bfsSlots[0], 0));
        SetField(row, L"BFS_ADMISSIONKIND", BfsText(inv.bfsSlots[1], 1));
        SetField(row, L"BFS_DISCHARGEDESCISION", BfsText(inv.bfsSlots[2], 1));
        SetField(row, L"BFS_DISCHARGETO", BfsText(inv.bfsSlots[3], 0));
    };
    // m_is450 is asked first and overrides the target version. A version that is neither 430 nor
    // 440 writes none of the fields below.
    if (m_is450) {
        grouperAndBfs();
    } else if (m_job.targetVersion == 430) {
        const GrouperRecordSlot& admission = inv.grouperSlots[0];
        // An absent record becomes -1, which matches no listed number and so ends in the general
        // caption 4377. Numbers 1 and 2 share caption 4376.
        const LONG a = admission.bPresent ? admission.lNumber : -1;
        SetField(row, L"ADMISSION_TYPE", Caption(a == 0 ? 4375 : (a == 1 || a == 2) ? 4376 : 4377));
        const GrouperRecordSlot& discharge = inv.grouperSlots[1];
        const LONG d = discharge.bPresent ? discharge.lNumber : -1;
        // Numbers 0 to 3 map straight onto the captions, so 2 gives 4380; an absent record or a
        // higher number gives 4382.
        SetField(row, L"DISCHARGE_TYPE", Caption((d >= 0 && d <= 3) ? 4378 + d : 4382));
    } else if (m_job.targetVersion == 440) {
        SetField(row, L"COST_ASSESSMENT", Caption(h.bDoCostAssessment ? 4200 : 4201));
        grouperAndBfs();
    }
}

}  // namespace rechnova::print
