// The tariff table format: values, defaults, validity dates and the faults
// that make a table unusable, each named with its line.
#include "../common/tarifftable.h"

#include <gtest/gtest.h>

using namespace rechnova::validators;

namespace {

// Turns a date literal into a DATE. It uses EXPECT_TRUE because the ASSERT macros return without a
// value and so cannot stand in a function that returns one; a mistyped literal fails the test and
// is printed.
DATE Date(const wchar_t* iso) {
    DATE d = 0.0;
    EXPECT_TRUE(ParseIsoDate(iso, &d)) << iso;
    return d;
}

TEST(TariffTable, ReadsValuesDefaultsAndLists) {
    // Packs the tolerated variations into one table: a UTF-8 byte order mark, a comment line, CRLF
    // mixed with LF, blanks around fields and empty fields. The two rows share tariff and code but
    // have adjoining validity periods, so only the date decides between them.
    const std::string text =
        "\xEF\xBB\xBF# example\r\n"
        "@version;Liste 1\r\n"
        "@tariff;590;Tarif 590;2024;2024-01-01;2024-12-31\n"
        "@columns;tariff;code;unit;factor;unit_tt;obligation;max;from;to;name_de;name_fr;name_it\n"
        "  590 ; 1213 ; 5.5 ; ; 2 ; 2 ; 3 ; 2024-01-01 ; 2024-06-30 ; Massage ; Massage FR ;\n"
        "590;1213;6;0.9;;;;2024-07-01;;Massage neu;;\n";
    TariffTable table;
    TableError error;
    // The streamed message is evaluated only when the assertion fails. It narrows the English text
    // character by character, which is enough for plain ASCII.
    ASSERT_TRUE(ParseTariffTable(text, &table, &error)) << error.line << " " << [&] {
        const std::wstring t = error.Text(4);
        return std::string(t.begin(), t.end());
    }();
    EXPECT_EQ(table.version, L"Liste 1");
    // Must be an ASSERT, because the next lines index tariffs[0].
    ASSERT_EQ(table.tariffs.size(), 1u);
    EXPECT_EQ(table.tariffs[0].name, L"Tarif 590");
    EXPECT_DOUBLE_EQ(table.tariffs[0].validTo, Date(L"2024-12-31"));
    EXPECT_TRUE(table.ServesTariff(L"590"));
    EXPECT_FALSE(table.ServesTariff(L"591"));

    bool known = false;
    // A DATE holds the day in its whole part and the time in its fraction, so + 0.75 means 18:00.
    // The row's last day, 2024-06-30, must count in full, not just up to midnight.
    const TariffRow* first = table.Find(L"590", L"1213", Date(L"2024-06-30") + 0.75, &known);
    ASSERT_NE(first, nullptr);
    EXPECT_DOUBLE_EQ(first->unit, 5.5);
    EXPECT_DOUBLE_EQ(first->unitFactor, 1.0);  // empty: the default
    EXPECT_DOUBLE_EQ(first->unitTT, 2.0);
    // The table has no column for this value at all; a missing column gives the default just as an
    // empty field does.
    EXPECT_DOUBLE_EQ(first->scalingMT, 1.0);
    EXPECT_EQ(first->obligation, 2);
    EXPECT_DOUBLE_EQ(first->maxPerInvoice, 3.0);
    // Languages are numbered 1 German, 2 French, 3 Italian, the same numbers that TableError::Text
    // takes.
    EXPECT_EQ(first->Name(1), L"Massage");
    EXPECT_EQ(first->Name(2), L"Massage FR");
    EXPECT_EQ(first->Name(3), L"Massage");  // empty: the German name

    // An empty tariff searches by code alone. The date is the first day of the second row, so the
    // start of a period is included, and that row's empty end date does not keep it from matching.
    const TariffRow* second = table.Find(L"", L"1213", Date(L"2024-07-01"), &known);
    ASSERT_NE(second, nullptr);
    EXPECT_DOUBLE_EQ(second->unit, 6.0);
    // No row covers 2023-12-31, yet known is true because the pair 590 and 1213 exists. This lets
    // a caller tell a code outside its validity from an unknown one.
    EXPECT_EQ(table.Find(L"590", L"1213", Date(L"2023-12-31"), &known), nullptr);
    EXPECT_TRUE(known);
    // The code exists, but not under 591, so it counts as unknown. known was true from the
    // previous call, so Find has to reset it.
    EXPECT_EQ(table.Find(L"591", L"1213", Date(L"2024-07-01"), &known), nullptr);
    EXPECT_FALSE(known);
    EXPECT_EQ(table.Find(L"", L"1214", Date(L"2024-07-01"), &known), nullptr);
    EXPECT_FALSE(known);
}

// Each fault, named with its line, in every module language from the components' message table.
TEST(TariffTable, FaultsNameTheirLineInTheModuleLanguage) {
    const std::string columns = "@columns;tariff;code;unit;name_de\n";
    struct Case {
        std::string text;
        size_t line;
        std::wstring german, french, italian, english;
    } cases[] = {
        {"317;1;2;x\n", 1, L"Zeile 1: eine Datenzeile vor der Zeile @columns",
         L"ligne 1: une ligne de données avant la ligne @columns", L"riga 1: una riga di dati prima della riga @columns",
         L"line 1: a data line before the @columns line"},
        {"", 0, L"keine Zeile @columns", L"aucune ligne @columns", L"nessuna riga @columns", L"no @columns line"},
        {"@version;a;b\n", 1, L"Zeile 1: @version verlangt genau ein Feld", L"ligne 1: @version exige exactement un champ",
         L"riga 1: @version richiede esattamente un campo", L"line 1: @version takes one field"},
        {"@columns;tariff;code;prise;name_de\n", 1, L"Zeile 1: unbekannte Spalte 'prise'",
         L"ligne 1: colonne inconnue 'prise'", L"riga 1: colonna sconosciuta 'prise'", L"line 1: unknown column 'prise'"},
        {"@columns;tariff;unit;name_de\n", 1, L"Zeile 1: Spalte 'code' fehlt", L"ligne 1: colonne 'code' manquante",
         L"riga 1: colonna 'code' mancante", L"line 1: column 'code' missing"},
        {"@columns;tariff;code;code;name_de\n", 1, L"Zeile 1: Spalte 'code' zweimal angegeben",
         L"ligne 1: colonne 'code' indiquée deux fois", L"riga 1: colonna 'code' indicata due volte",
         L"line 1: column 'code' given twice"},
        {columns + columns, 2, L"Zeile 2: eine zweite Zeile @columns", L"ligne 2: une deuxième ligne @columns",
         L"riga 2: una seconda riga @columns", L"line 2: a second @columns line"},
        {columns + "317;1;2\n", 2, L"Zeile 2: 3 Felder, wo @columns 4 nennt", L"ligne 2: 3 champs là où @columns en nomme 4",
         L"riga 2: 3 campi dove @columns ne nomina 4", L"line 2: 3 fields where @columns names 4"},
        {columns + "317;1;1,5;x\n", 2, L"Zeile 2: unit: '1,5' ist keine Zahl", L"ligne 2: unit: '1,5' n'est pas un nombre",
         L"riga 2: unit: '1,5' non è un numero", L"line 2: unit: '1,5' is no number"},
        {columns + "317;1;nan;x\n", 2, L"Zeile 2: unit: 'nan' ist keine Zahl", L"ligne 2: unit: 'nan' n'est pas un nombre",
         L"riga 2: unit: 'nan' non è un numero", L"line 2: unit: 'nan' is no number"},
        {"@columns;tariff;code;obligation;name_de\n317;1;1.5;x\n", 2, L"Zeile 2: obligation: '1.5' ist keine ganze Zahl",
         L"ligne 2: obligation: '1.5' n'est pas un nombre entier", L"riga 2: obligation: '1.5' non è un numero intero",
         L"line 2: obligation: '1.5' is no whole number"},
        {columns + ";1;2;x\n", 2, L"Zeile 2: Tarif oder Code ist leer", L"ligne 2: tarif ou code vide",
         L"riga 2: tariffa o codice vuoti", L"line 2: empty tariff or code"},
        {"@tariff;590;name;2024;2024-02-30\n", 1, L"Zeile 1: @tariff, Feld 4: '2024-02-30' ist kein Datum JJJJ-MM-TT",
         L"ligne 1: @tariff, champ 4: '2024-02-30' n'est pas une date AAAA-MM-JJ",
         L"riga 1: @tariff, campo 4: '2024-02-30' non è una data AAAA-MM-GG",
         L"line 1: @tariff, field 4: '2024-02-30' is no date YYYY-MM-DD"},
        {"@columns;tariff;code;to;name_de\n317;1;31.12.2024;x\n", 2, L"Zeile 2: to: '31.12.2024' ist kein Datum JJJJ-MM-TT",
         L"ligne 2: to: '31.12.2024' n'est pas une date AAAA-MM-JJ", L"riga 2: to: '31.12.2024' non è una data AAAA-MM-GG",
         L"line 2: to: '31.12.2024' is no date YYYY-MM-DD"},
        {"@tariff;590\n", 1, L"Zeile 1: @tariff verlangt 3 bis 5 Felder", L"ligne 1: @tariff exige de 3 à 5 champs",
         L"riga 1: @tariff richiede da 3 a 5 campi", L"line 1: @tariff takes 3 to 5 fields"},
        {"@tariff;;name;2024\n", 1, L"Zeile 1: @tariff ohne Tariftyp", L"ligne 1: @tariff sans type de tarif",
         L"riga 1: @tariff senza tipo di tariffa", L"line 1: @tariff without a tariff type"},
        {"@versio;x\n", 1, L"Zeile 1: unbekannte Anweisung '@versio'", L"ligne 1: directive inconnue '@versio'",
         L"riga 1: direttiva sconosciuta '@versio'", L"line 1: unknown directive '@versio'"},
        {"@columns;tariff;code;max;name_de\n317;1;-1;x\n", 2, L"Zeile 2: max: eine negative Grenze",
         L"ligne 2: max: une limite négative", L"riga 2: max: un limite negativo", L"line 2: max: a negative limit"},
    };
    for (const Case& c : cases) {
        // Prints the table text with a failure, since the cases share the same assertions.
        SCOPED_TRACE(c.text);
        // Fresh objects for each case, so that nothing from the previous fault can satisfy the
        // checks.
        TariffTable table;
        TableError error;
        EXPECT_FALSE(ParseTariffTable(c.text, &table, &error));
        // The file-level flag stays false here: the text was read, only its content is faulty.
        EXPECT_FALSE(error.unreadable);
        // Lines count from 1. The empty text expects 0, because a missing @columns heading belongs
        // to no line.
        EXPECT_EQ(error.line, c.line);
        // One error object yields the message in all four languages, so the language is chosen
        // when the text is asked for, not when parsing.
        EXPECT_EQ(error.Text(1), c.german);
        EXPECT_EQ(error.Text(2), c.french);
        EXPECT_EQ(error.Text(3), c.italian);
        EXPECT_EQ(error.Text(4), c.english);
    }
}

// Accepts only the full YYYY-MM-DD form of a day that exists in the calendar.
TEST(TariffTable, IsoDates) {
    DATE d = 0;
    EXPECT_TRUE(ParseIsoDate(L"2009-07-01", &d));
    // DATE counts days from 1899-12-30: 2009-01-01 is 39814, and the 181 days from January to June
    // bring 2009-07-01 to 39995.
    EXPECT_DOUBLE_EQ(d, 39995.0);
    // In turn: a one-digit month, 29 February in a year that is not a leap year, month 13, no
    // hyphens, a letter in the day, and empty text.
    for (const wchar_t* bad : {L"2009-7-01", L"2009-02-29", L"2009-13-01", L"20090701", L"2009-07-0x", L""}) {
        // testing::Message can stream a wide string, which puts the rejected text into the trace.
        SCOPED_TRACE(testing::Message() << bad);
        EXPECT_FALSE(ParseIsoDate(bad, &d));
    }
}

// Covers faults of the file itself as opposed to its content: unreadable is set, and the message
// gives the cause without a line number.
TEST(TariffTable, MissingFileIsUnreadable) {
    TariffTable table;
    TableError error;
    EXPECT_FALSE(LoadTariffTable("/nonexistent/table.csv", &table, &error));
    EXPECT_TRUE(error.unreadable);
    EXPECT_EQ(error.Text(1), L"die Datei fehlt");
    EXPECT_EQ(error.Text(2), L"le fichier n'existe pas");
    // A path that exists but is a directory must fail too, with a cause of its own. table and
    // error are reused, so this load has to replace the earlier message. The check relies on a
    // system where /tmp is a directory.
    EXPECT_FALSE(LoadTariffTable("/tmp", &table, &error));
    EXPECT_TRUE(error.unreadable);
    EXPECT_EQ(error.Text(1), L"das ist keine Datei");
    EXPECT_EQ(error.Text(3), L"non è un file");
}

}  // namespace
