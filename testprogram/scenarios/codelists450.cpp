// The hospital statistics code lists of the 4.50 samples in German, French
// and Italian: three grouper lists and four BfS lists. A code a list does not
// name gives the list's fallback text in the chosen language.
#include "scenarios/invoicebase450.h"

namespace rechnova::testprog {

namespace {

// One code with its three texts. The order of the texts is the column order that Lookup computes
// from the language, so a new row must keep German, French, Italian.
struct CodeText {
    LONG code;
    const wchar_t* text[3];  // German, French, Italian
};

// A view of one code table. It owns nothing: rows points to a static array and count is that
// array's length, which Lookup needs because the pointer alone no longer carries it.
struct CodeList {
    const CodeText* rows;
    size_t count;
    const wchar_t* fallback[3];
};

// Takes the array by reference so that the compiler deduces N. A row added to a table is thus
// counted without further change, for example N = 3 for kGrouperAdmission.
template <size_t N>
constexpr CodeList List(const CodeText (&rows)[N], const wchar_t* de, const wchar_t* fr, const wchar_t* it) {
    return CodeList{rows, N, {de, fr, it}};
}

// Codes 0 to 2. Codes 1 and 2 differ only in whether the stay in the transferring hospital was
// longer or shorter than 24 hours.
constexpr CodeText kGrouperAdmission[] = {
    {0, {L"normal", L"normal", L"normale"}},
    {1,
     {L"verlegt (Aufenthalt > 24 h im verlegenden Spital)", L"transféré (Séjour > 24 h dans l'hôpital transférant)",
      L"trasferto (Soggiorno > 24 h nell'ospedale trasferente)"}},
    {2,
     {L"verlegt (Aufenthalt < 24 h im verlegenden Spital)", L"transféré (Séjour < 24 h dans l'hôpital transférant)",
      L"trasferto (Soggiorno < 24 h nell'ospedale trasferente)"}},
};

constexpr CodeText kGrouperDischarge[] = {
    {0, {L"normal", L"normal", L"normale"}},
    {1, {L"verlegt (in ein anderes Spital)", L"transféré (dans un autre hôpital)", L"trasferto (in un altro ospedale)"}},
    {2, {L"verstorben", L"décédé", L"deceduto"}},
    {3, {L"gegen ärztlichen Rat beendet", L"termine contre l'avis médical", L"concluso contro il consiglio medico"}},
};

// Code 0 has no row here. It falls through to the list's fallback, which for this list is the
// acute hospital and not an "unknown" text.
constexpr CodeText kGrouperProvider[] = {
    {1, {L"Geburtshaus", L"Maison des naissances", L"Casa natale"}},
    {2, {L"Psychiatrische Klinik", L"Clinique psychiatrique", L"Clinica psichiatria"}},
    {3, {L"Rehabilitationsklinik", L"Cliniques de réadaptation", L"Clinica di riabilitazione"}},
};

// The numbers are not interchangeable with those of kBfSResidenceAfter: code 2 is home with care
// here but a nursing home there, and code 5 is a psychiatric clinic here but a rehabilitation
// clinic there.
constexpr CodeText kBfSResidenceBefore[] = {
    {1, {L"Zuhause", L"Domicile", L"domicilio"}},
    {2, {L"Zuhause mit SPITEX Versorgung", L"Domicile avec soins à domicile", L"domicilio con assistenza SPITEX"}},
    {3, {L"Krankenheim, Pflegeheim", L"Etablissement de santé non hospitalier médicalisé", L"casa di cura"}},
    {4,
     {L"Altersheim, andere sozialmed. Institutionen", L"Etablissement de santé non hospitalier non médicalisé",
      L"casa per anziani, altro stabilimento sanitario non ospedaliero"}},
    {5, {L"Psychiatrische Klinik", L"Hôpital psychiatrique", L"clinica psichiatrica"}},
    {6,
     {L"anderes Krankenhaus (Akutspital) oder Geburtshaus", L"Autre hôpital (soins aigus) ou maison de naissance",
      L"altro stabilimento ospedaliero (ospedale acuto) o casa per partorienti"}},
    {7, {L"Strafvollzugsanstalt", L"Institution d'exécution des peines", L"penitenziario"}},
    {8, {L"andere", L"Autre", L"altro"}},
};

// The codes jump from 5 to 8, so 6 and 7 give the fallback text. Rows are found by their code and
// not by their position, which is why such gaps do no harm.
constexpr CodeText kBfSAdmission[] = {
    {1,
     {L"Notfall (Behandlung innerhalb von 12 Std. unabdingbar)",
      L"Urgence (nécessité d\u2019un traitement dans les 12 heures)", L"urgenza (necessità di trattamento entro 12 ore)"}},
    {2, {L"angemeldet, geplant", L"Annoncé, planifié", L"annunciato, pianificato"}},
    {3,
     {L"Geburt (Kind in dieser Klinik geboren)", L"Naissance (enfant né intra-muros)",
      L"parto (bambino nato nello stabilimento)"}},
    {4, {L"interner Übertritt", L"Transfert interne", L"trasferimento interno"}},
    {5, {L"Verlegung innerhalb 24 Std.", L"Transfert dans les 24 heures", L"trasferimento entro 24 ore"}},
    {8, {L"andere", L"Autre", L"altro"}},
};

constexpr CodeText kBfSDecision[] = {
    {1, {L"auf Initiative des Behandelnden", L"Sur l\u2019initiative du traitant", L"su iniziativa del curante"}},
    {2,
     {L"auf Initiative des Patienten (gegen Ansicht des Behandelnden)",
      L"Sur l\u2019initiative du patient (contre l\u2019avis du traitant)",
      L"su iniziativa del paziente (contro il parere del curante)"}},
    {3,
     {L"auf Initiative einer Drittperson", L"Sur l\u2019initiative d\u2019une tierce personne",
      L"su iniziativa di terzi"}},
    {4, {L"interner Übertritt", L"Transfert interne", L"trasferimento interno"}},
    {5, {L"gestorben", L"Décédé", L"decesso"}},
    {8, {L"anderes", L"Autre", L"altro"}},
};

// Unlike the list for the residence before admission, this one has a code 0, for a death.
constexpr CodeText kBfSResidenceAfter[] = {
    {0, {L"Todesfall", L"Décédé", L"decesso"}},
    {1, {L"Zuhause", L"Domicile", L"domicilio"}},
    {2, {L"Krankenheim, Pflegeheim", L"Etabl. de santé non hospit. médicalisé", L"casa di cura"}},
    {3,
     {L"Altersheim, andere sozialmed. Institution", L"Id. non médicalisé",
      L"casa per anziani, altro stabilimento sanitario non ospedaliero"}},
    {4, {L"Psychiatrische Klinik", L"Institution psychiatrique", L"clinica psichiatrica"}},
    {5, {L"Rehabilitationsklinik", L"Institution de réadaptation", L"clinica di riabilitazione"}},
    {6,
     {L"anderes Krankenhaus (Akutspital) oder Geburtshaus", L"Autre hôpital (soins aigus) ou maison de naissance",
      L"altro stabilimento ospedaliero (ospedale acuto) o casa per partorienti"}},
    {7, {L"Strafvollzugsanstalt", L"Institution d\u2019exécution des peines", L"penitenziario"}},
    {8, {L"andere", L"Autre", L"altro"}},
};

// The position of a list in this array is its ListIndex value. A list that is inserted or moved
// here must be inserted or moved in the enum too, or Lookup reads the texts of another list.
constexpr CodeList kLists[] = {
    List(kGrouperAdmission, L"unbekannt", L"inconnu", L"sconosciuto"),
    List(kGrouperDischarge, L"unbekannt", L"inconnu", L"sconosciuto"),
    List(kGrouperProvider, L"Akutspital", L"Hôpital de soins aigus", L"Ospedali medicina acuta"),
    List(kBfSResidenceBefore, L"unbekannt", L"Inconnu", L"sconosciuto"),
    List(kBfSAdmission, L"unbekannt", L"Inconnu", L"sconosciuto"),
    List(kBfSDecision, L"unbekannt", L"Inconnu", L"sconosciuto"),
    List(kBfSResidenceAfter, L"unbekannt", L"Inconnu", L"sconosciuto"),
};

// Indexes into kLists, in the same order. kAdmission and kDischarge are grouper lists; the BfS
// admission list has the longer name to keep the two apart.
enum ListIndex { kAdmission, kDischarge, kProvider, kBefore, kBfSAdmissionList, kDecision, kAfter };

// Searches the chosen list row by row for the code and returns a copy of its text. For example
// kDischarge, code 2, language 3 gives "deceduto", and code 9 gives "sconosciuto". The index is
// not checked, so it must be one of the enum values.
std::wstring Lookup(ListIndex index, LONG code, int32_t language) {
    const CodeList& list = kLists[index];
    // Language 2 is French and 3 is Italian; every other value, 0 and negative ones included,
    // gives German.
    int column = language == 2 ? 1 : language == 3 ? 2 : 0;
    for (size_t i = 0; i < list.count; ++i)
        if (list.rows[i].code == code) return list.rows[i].text[column];
    return list.fallback[column];
}

}  // namespace

// This and the six getters below differ only in the list they name. The language is asked from the
// host at each call, so a change of language shows in the next text.
std::wstring CInvoiceBase450::GetGrouperAdmissionTypeText(LONG code) const {
    return Lookup(kAdmission, code, m_host.GetLanguageId());
}
std::wstring CInvoiceBase450::GetGrouperDischargeTypeText(LONG code) const {
    return Lookup(kDischarge, code, m_host.GetLanguageId());
}
std::wstring CInvoiceBase450::GetGrouperProviderTypeText(LONG code) const {
    return Lookup(kProvider, code, m_host.GetLanguageId());
}
std::wstring CInvoiceBase450::GetBfSResidenceBeforeAdmissionText(LONG code) const {
    return Lookup(kBefore, code, m_host.GetLanguageId());
}
std::wstring CInvoiceBase450::GetBfSAdmissionTypeText(LONG code) const {
    return Lookup(kBfSAdmissionList, code, m_host.GetLanguageId());
}
std::wstring CInvoiceBase450::GetBfSDecisionForDischargeText(LONG code) const {
    return Lookup(kDecision, code, m_host.GetLanguageId());
}
std::wstring CInvoiceBase450::GetBfSResidenceAfterDischargeText(LONG code) const {
    return Lookup(kAfter, code, m_host.GetLanguageId());
}

// Chooses the list by record type and then works like the single getters. It takes the language as
// a parameter, so it can be used without an invoice object.
std::wstring GrouperRecordText(LONG recordType, LONG code, int32_t language) {
    switch (recordType) {
    case 1: return Lookup(kAdmission, code, language);
    case 2: return Lookup(kDischarge, code, language);
    case 3: return Lookup(kProvider, code, language);
    // No list is chosen for another record type, so there is no fallback row to translate: the
    // text is the German one in all languages.
    default: return L"unbekannt";
    }
}

// The record types are numbered separately from those of GrouperRecordText: type 1 is the
// residence before admission here, but the admission type there.
std::wstring BfSRecordText(LONG recordType, LONG code, int32_t language) {
    switch (recordType) {
    case 1: return Lookup(kBefore, code, language);
    case 2: return Lookup(kBfSAdmissionList, code, language);
    case 3: return Lookup(kDecision, code, language);
    case 4: return Lookup(kAfter, code, language);
    default: return L"Unbekannt";
    }
}

// Only adds the host's language to the free function of nearly the same name, so both give the
// same text for the same language.
std::wstring CInvoiceBase450::GetGrouperRecordText(LONG recordType, LONG code) const {
    return GrouperRecordText(recordType, code, m_host.GetLanguageId());
}

std::wstring CInvoiceBase450::GetBfSRecordText(LONG recordType, LONG code) const {
    return BfSRecordText(recordType, code, m_host.GetLanguageId());
}

}  // namespace rechnova::testprog
