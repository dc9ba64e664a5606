// XML version detection over the sample files and small fixtures.
#include "shell/xmlversion.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>

#include <gtest/gtest.h>

namespace rechnova::testprog {
namespace {

TEST(XmlVersion, SampleFiles) {
    struct Case {
        const char* file;
        int32_t core;
        int32_t version;
        const wchar_t* kind;
    } cases[] = {
        {"elexis_450_tg_mvg_qr.xml", 450, 450, L"G450"},
        {"elexis_450_tg_mvg_qr.xml", 440, -300, L""},
        {"elexis_440_tg_kvg_tarmed_lab_drug.xml", 450, 440, L"G440"},
        {"elexis_440_tg_kvg_tarmed_lab_drug.xml", 440, 440, L"G440"},
        {"handmade_430_tg_kvg_tarmed_lab_drug_from_elexis440.xml", 450, 430, L"G430"},
        {"handmade_430_tg_kvg_tarmed_lab_drug_from_elexis440.xml", 410, -300, L""},
        {"no_such_file.xml", 450, -300, L""},
    };
    for (const Case& c : cases) {
        std::wstring kind;
        EXPECT_EQ(DetectXmlVersion(std::string(RECHNOVA_SAMPLE_DIR "/") + c.file, c.core, &kind), c.version) << c.file;
        EXPECT_EQ(kind, c.kind) << c.file;
    }
}

class XmlVersionFixture : public rechnova::test::EnvironmentTest {
protected:
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = Root() + "/" + name;
        rechnova::test::WriteFileText(path, text);
        return path;
    }
};

TEST_F(XmlVersionFixture, KindsVersionsAndOddTags) {
    struct Case {
        const char* text;
        int32_t core;
        int32_t version;
        const wchar_t* kind;
    } cases[] = {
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
    for (const Case& c : cases) {
        std::wstring kind;
        std::string path = Write("f" + std::to_string(n++) + ".xml", c.text);
        EXPECT_EQ(DetectXmlVersion(path, c.core, &kind), c.version) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
    }
}

}  // namespace
}  // namespace rechnova::testprog
