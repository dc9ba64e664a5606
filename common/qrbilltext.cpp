// The texts of the Swiss QR-bill: its character set and the country codes.
#include <rechnova/qrbilltext.h>

#include <rechnova/textconv.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace rechnova {

namespace {

// The officially assigned codes of ISO 3166-1 (249 countries) and Kosovo's XK/XKX, the
// user-assigned code that its banks, the IBAN registry and the payment networks use (a party in
// Kosovo has no other code to give). Five letters a country: its alpha-3 code, then its alpha-2
// code; sorted by the alpha-3 code.
constexpr char kCodes[] =
    "ABWAWAFGAFAGOAOAIAAIALAAXALBALANDADAREAEARGARARMAMASMASATAAQ"
    "ATFTFATGAGAUSAUAUTATAZEAZBDIBIBELBEBENBJBESBQBFABFBGDBDBGRBG"
    "BHRBHBHSBSBIHBABLMBLBLRBYBLZBZBMUBMBOLBOBRABRBRBBBBRNBNBTNBT"
    "BVTBVBWABWCAFCFCANCACCKCCCHECHCHLCLCHNCNCIVCICMRCMCODCDCOGCG"
    "COKCKCOLCOCOMKMCPVCVCRICRCUBCUCUWCWCXRCXCYMKYCYPCYCZECZDEUDE"
    "DJIDJDMADMDNKDKDOMDODZADZECUECEGYEGERIERESHEHESPESESTEEETHET"
    "FINFIFJIFJFLKFKFRAFRFROFOFSMFMGABGAGBRGBGEOGEGGYGGGHAGHGIBGI"
    "GINGNGLPGPGMBGMGNBGWGNQGQGRCGRGRDGDGRLGLGTMGTGUFGFGUMGUGUYGY"
    "HKGHKHMDHMHNDHNHRVHRHTIHTHUNHUIDNIDIMNIMINDINIOTIOIRLIEIRNIR"
    "IRQIQISLISISRILITAITJAMJMJEYJEJORJOJPNJPKAZKZKENKEKGZKGKHMKH"
    "KIRKIKNAKNKORKRKWTKWLAOLALBNLBLBRLRLBYLYLCALCLIELILKALKLSOLS"
    "LTULTLUXLULVALVMACMOMAFMFMARMAMCOMCMDAMDMDGMGMDVMVMEXMXMHLMH"
    "MKDMKMLIMLMLTMTMMRMMMNEMEMNGMNMNPMPMOZMZMRTMRMSRMSMTQMQMUSMU"
    "MWIMWMYSMYMYTYTNAMNANCLNCNERNENFKNFNGANGNICNINIUNUNLDNLNORNO"
    "NPLNPNRUNRNZLNZOMNOMPAKPKPANPAPCNPNPERPEPHLPHPLWPWPNGPGPOLPL"
    "PRIPRPRKKPPRTPTPRYPYPSEPSPYFPFQATQAREUREROURORUSRURWARWSAUSA"
    "SDNSDSENSNSGPSGSGSGSSHNSHSJMSJSLBSBSLESLSLVSVSMRSMSOMSOSPMPM"
    "SRBRSSSDSSSTPSTSURSRSVKSKSVNSISWESESWZSZSXMSXSYCSCSYRSYTCATC"
    "TCDTDTGOTGTHATHTJKTJTKLTKTKMTMTLSTLTONTOTTOTTTUNTNTURTRTUVTV"
    "TWNTWTZATZUGAUGUKRUAUMIUMURYUYUSAUSUZBUZVATVAVCTVCVENVEVGBVG"
    "VIRVIVNMVNVUTVUWLFWFWSMWSXKXXKYEMYEZAFZAZMBZMZWEZW";
constexpr size_t kCount = (sizeof kCodes - 1) / 5;

bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// The characters of the QR-bill's set.
bool IsPermitted(char32_t c) {
    return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0x17F) || (c >= 0x218 && c <= 0x21B) || c == 0x20AC;
}

std::wstring_view Trimmed(std::wstring_view code) {
    while (!code.empty() && IsBlank(code.front())) code.remove_prefix(1);
    while (!code.empty() && IsBlank(code.back())) code.remove_suffix(1);
    return code;
}

}  // namespace

