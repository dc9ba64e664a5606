// The texts of the Swiss QR-bill: its character set, cuts between words and the country codes,
// the codes judged against the Debian iso-codes table of ISO 3166-1.
#include <rechnova/qrbilltext.h>
#include <rechnova/textconv.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe) return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

// Every officially assigned country of iso-codes: its alpha-3 code gives its alpha-2 code, its
// alpha-2 code itself; letter case and blanks at the ends aside.
TEST(QrBillCountryCodes, AgreeWithTheIsoCodesTable) {
    std::istringstream rows(Output(
        "python3 -c \"import json\n"
        "for c in json.load(open('/usr/share/iso-codes/json/iso_3166-1.json'))['3166-1']: "
        "print(c['alpha_3'], c['alpha_2'])\""));
    int countries = 0;
    for (std::string alpha3, alpha2; rows >> alpha3 >> alpha2; ++countries) {
        EXPECT_EQ(rechnova::Alpha2CountryCode(Wide(alpha3)), Wide(alpha2)) << alpha3;
        EXPECT_EQ(rechnova::Alpha2CountryCode(Wide(alpha2)), Wide(alpha2)) << alpha2;
    }
    EXPECT_EQ(countries, 249);
    const struct {
        const wchar_t* given;
        const wchar_t* alpha2;  // empty: no country
        const wchar_t* carried;
    } cases[] = {
        {L"AUT", L"AT", L"AT"}, {L"aut", L"AT", L"AT"}, {L" PRT ", L"PT", L"PT"}, {L"SWE", L"SE", L"SE"},
        {L"DEU", L"DE", L"DE"}, {L"ch", L"CH", L"CH"},  {L"XYZ", L"", L"XYZ"},    {L"NDF", L"", L"NDF"},
        {L"XX", L"", L"XX"},    {L"A", L"", L"A"},      {L"", L"", L""},          {L"AÜT", L"", L"AÜT"},
        {L"CHE", L"CH", L"CH"}, {L"xk", L"XK", L"XK"},  {L"XKX", L"XK", L"XK"},  // Kosovo, as its banks use it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rechnova::Alpha2CountryCode(c.given), c.alpha2) << int(c.given[0]);
        EXPECT_EQ(rechnova::QrBillCountryCode(c.given), c.carried) << int(c.given[0]);
        // Stored, written and printed: the alpha-2 code, or a code of no country as given.
        EXPECT_EQ(rechnova::CountryCodeForm(c.given), *c.alpha2 ? std::wstring(c.alpha2) : std::wstring(c.given));
    }
    // Beside a postcode: the alpha-2 code, none for Switzerland or blanks, a code of no country
    // without its blanks.
    const struct {
        const wchar_t* given;
        const wchar_t* foreign;
    } beside[] = {{L" de", L"DE"}, {L"Ch", L""}, {L"CHE ", L""}, {L"  ", L""}, {L"", L""},
                  {L"ZZ ", L"ZZ"}, {L"XKX", L"XK"}, {L"\tAUT\n", L"AT"}};
    for (const auto& c : beside) EXPECT_EQ(rechnova::ForeignCountryCode(c.given), c.foreign) << int(c.given[0]);
}

TEST(QrBillText, KeepsTheSetAndReplacesTheRest) {
    const struct {
        const wchar_t* given;
        const wchar_t* carried;
    } cases[] = {
        {L"Rechnung \u201EM\u00E4rz\u201C \u2013 Betrag \u20AC \u2026 Ende", L"Rechnung \"M\u00E4rz\" - Betrag \u20AC ... Ende"},
        {L"\u201A\u2018\u2019\u201D\u2014", L"\"''\"-"},
        {L"\u0141\u00F3d\u017A \u0218\u0219\u021A\u021B", L"\u0141\u00F3d\u017A \u0218\u0219\u021A\u021B"},  // kept
        {L"Mu\u0308ller", L"M\u00FCller"},                   // composed
        {L"\u01D8 \u1EA1", L"\u00FC a"},                      // Latin letters outside the set: base letters
        {L"a\u05D0b \U0001F642 \u2122", L"a.b . ."},           // anything else: a full stop
        {L"line\r\nbreak\ttab", L"line  break tab"},          // control characters: blanks
    };
    for (const auto& c : cases) EXPECT_EQ(rechnova::QrBillText(c.given), c.carried);
}

