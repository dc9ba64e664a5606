// XML version detection over the sample files and small fixtures.
#include "shell/xmlversion.h"

#include "../../core/tests/coretest.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>

#include <gtest/gtest.h>

namespace rechnova::testprog {
namespace {

// A file (a sample's name or a fixture's text), the core version asked for,
// and the version and kind that the detection answers.
struct VersionCase {
    const char* source;
    // An upper bound for the answer: in the rows below a 4.40 file passes with 450 and with 440,
    // but a 4.50 file asked for with 440 is refused.
    int32_t core;
    // The version found, or -300 where the detection refuses the file; a refused row expects an
    // empty kind.
    int32_t version;
    const wchar_t* kind;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the source in the
// message tells which row it was.
void ExpectDetected(const std::string& path, const VersionCase& c) {
    std::wstring kind;
    EXPECT_EQ(DetectXmlVersion(path, c.core, &kind), c.version) << c.source;
    EXPECT_EQ(kind, c.kind) << c.source;
}

TEST(XmlVersion, SampleFiles) {
    // The last row shows that a file that does not exist gets the same -300 as one too new for the
    // core.
    const VersionCase cases[] = {
        {"elexis_450_tg_mvg_qr.xml", 450, 450, L"G450"},
        {"elexis_450_tg_mvg_qr.xml", 440, -300, L""},
        {"elexis_440_tg_kvg_tarmed_lab_drug.xml", 450, 440, L"G440"},
        {"elexis_440_tg_kvg_tarmed_lab_drug.xml", 440, 440, L"G440"},
        {"handmade_430_tg_kvg_tarmed_lab_drug_from_elexis440.xml", 450, 430, L"G430"},
        {"handmade_430_tg_kvg_tarmed_lab_drug_from_elexis440.xml", 410, -300, L""},
        {"no_such_file.xml", 450, -300, L""},
    };
    for (const VersionCase& c : cases) ExpectDetected(std::string(RECHNOVA_SAMPLE_DIR "/") + c.source, c);
}

// Supplies the temporary folder into which WriteRootFile puts the fixture texts.
class XmlVersionFixture : public rechnova::test::EnvironmentTest {};

TEST_F(XmlVersionFixture, KindsVersionsAndOddTags) {
    // A lower number alone is not enough: the MD schema 400 passes with core 450 but not with 410,
    // and the reminder schema 410 is refused with 440. The schema name counts in the request tag's
    // schemaLocation, not in an element's text. No fixture closes its request element, so the
    // detection must manage without a well-formed document.
    const VersionCase cases[] = {
        {"<?xml version=\"1.0\"?><request xsi:schemaLocation=\"http://x MDInvoiceRequest_400.xsd\">", 450, 400, L"M400"},
        {"<?xml version=\"1.0\"?><request xsi:schemaLocation=\"http://x MDInvoiceRequest_400.xsd\">", 410, -300, L""},
        {"<?xml version=\"1.0\"?><request xsi:schemaLocation=\"http://x hospitalInvoiceRequest_400.xsd\">", 430, 400,
         L"H400"},
        {"<?xml version=\"1.0\"?><request xsi:schemaLocation=\"http://x invoiceReminderRequest_400.xsd\">", 440, 400,
         L"R400"},
        {"<?xml version=\"1.0\"?><request xsi:schemaLocation=\"http://x invoiceReminderRequest_410.xsd\">", 440, -300, L""},
        // A schema location over several lines and tabs.
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<invoice:request\n\txsi:schemaLocation=\"http://x\r\n\tgeneralInvoiceRequest_450.xsd\">",
         450, 450, L"G450"},
        {"<?xml version=\"1.0\"?><invoice:request xmlns=\"x\"><a>generalInvoiceRequest_450.xsd</a>", 450, -300, L""},
        {"<?xml version=\"1.0\"?><request xsi:schemaLocation=\"http://x generalInvoiceRequest_0.xsd\">", 450, -300, L""},
        {"<?xml version=\"1.0\"?><request xsi:schemaLocation=\"http://x generalInvoiceRequest_abc.xsd\">", 450, -300, L""},
        {"", 450, -300, L""},
    };
    int n = 0;
    // The counter gives each row a file of its own, f0.xml, f1.xml and so on, so no row reads
    // another's text.
    for (const VersionCase& c : cases) ExpectDetected(WriteRootFile("f" + std::to_string(n++) + ".xml", c.source), c);
}

// A file with the mark of UTF-16 or UTF-32 is read in its code units (the core reads it itself and
// judges the encoding); the same text without a mark names no version.
TEST_F(XmlVersionFixture, FilesWithAUtf16OrUtf32MarkAreReadInTheirUnits) {
    // Every row declares UTF-16, the UTF-32 ones too, and these still expect 450, so the
    // declaration does not decide how the units are read. The ü, two bytes in UTF-8, makes the
    // text more than plain ASCII.
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><invoice:request xsi:schemaLocation=\"http://x "
        "generalInvoiceRequest_450.xsd\"><a>Z\xC3\xBCrich</a>";
    const struct {
        const char* name;
        // A std::string, since the converted text is full of zero bytes at which a const char*
        // would end. The UTF-32 marks are built with an explicit length of 4 for the same reason.
        // The little-endian one begins with the bytes FF FE, which are also the whole UTF-16 mark,
        // so that row fails if the shorter mark is matched first.
        std::string bytes;
        int32_t version;
    } rows[] = {
        {"UTF-16, little endian", "\xFF\xFE" + rechnova::test::InCodeUnits(text, 2, true), 450},
        {"UTF-16, big endian", "\xFE\xFF" + rechnova::test::InCodeUnits(text, 2, false), 450},
        {"UTF-32, little endian", std::string("\xFF\xFE\0\0", 4) + rechnova::test::InCodeUnits(text, 4, true), 450},
        {"UTF-32, big endian", std::string("\0\0\xFE\xFF", 4) + rechnova::test::InCodeUnits(text, 4, false), 450},
        {"UTF-16 without a mark", rechnova::test::InCodeUnits(text, 2, true), kXmlVersionRefused},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::wstring kind;
        EXPECT_EQ(DetectXmlVersion(WriteRootFile("m" + std::to_string(n++) + ".xml", row.bytes), 450, &kind), row.version);
        // A refused row must leave the kind empty, as in the tables above.
        EXPECT_EQ(kind, row.version > 0 ? L"G450" : L"");
    }
}

}  // namespace
}  // namespace rechnova::testprog