std::wstring Alpha2CountryCode(std::wstring_view code) {
    code = Trimmed(code);
    if (code.size() != 2 && code.size() != 3) return L"";
    char upper[4] = {};
    for (size_t i = 0; i < code.size(); ++i) {
        const wchar_t c = code[i];
        if (c >= L'a' && c <= L'z')
            upper[i] = static_cast<char>(c - L'a' + 'A');
        else if (c >= L'A' && c <= L'Z')
            upper[i] = static_cast<char>(c);
        else
            return L"";
    }
    for (size_t i = 0; i < kCount; ++i) {
        const char* entry = kCodes + 5 * i;
        const bool match = code.size() == 3 ? std::memcmp(entry, upper, 3) == 0 : std::memcmp(entry + 3, upper, 2) == 0;
        if (match) return std::wstring{static_cast<wchar_t>(entry[3]), static_cast<wchar_t>(entry[4])};
    }
    return L"";
}

std::wstring CountryCodeForm(std::wstring_view code) {
    std::wstring alpha2 = Alpha2CountryCode(code);
    return alpha2.empty() ? std::wstring(code) : alpha2;
}

std::wstring ForeignCountryCode(std::wstring_view code) {
    // Trimmed first: a code of blanks is no code (never an empty countrycode attribute or a
    // "-" before the postcode), and a code of no country stands without its blanks.
    std::wstring form = CountryCodeForm(Trimmed(code));
    return form == L"CH" ? std::wstring() : form;
}

std::wstring QrBillText(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (const char32_t c : ComposedText(text)) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            out += L' ';  // a line break would shift every later field to another line
        else if (IsPermitted(c))
            out += static_cast<wchar_t>(c);
        else
            out += L'.';  // never on a road that asked FirstCharacterQrBillRefuses first
    }
    return out;
}

char32_t FirstCharacterQrBillRefuses(std::wstring_view text) {
    for (const char32_t c : ComposedText(text)) {
        if (c == L'\t' || c == L'\r' || c == L'\n') continue;
        if (!IsPermitted(c)) return c;
    }
    return 0;
}

std::wstring SplitHouseNumber(const std::wstring& street, std::wstring& houseNumber) {
    houseNumber.clear();
    // A no-break space (as copied from a printed address) parts street and number as a blank does.
    const auto parts = [](wchar_t c) { return IsBlank(c) || c == L'\u00A0'; };
    const auto trimmed = [&](std::wstring_view text) {
        while (!text.empty() && parts(text.front())) text.remove_prefix(1);
        while (!text.empty() && parts(text.back())) text.remove_suffix(1);
        return std::wstring(text);
    };
    const std::wstring s = trimmed(street);
    const long length = static_cast<long>(s.size());
    long p = -1;
    for (long i = length - 1; i >= 1; --i) {
        if (s[i] >= L'0' && s[i] <= L'9') {
            p = i;
        } else if (parts(s[i])) {
            if (p > 0) p = i;
            break;
        }
    }
    if (p == -1 || length - p > 15) return street;
    houseNumber = trimmed(std::wstring_view(s).substr(static_cast<size_t>(p)));
    return trimmed(std::wstring_view(s).substr(0, static_cast<size_t>(p)));
}

bool BreaksBefore(std::wstring_view text, size_t at) {
    if (at == 0 || at >= text.size()) return false;
    return IsBlank(text[at]) || text[at - 1] == L'-' || text[at - 1] == L'/';
}

std::wstring CutAtWord(std::wstring_view text, size_t max, bool* cut, std::wstring_view mark) {
    if (cut) *cut = text.size() > max;
    if (text.size() <= max) return std::wstring(text);
    // The last place between words within `max`: before a blank, after a hyphen or a slash.
    size_t end = 0;
    for (size_t i = 1; i <= max; ++i)
        if (BreaksBefore(text, i)) end = i;
    while (end > 0 && IsBlank(text[end - 1])) --end;
    // A mark or joiner right after a hyphen belongs to it: the cut goes before that grapheme.
    end = GraphemeCut(text, end);
    // Taken only when it keeps at least half of the room; else the text is cut at the limit,
    // on a grapheme boundary, and marked.
    if (2 * end >= max) return std::wstring(text.substr(0, end));
    const size_t room = max > mark.size() ? max - mark.size() : 0;
    size_t at = GraphemeCut(text, room);
    while (at > 0 && IsBlank(text[at - 1])) --at;
    return std::wstring(text.substr(0, at)) + std::wstring(mark.substr(0, std::min(mark.size(), max - at)));
}

