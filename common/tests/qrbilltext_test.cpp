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

// Every code point that Unicode lists as white space or default ignorable (Perl's character
// properties White_Space and Default_Ignorable_Code_Point) makes an address part missing, alone,
// repeated and as a pair of UTF-16 halves; beside a letter it does not.
TEST(QrBillText, EveryWhiteSpaceOrIgnorableCodePointIsAMissingPart) {
    const std::string listed =
        Output("perl -e 'for my $c (0..0x10FFFF) { next if $c >= 0xD800 && $c <= 0xDFFF; "
               "printf(\"%X\\n\", $c) if chr($c) =~ /[\\p{White_Space}\\p{Default_Ignorable_Code_Point}]/ }'");
    std::istringstream lines(listed);
    ASSERT_FALSE(listed.empty());
    for (std::string line; std::getline(lines, line);) {
        const char32_t c = static_cast<char32_t>(std::stoul(line, nullptr, 16));
        std::wstring one;
        if (c > 0xFFFF) {
            one += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            one += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            EXPECT_TRUE(rechnova::IsMissingText(one)) << "U+" << line << " as UTF-16 halves";
            one = std::wstring(1, static_cast<wchar_t>(c));
        } else {
            one = std::wstring(1, static_cast<wchar_t>(c));
        }
        EXPECT_TRUE(rechnova::IsMissingText(one)) << "U+" << line;
        EXPECT_TRUE(rechnova::IsMissingText(one + L" " + one)) << "U+" << line;
        EXPECT_FALSE(rechnova::IsMissingText(one + L"A" + one)) << "U+" << line;
    }
}

// One text, no stand-in: the set is carried as it is; every other character is named by the
// judgement (FirstCharacterQrBillRefuses) before a payload is built, the typographic dashes,
// quotes and the ellipsis as much as a Greek letter.
TEST(QrBillText, KeepsTheSetAndNamesWhatItCannotCarry) {
    const struct {
        const wchar_t* given;
        const wchar_t* carried;
        char32_t refused;
    } cases[] = {
        {L"\u0141\u00F3d\u017A \u0218\u0219\u021A\u021B \u20AC \u0152 \"x\" - 'y'",
         L"\u0141\u00F3d\u017A \u0218\u0219\u021A\u021B \u20AC \u0152 \"x\" - 'y'", 0},  // kept
        {L"Mu\u0308ller", L"M\u00FCller", 0},                   // composed
        {L"line\r\nbreak\ttab", L"line  break tab", 0},        // line breaks and tabs: blanks
        {L"Rechnung \u2013 17", L"Rechnung . 17", 0x2013},
        {L"Weg \u2014 Nord", L"Weg . Nord", 0x2014},
        {L"\u2018a\u2019", L".a.", 0x2018},
        {L"b\u2019", L"b.", 0x2019},
        {L"\u201Aa", L".a", 0x201A},
        {L"\u201Ca\u201D", L".a.", 0x201C},
        {L"a\u201D", L"a.", 0x201D},
        {L"\u201Ea", L".a", 0x201E},
        {L"Ende \u2026", L"Ende .", 0x2026},
        {L"Mus\u2011ter", L"Mus.ter", 0x2011},
        {L"\u01D8", L".", 0x01D8},                                // Latin Extended-B: no base letter
        {L"a\u05D0b \U0001F642 \u2122", L"a.b . .", 0x05D0},
        {L"bell\u0007", L"bell ", 0x0007},                       // other controls: refused
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rechnova::QrBillText(c.given), c.carried) << rechnova::Utf8FromWide(c.given);
        EXPECT_EQ(rechnova::FirstCharacterQrBillRefuses(c.given), c.refused) << rechnova::Utf8FromWide(c.given);
    }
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
        {L"Bahnhofstrasse/Ecke Kirchweg", 22, L"Bahnhofstrasse/Ecke", true},                 // before a blank
        {L"Bahnhofstrasse-Verl\u00E4ngerung/Ecke", 30, L"Bahnhofstrasse-Verl\u00E4ngerung/", true},  // after a slash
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
