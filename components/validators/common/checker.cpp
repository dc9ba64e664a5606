/*
 * Carries a tariff check from finding the table to the totals of a whole invoice. Open loads the
 * table once and marks the session open; Find then picks the row for a code and date, Count adds
 * the service to that row's total, and CheckInvoice holds the totals against the limits and sums
 * them. Totals point into the loaded table, so the table has to outlive them. Refusals pass
 * through Fail, which stores a message number and its inserts, and ErrorText words them later in
 * the language then set.
 */
#include "checker.h"

#include <rechnova/ini.h>
#include <rechnova/sysutil.h>

#include <rechnova/Validators.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>

namespace rechnova::validators {

namespace {

// Texts by message, in German, French, Italian and English.
const wchar_t* const kMessages[][4] = {
    // NotOpen
    {L"%1: Die Komponente ist nicht geöffnet.",
     L"%1: Le composant n'est pas ouvert.",
     L"%1: Il componente non è aperto.",
     L"%1: The component is not open."},
    // UnknownCode
    {L"%1: Die Tarifziffer '%2' ist unbekannt.",
     L"%1: La position tarifaire '%2' est inconnue.",
     L"%1: La posizione tariffale '%2' è sconosciuta.",
     L"%1: The tariff code '%2' is unknown."},
    // UnknownCodeTariff
    {L"%1: Die Tarifziffer '%2' ist im Tarif %3 unbekannt.",
     L"%1: La position tarifaire '%2' est inconnue dans le tarif %3.",
     L"%1: La posizione tariffale '%2' è sconosciuta nella tariffa %3.",
     L"%1: The tariff code '%2' is unknown in tariff %3."},
    // CodeNotValid
    {L"%1: Die Tarifziffer '%2' ist am %3 nicht gültig.",
     L"%1: La position tarifaire '%2' n'est pas valable le %3.",
     L"%1: La posizione tariffale '%2' non è valida il %3.",
     L"%1: The tariff code '%2' is not valid on %3."},
    // TariffNotServed
    {L"%1: Der Tarif '%2' wird von dieser Komponente nicht geprüft.",
     L"%1: Le tarif '%2' n'est pas contrôlé par ce composant.",
     L"%1: La tariffa '%2' non è controllata da questo componente.",
     L"%1: The tariff '%2' is not checked by this component."},
    // LimitExceeded
    {L"%1: Die Tarifziffer '%2' darf höchstens %3-mal pro Rechnung verrechnet werden, verrechnet sind %4.",
     L"%1: La position tarifaire '%2' peut être facturée au plus %3 fois par facture, %4 sont facturées.",
     L"%1: La posizione tariffale '%2' può essere fatturata al massimo %3 volte per fattura, ne sono fatturate %4.",
     L"%1: The tariff code '%2' may be billed at most %3 times per invoice, %4 are billed."},
    // TableUnreadable
    {L"%1: Die Tariftabelle '%2' kann nicht gelesen werden (%3). Berichtigen Sie die Tabelle oder ihre Zeile Table= in validators.ini.",
     L"%1: La table tarifaire '%2' ne peut pas être lue (%3). Corrigez la table ou sa ligne Table= dans validators.ini.",
     L"%1: La tabella tariffale '%2' non può essere letta (%3). Correggete la tabella o la sua riga Table= in validators.ini.",
     L"%1: The tariff table '%2' cannot be read (%3). Mend the table or its Table= line in validators.ini."},
    // TableInvalid
    {L"%1: Die Tariftabelle '%2' ist fehlerhaft (%3). Berichtigen Sie die Tabelle oder ihre Zeile Table= in validators.ini.",
     L"%1: La table tarifaire '%2' est erronée (%3). Corrigez la table ou sa ligne Table= dans validators.ini.",
     L"%1: La tabella tariffale '%2' è errata (%3). Correggete la tabella o la sua riga Table= in validators.ini.",
     L"%1: The tariff table '%2' is faulty (%3). Mend the table or its Table= line in validators.ini."},
    // BadLanguage
    {L"%1: Die Sprache %2 wird nicht unterstützt.",
     L"%1: La langue %2 n'est pas prise en charge.",
     L"%1: La lingua %2 non è supportata.",
     L"%1: The language %2 is not supported."},
    // NoData
    {L"%1: %2 wurde seit Initialize nicht aufgerufen.",
     L"%1: %2 n'a pas été appelé depuis Initialize.",
     L"%1: %2 non è stato chiamato dopo Initialize.",
     L"%1: %2 was not called since Initialize."},
    // NoInput
    {L"%1: Die Eingabedaten (IAmbulantInput) fehlen.",
     L"%1: Les données d'entrée (IAmbulantInput) manquent.",
     L"%1: Mancano i dati d'ingresso (IAmbulantInput).",
     L"%1: The input data (IAmbulantInput) are missing."},
    // TableFileMissing
    {L"die Datei fehlt",
     L"le fichier n'existe pas",
     L"il file non esiste",
     L"the file does not exist"},
    // TableNotAFile
    {L"das ist keine Datei",
     L"ce n'est pas un fichier",
     L"non è un file",
     L"not a file"},
    // TableNoAccess
    {L"keine Leseberechtigung",
     L"pas d'autorisation de lecture",
     L"nessuna autorizzazione di lettura",
     L"no permission to read it"},
    // TableReadFailed
    {L"Lesefehler, Systemfehler %1",
     L"erreur de lecture, erreur système %1",
     L"errore di lettura, errore di sistema %1",
     L"read error, system error %1"},
    // TableLine
    {L"Zeile %1: %2",
     L"ligne %1: %2",
     L"riga %1: %2",
     L"line %1: %2"},
    // TableDataBeforeColumns
    {L"eine Datenzeile vor der Zeile @columns",
     L"une ligne de données avant la ligne @columns",
     L"una riga di dati prima della riga @columns",
     L"a data line before the @columns line"},
    // TableNoColumns
    {L"keine Zeile @columns",
     L"aucune ligne @columns",
     L"nessuna riga @columns",
     L"no @columns line"},
    // TableVersionFields
    {L"@version verlangt genau ein Feld",
     L"@version exige exactement un champ",
     L"@version richiede esattamente un campo",
     L"@version takes one field"},
    // TableTariffFields
    {L"@tariff verlangt 3 bis 5 Felder",
     L"@tariff exige de 3 à 5 champs",
     L"@tariff richiede da 3 a 5 campi",
     L"@tariff takes 3 to 5 fields"},
    // TableTariffWithoutType
    {L"@tariff ohne Tariftyp",
     L"@tariff sans type de tarif",
     L"@tariff senza tipo di tariffa",
     L"@tariff without a tariff type"},
    // TableSecondColumns
    {L"eine zweite Zeile @columns",
     L"une deuxième ligne @columns",
     L"una seconda riga @columns",
     L"a second @columns line"},
    // TableUnknownColumn
    {L"unbekannte Spalte '%1'",
     L"colonne inconnue '%1'",
     L"colonna sconosciuta '%1'",
     L"unknown column '%1'"},
    // TableColumnTwice
    {L"Spalte '%1' zweimal angegeben",
     L"colonne '%1' indiquée deux fois",
     L"colonna '%1' indicata due volte",
     L"column '%1' given twice"},
    // TableColumnMissing
    {L"Spalte '%1' fehlt",
     L"colonne '%1' manquante",
     L"colonna '%1' mancante",
     L"column '%1' missing"},
    // TableUnknownDirective
    {L"unbekannte Anweisung '%1'",
     L"directive inconnue '%1'",
     L"direttiva sconosciuta '%1'",
     L"unknown directive '%1'"},
    // TableTariffDate
    {L"@tariff, Feld %1: '%2' ist kein Datum JJJJ-MM-TT",
     L"@tariff, champ %1: '%2' n'est pas une date AAAA-MM-JJ",
     L"@tariff, campo %1: '%2' non è una data AAAA-MM-GG",
     L"@tariff, field %1: '%2' is no date YYYY-MM-DD"},
    // TableColumnDate
    {L"%1: '%2' ist kein Datum JJJJ-MM-TT",
     L"%1: '%2' n'est pas une date AAAA-MM-JJ",
     L"%1: '%2' non è una data AAAA-MM-GG",
     L"%1: '%2' is no date YYYY-MM-DD"},
    // TableNoNumber
    {L"%1: '%2' ist keine Zahl",
     L"%1: '%2' n'est pas un nombre",
     L"%1: '%2' non è un numero",
     L"%1: '%2' is no number"},
    // TableNoWholeNumber
    {L"%1: '%2' ist keine ganze Zahl",
     L"%1: '%2' n'est pas un nombre entier",
     L"%1: '%2' non è un numero intero",
     L"%1: '%2' is no whole number"},
    // TableFieldCount
    {L"%1 Felder, wo @columns %2 nennt",
     L"%1 champs là où @columns en nomme %2",
     L"%1 campi dove @columns ne nomina %2",
     L"%1 fields where @columns names %2"},
    // TableEmptyTariffOrCode
    {L"Tarif oder Code ist leer",
     L"tarif ou code vide",
     L"tariffa o codice vuoti",
     L"empty tariff or code"},
    // TableNegativeLimit
    {L"%1: eine negative Grenze",
     L"%1: une limite négative",
     L"%1: un limite negativo",
     L"%1: a negative limit"},
};
// This checks the number of rows but not their order. A message added in the middle of the enum
// needs its row at the same place here, or later messages show the wrong text.
static_assert(std::size(kMessages) == size_t(Message::Count), "one row of texts for each message");

// An address inside this component's library, for its folder.
void ModuleAnchor() {}

}  // namespace

// Replaces %1 to %9 with the inserts in one pass. Inserted text is not scanned again, so a code
// that itself contains "%1" appears unchanged. A language outside 1 to 4 gets the German text.
std::wstring FormatMessage(Message id, LONG language, const std::vector<std::wstring>& inserts) {
    LONG index = (language >= 1 && language <= 4) ? language - 1 : 0;
    std::wstring text = kMessages[static_cast<int>(id)][index];
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'%' && i + 1 < text.size() && text[i + 1] >= L'1' && text[i + 1] <= L'9') {
            size_t n = size_t(text[i + 1] - L'1');
            // A placeholder without an insert vanishes from the text: with two inserts, "%3"
            // leaves nothing.
            if (n < inserts.size()) out += inserts[n];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Uses to_chars because it ignores the locale and gives the shortest text that reads back as the
// same value: 3.0 gives "3" and 2.5 gives "2.5", but 100000 gives "1e+05", as that is shorter.
std::wstring NumberText(double value) {
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::wstring(buf, ptr) : std::wstring();
}

std::wstring DateText(DATE date) {
    SYSTEMTIME st{};
    // A date outside the range that the conversion accepts is shown as its raw number, so the
    // message still tells which value was passed.
    if (!VariantTimeToSystemTime(date, &st)) return NumberText(date);
    wchar_t buf[16];
    // Ten characters and the terminator fit the buffer of 16. A time of day is dropped: 45457.75
    // gives "14.06.2024".
    std::swprintf(buf, 16, L"%02u.%02u.%04u", unsigned(st.wDay), unsigned(st.wMonth), unsigned(st.wYear));
    return buf;
}

// 0.125 becomes 12.5, then 13, then 0.13, and -0.125 becomes -0.13, so a charge and its reversal
// still cancel out after rounding.
double RoundCents(double value) { return std::round(value * 100.0) / 100.0; }

// "Set Parameter (X)" folds to "setparameter(x)" and matches. Only A to Z are lower-cased and only
// the space character is skipped, so a tab inside the word prevents a match. The text may stand
// anywhere in the code.
bool IsParameterCode(const std::wstring& code) {
    std::wstring folded;
    for (wchar_t c : code) {
        if (c == L' ') continue;
        folded += (c >= L'A' && c <= L'Z') ? wchar_t(c - L'A' + L'a') : c;
    }
    return folded.find(L"setparameter(") != std::wstring::npos;
}

std::string TablePath(const std::wstring& component) {
    namespace fs = std::filesystem;
    // ModuleAnchor has internal linkage, so its address lies in the library this code is linked
    // into. That makes the default folder the component's own.
    const void* anchor = reinterpret_cast<const void*>(&ModuleAnchor);
    std::string settings = sys::DataFolder() + "/validators.ini";
    std::wstring named = ini::GetString(settings, component, L"Table", L"");
    if (named.empty()) return sys::ModuleFolder(anchor) + "/" + sys::ToUtf8(component) + ".csv";
    fs::path path = fs::path(sys::ToUtf8(named));
    // With the data folder /data, "tables/lab.csv" becomes /data/tables/lab.csv whatever the
    // current directory of the process is.
    if (path.is_relative()) path = fs::path(settings).parent_path() / path;
    // Normalising works on the text alone and does not need the file to exist. A missing file only
    // shows up when LoadTable reads it.
    return path.lexically_normal().string();
}

CheckerEngine::CheckerEngine(const ComponentInfo& info) : m_info(info) {}

// Keeps the number and copies of the inserts, not a finished text, so that the language can still
// change. A later success does not clear the record: ErrorText goes on giving the last refusal.
HRESULT CheckerEngine::Fail(HRESULT code, Message id, std::initializer_list<std::wstring> inserts) {
    m_errorCode = code;
    m_error = id;
    m_errorInserts.assign(inserts.begin(), inserts.end());
    // Drops the detail of an earlier table fault, which ErrorText would otherwise add to this
    // unrelated refusal.
    m_tableError.reset();
    return code;
}

std::wstring CheckerEngine::ErrorText() const {
    if (!m_error) return std::wstring();
    if (!m_tableError) return FormatMessage(*m_error, Language(), m_errorInserts);
    // The table's fault is a message of its own, read in the same language.
    std::vector<std::wstring> inserts = m_errorInserts;
    // The table messages have three placeholders but LoadTable stores only name and path. The
    // fault, worded here, becomes the insert for %3.
    inserts.push_back(m_tableError->Text(Language()));
    return FormatMessage(*m_error, Language(), inserts);
}

HRESULT CheckerEngine::LoadTable() {
    std::string path = TablePath(m_info.name);
    // The table is read into a local and handed over only on success. After a failure m_table is
    // still null, so the next Open tries again and can succeed once the file has been mended.
    auto table = std::make_unique<TariffTable>();
    TableError error;
    if (!LoadTariffTable(path, table.get(), &error)) {
        Fail(enCheckerTableError, error.unreadable ? Message::TableUnreadable : Message::TableInvalid,
             {m_info.name, sys::FromUtf8(path)});
        // Has to come after Fail, which clears m_tableError.
        m_tableError = std::move(error);
        return m_errorCode;
    }
    m_table = std::move(table);
    return S_OK;
}

HRESULT CheckerEngine::Open(LONG dataLanguage) {
    // Data languages end at 3, whereas SetLanguage also accepts 4 for the texts of messages.
    if (dataLanguage < 1 || dataLanguage > 3)
        return Fail(enCheckerBadArgument, Message::BadLanguage, {m_info.name, std::to_wstring(dataLanguage)});
    // Close keeps the table, so a changed file or Table= setting has no effect on an engine that
    // has loaded once. This also keeps the row pointers in m_totals valid across Close and Open.
    if (!m_table) {
        HRESULT hr = LoadTable();
        if (hr != S_OK) return hr;
    }
    // State changes only after every check has passed. On an engine opened with language 2,
    // Open(5) is refused and the session stays open in language 2.
    m_dataLanguage = dataLanguage;
    m_open = true;
    return S_OK;
}

// Records the refusal itself, so callers just return the result. An open session implies a loaded
// table, because Open sets m_open only after loading and nothing here releases m_table; NextCode
// and Find rely on this when they use it without a test.
HRESULT CheckerEngine::RequireOpen() {
    return m_open ? S_OK : Fail(enCheckerNotOpen, Message::NotOpen, {m_info.name});
}

// Works without an open session. The value is written into the shared cell and the pointer is
// kept, so objects that hold LanguageCell see the new language; a fresh pointer would cut them
// off.
HRESULT CheckerEngine::SetLanguage(LONG language) {
    if (language < 1 || language > 4)
        return Fail(enCheckerBadArgument, Message::BadLanguage, {m_info.name, std::to_wstring(language)});
    *m_language = language;
    return S_OK;
}

std::wstring CheckerEngine::NameText() const { return std::wstring(m_info.name) + L" Copyright \u00A9 by Rechnova"; }

// The table survives Close, so the version can still be read afterwards.
std::wstring CheckerEngine::FurtherText() const { return m_table ? m_table->version : std::wstring(); }

// The position goes back to the start even if NextCode then refuses because the session is not
// open.
HRESULT CheckerEngine::FirstCode(TariffInfo* entry) {
    m_nextCode = 0;
    return NextCode(entry);
}

HRESULT CheckerEngine::NextCode(TariffInfo* entry) {
    *entry = TariffInfo();
    HRESULT hr = RequireOpen();
    if (hr != S_OK) return hr;
    // The end of the list is no failure, so nothing is recorded and ErrorText does not change. The
    // position stays at the end: with two tariffs the calls give S_OK, S_OK and then S_FALSE until
    // FirstCode is called.
    if (m_nextCode >= m_table->tariffs.size()) return S_FALSE;
    *entry = m_table->tariffs[m_nextCode++];
    return S_OK;
}

// The row found belongs to m_table, so callers must not free it, and it lives as long as the
// engine. After any refusal the pointer is null.
HRESULT CheckerEngine::Find(const std::wstring& tariff, const std::wstring& code, DATE date, bool requireListed,
                            const TariffRow** row) {
    *row = nullptr;
    HRESULT hr = RequireOpen();
    if (hr != S_OK) return hr;
    // Tested before the lookup, so an unlisted tariff is reported as such and not as an unknown
    // code.
    if (requireListed && !m_table->ServesTariff(tariff))
        return Fail(enCheckerTariffNotServed, Message::TariffNotServed, {m_info.name, tariff});
    bool known = false;
    *row = m_table->Find(tariff, code, date, &known);
    if (*row) return S_OK;
    // The code exists but has no row for this date. A code whose last row ends on 31.12.2023,
    // asked for on 14.06.2024, lands here and not among the unknown codes.
    if (known) return Fail(enCheckerCodeNotValid, Message::CodeNotValid, {m_info.name, code, DateText(date)});
    if (tariff.empty()) return Fail(enCheckerUnknownCode, Message::UnknownCode, {m_info.name, code});
    return Fail(enCheckerUnknownCode, Message::UnknownCodeTariff, {m_info.name, code, tariff});
}

void CheckerEngine::Count(const TariffRow& row, double quantity, double amount, double amountMT, double amountTT) {
    // The key is the row's address, so the row must be the one Find returned; a copy would start a
    // total of its own. A code with two rows for different periods has two totals, each held
    // against its own row's limit.
    CodeTotal& total = m_totals[&row];
    total.row = &row;
    total.quantity += quantity;
    total.amount += amount;
    total.amountMT += amountMT;
    total.amountTT += amountTT;
    total.count += 1;
}

// Reads the totals without changing them, so it can be called for one tariff after another. A
// limit of 0 means no limit. With a limit of 3, quantities 2 and 2 make 4 and are refused, while 5
// and -2 make 3 and pass. The absolute value holds reversals beyond the limit to the same rule.
HRESULT CheckerEngine::CheckInvoice(const std::wstring& tariff, CodeTotal* sum) {
    *sum = CodeTotal();
    for (const auto& [row, total] : m_totals) {
        if (!tariff.empty() && row->tariff != tariff) continue;
        // A small margin keeps fractional quantities that add up to the limit inside it.
        if (row->maxPerInvoice > 0.0 && std::fabs(total.quantity) > row->maxPerInvoice + 1e-7)
            return Fail(enCheckerLimitExceeded, Message::LimitExceeded,
                        {m_info.name, row->code, NumberText(row->maxPerInvoice), NumberText(std::fabs(total.quantity))});
        sum->quantity += total.quantity;
        sum->amount += total.amount;
        sum->amountMT += total.amountMT;
        sum->amountTT += total.amountTT;
        sum->count += total.count;
    }
    // Rounding comes once, after adding up. Three amounts of 0.125 make 0.375 and give 0.38;
    // rounded one by one they would give 0.39. Quantities are not rounded.
    sum->amount = RoundCents(sum->amount);
    sum->amountMT = RoundCents(sum->amountMT);
    sum->amountTT = RoundCents(sum->amountTT);
    return S_OK;
}

// Leaves the session open and keeps table, languages, case data and list position. Resetting
// m_last also sets present to false, so values of the previous service are not taken for current
// ones.
void CheckerEngine::ResetSession() {
    m_totals.clear();
    m_last = CheckedService();
}

}  // namespace rechnova::validators