std::wstring PersonNameLine(const std::wstring& givenName, const std::wstring& familyName, size_t max,
                            std::wstring_view mark) {
    std::wstring whole = givenName.empty() ? familyName : givenName + L" " + familyName;
    if (whole.size() <= max || givenName.empty()) return CutAtWord(whole, max, nullptr, mark);
    // The given names give way first: cut between words to the room the family name leaves,
    // then to the first one's initial; the family name is cut only when it alone is too long.
    if (familyName.size() + 3 <= max) {
        const size_t room = max - familyName.size() - 1;
        const size_t first = givenName.find_first_of(L" -");
        std::wstring given;
        if (first != std::wstring::npos && first <= room) {
            size_t end = 0;
            for (size_t i = 1; i <= room; ++i)
                if (IsBlank(givenName[i]) || givenName[i - 1] == L'-') end = i;
            while (end > 0 && (IsBlank(givenName[end - 1]) || givenName[end - 1] == L'-')) --end;
            given = givenName.substr(0, end);
        } else {
            // The initial is the first grapheme whole (a letter with its marks).
            size_t initial = 1;
            while (initial < givenName.size() && GraphemeCut(givenName, initial) == 0) ++initial;
            given = givenName.substr(0, initial) + L".";
        }
        return given + L" " + familyName;
    }
    return CutAtWord(whole, max, nullptr, mark);
}

std::wstring QrBillName(bool creditor, bool isCompany, const std::wstring& companyName,
                        const std::wstring& department, const std::wstring& givenName, const std::wstring& familyName) {
    if (!isCompany) return givenName + L" " + familyName;
    if (creditor && (department.empty() || department[0] == L' ')) return companyName + department;
    return companyName + L" " + department;
}

std::wstring QrBillCountryCode(std::wstring_view code) {
    std::wstring alpha2 = Alpha2CountryCode(code);
    if (!alpha2.empty()) return alpha2;
    std::wstring given(Trimmed(code));
    for (wchar_t& c : given)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return given;
}

namespace {

// A character a reader sees: not a control, a format or bidi character, a surrogate, a
// private-use or unassigned code point, nor an invisible one.
bool Shows(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) ||
        c > 0x10FFFF || c == 0xFFF9 || c == 0xFFFA || c == 0xFFFB || c == 0xFFFE || c == 0xFFFF)
        return false;
    if (c <= 0xFFFF && IsInvisibleCharacter(static_cast<wchar_t>(c)) && c != L' ') return false;
    return FirstRefusedCharacter(std::wstring(1, static_cast<wchar_t>(c)), true) == std::wstring_view::npos;
}

}  // namespace

std::wstring CodePointText(char32_t c) {
    wchar_t code[16];
    std::swprintf(code, sizeof code / sizeof code[0], L"U+%04X", static_cast<unsigned>(c));
    return code;
}

std::wstring QuotedCharacter(std::wstring_view text, char32_t c) {
    std::wstring quoted = CodePointText(c);
    const size_t at = text.find(static_cast<wchar_t>(c));
    if (!Shows(c) || at == std::wstring_view::npos) return quoted;
    constexpr size_t kAround = 4;
    const size_t first = at > kAround ? at - kAround : 0;
    const size_t last = std::min(text.size(), at + 1 + kAround);
    std::wstring around = first > 0 ? L"\u2026" : L"";
    for (size_t i = first; i < last; ++i)
        if (Shows(static_cast<char32_t>(text[i]))) around += text[i];
    if (last < text.size()) around += L"\u2026";
    return quoted + L" \u00AB" + static_cast<wchar_t>(c) + L"\u00BB (\u00AB" + around + L"\u00BB)";
}

}  // namespace rechnova