// A person's name line: the given names shorten before the family name.
TEST(QrBillText, PersonNameLineShortensGivenNamesFirst) {
    const std::wstring family80(80, L'x');
    const struct {
        const wchar_t* given;
        std::wstring family;
        std::wstring line;
    } cases[] = {
        {L"Anna", L"Muster", L"Anna Muster"},
        {L"Anna-Maria Katharina Josefine Antonia", L"Vonderweid-Br\u00FChlmann-Oberholzer-Ritz",
         L"Anna-Maria Katharina Josefine Vonderweid-Br\u00FChlmann-Oberholzer-Ritz"},
        {L"Anna-Maria", std::wstring(60, L'y'), L"Anna " + std::wstring(60, L'y')},
        {L"Annamaria", std::wstring(64, L'y'), L"A. " + std::wstring(64, L'y')},
        {L"Anna", family80, L"Anna " + std::wstring(64, L'x') + L"\u2026"},
        // The initial is the first letter with its marks (no composed form holds L with a ring below).
        {L"L\u0325ukas", std::wstring(64, L'y'), L"L\u0325. " + std::wstring(64, L'y')},
    };
    for (const auto& c : cases) {
        const std::wstring line = rechnova::PersonNameLine(c.given, c.family, 70);
        EXPECT_EQ(line, c.line) << rechnova::Utf8FromWide(c.given);
        EXPECT_LE(line.size(), 70u);
    }
}

TEST(QrBillText, CutsBetweenWords) {
    const struct {
        const wchar_t* text;
        size_t max;
        const wchar_t* kept;
        bool cut;
    } cases[] = {
        {L"Allgemeine Innere Medizin und Chirurgie AG Zh", 35, L"Allgemeine Innere Medizin und", true},
        {L"Kappel am Rhein", 15, L"Kappel am Rhein", false},
        {L"Kappel am Rhein", 14, L"Kappel am", true},
        {L"Kappel am Rhein", 10, L"Kappel am", true},   // the blank after "am" at the limit
        {L"Kappel am Rhein", 9, L"Kappel am", true},
        {L"Kappel am Rhein", 8, L"Kappel", true},
        {L"Rindfleischetikettierung", 10, L"Rindfleis\u2026", true},  // one word longer than the limit
        {L"", 5, L"", false},
        // A cut between words that keeps less than half the room cuts at the limit instead.
        {L"Anna Vonderweidbr\u00FChlmannoberholzer", 20, L"Anna Vonderweidbr\u00FCh\u2026", true},
        {L"Vonderweid-Br\u00FChlmann-Oberholzer", 25, L"Vonderweid-Br\u00FChlmann-", true},  // after a hyphen
        // Never inside a grapheme: u and its diaeresis, a flag's two halves stay together.
        {L"ABCDEFGHu\u0308xyz", 10, L"ABCDEFGH\u2026", true},
        {L"ABCDEFGH\U0001F1E8\U0001F1EDxyz", 10, L"ABCDEFGH\u2026", true},
        {L"ABCDEFGHIJK", 10, L"ABCDEFGHI\u2026", true},
        // A mark after a hyphen belongs to it: the cut between words goes before the two.
        {L"ABCDEFGH-\u0301xyz", 10, L"ABCDEFGH", true},
        // A joiner sequence at the limit is kept whole or left out whole.
        {L"ABCDEFG\U0001F469\u200D\U0001F4BBxyz", 10, L"ABCDEFG\u2026", true},
    };
    for (const auto& c : cases) {
        bool cut = !c.cut;
        EXPECT_EQ(rechnova::CutAtWord(c.text, c.max, &cut), c.kept) << c.max;
        EXPECT_EQ(cut, c.cut) << c.max;
    }
}
