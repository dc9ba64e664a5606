// The default report forms: all 63 beside the core, each valid against the form
// schema (xmllint); page 1 of each German 4.50 layout, filled with sample
// values for every field it names and three service rows, compared with its
// reviewed reference picture (data/print/forms/<layout>.png) within a small
// tolerance. RECHNOVA_UPDATE_FORM_PICTURES=1 writes new references instead.
#include "coretest.h"

#include "print/llinvoicebase.h"

#include <rechnova/sysutil.h>

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

namespace {

using rechnova::test::CoreTest;
using rechnova::test::ReadFileText;
using rechnova::test::RegisterRenderer;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;

// Each entry is the middle part of a form's file name and the whole base name of its picture:
// R_Summary stands for GeneralInvoiceRequest450_R_Summary_dt.vps and R_Summary.png.
const char* const kLayouts[] = {"R_Summary", "L_Summary", "R_FeeSummary", "L_FeeSummary",
                                "GR_FeeDetail", "GR_Detail", "HR_Detail"};

using rechnova::test::W;

// Fills every field that the form names: known ones with sample values, the rest with
// their name in small letters; the service fields row by row, three rows.
class SampleFiller : public rechnova::print::CllInvoiceBase {
public:
    // Takes the text of the form, not its path, and collects the names found between braces.
    // FillFields later works from this list alone, so the text must come from the same form that
    // is loaded for printing.
    explicit SampleFiller(const std::string& formText) {
        // Matches a capital followed by capitals, digits or underscores inside braces; group 1 is
        // the name without them. A placeholder with small letters is not picked up.
        static const std::regex field("\\{([A-Z][A-Z0-9_]*)\\}");
        for (auto it = std::sregex_iterator(formText.begin(), formText.end(), field); it != std::sregex_iterator(); ++it)
            m_names.insert((*it)[1]);
    }
    int FillFields() override {
        static const std::pair<const char*, const wchar_t*> kSamples[] = {
            {"DOCUMENT_TITLE_SUMMARY", L"Rechnung"}, {"DOCUMENT_TITLE_DETAIL", L"Rückforderungsbeleg"},
            {"DOCUMENT_MODE", L""}, {"PAT_FAMILYNAME", L"Muster"}, {"PAT_GIVENNAME", L"Anna"},
            {"PAT_STREET", L"Bahnhofstrasse 3"}, {"PAT_ZIP", L"8000"}, {"PAT_CITY", L"Zürich"},
            {"PAT_BIRTHDATE", L"10.05.1980"}, {"PAT_SEX", L"F"}, {"PAT_SSN_TITLE", L"AHV-Nr."},
            {"PAT_SSN", L"756.1234.5678.97"}, {"INVOICE_NUMBER", L"R-2024-0042"}, {"INVOICE_DATE", L"01.03.2024"},
            {"RECEIVER_FAMILYNAME", L"Muster"}, {"RECEIVER_GIVENNAME", L"Anna"}, {"RECEIVER_SALUTATION", L"Frau"},
            {"RECEIVER_STREET", L"Bahnhofstrasse 3"}, {"RECEIVER_ZIP", L"8000"}, {"RECEIVER_CITY", L"Zürich"},
            {"BILLER_FAMILYNAME", L"Praxis Dr. Beispiel"}, {"BILLER_STREET", L"Seeweg 1"}, {"BILLER_ZIP", L"6003"},
            {"BILLER_CITY", L"Luzern"}, {"INVOICE_AMOUNT_DUE", L"1949.75"}, {"TOTAL_AMOUNT", L"1949.75"},
            {"INVOICE_CHARGE_TOTAL", L"1949.75"}, {"LAW_TYPE", L"KVG"}, {"INVOICE_PAYMENTMODE", L"TG"},
            {"SENDER_ID", L""}, {"REMINDER_NUMBER", L""}, {"CREDIT_NUMBER", L""}, {"REMINDER_DATE_DESC", L""},
            {"REMINDER_DATE", L""}, {"REMINDER_AMOUNT_DESC", L""}, {"REMINDER_AMOUNT", L""},
            {"REMINDER_FEE_DESC", L""}, {"REMINDER_FEE", L""}, {"ESR_CODINGLINE1",
                                                            L"0100001949754>210000000003139471430009017+ 010001628>"},
            {"ESR_CODINGLINE2", L""}, {"QR_RECEIPT_TITLE", L""}, {"QR_PAYMENT_TITLE", L""},
            {"ESR_AMOUNT_FRANCS_CELLS", L"1 9 4 9"}, {"ESR_AMOUNT_RAPPEN_CELLS", L"7 5"},
        };
        // The value is settled in steps, each overriding the one before: the name itself, then a
        // sample, then the blank for QR fields. Their order matters.
        for (const std::string& name : m_names) {
            // Per row; the caption and case-detail lines of a hospital stay stay empty.
            if (name.rfind("SERVICE_", 0) == 0 || name.rfind("TITLE_", 0) == 0 || name == "INVOICE_CHARGE_PRINTED")
                continue;
            // A field without a sample shows up in the picture under its own name: a field FOO_BAR
            // would print "foo bar".
            std::wstring value = W(name);
            for (wchar_t& c : value) c = c == L'_' ? L' ' : wchar_t(towlower(c));
            // An empty sample is not the same as a missing one: it blanks the field, while a name
            // absent from the table keeps its small-letter text.
            for (const auto& [key, sample] : kSamples)
                if (name == key) value = sample;
            if (name.rfind("QR_", 0) == 0) value = L"";  // the ESR slip is shown
            StoreField(W(name), value);
        }
        return 1;
    }
    int BeginTable() override { return 1; }
    int SetChargePrinted() override {
        StoreField(L"INVOICE_CHARGE_PRINTED", L"0.00");
        return 1;
    }
    // Rows count from 0: rows 0, 1 and 2 store their fields and return 1, row 3 returns 0 to say
    // that there are no more.
    int FetchServiceRow(int32_t row) override {
        if (row >= 3) return 0;
        StoreField(L"SERVICE_DATE", L"01.03.2024");
        StoreField(L"SERVICE_TARIFF_TYPE", L"001");
        // Starting at 10 keeps the codes equally long: 00.0010, 00.0011, 00.0012.
        StoreField(L"SERVICE_CODE", L"00.00" + std::to_wstring(10 + row));
        StoreField(L"SERVICE_TEXT", L"Konsultation, erste 5 Min. (Grundkonsultation)");
        StoreField(L"SERVICE_QUANTITY", L"1.00");
        StoreField(L"SERVICE_TP", L"9.57");
        // A fixed text, not worked out from quantity and tax points. Three rows come to 52.95
        // while the sample total is 1949.75, so the picture says nothing about sums.
        StoreField(L"SERVICE_CHARGE", L"17.65");
        // Only the middle row has a remark, so the picture covers rows with and without one.
        StoreField(L"SERVICE_REMARK", row == 1 ? L"Bemerkung zur Leistung" : L"");
        for (const char* name : {"SERVICE_REFERENCECODE", "SERVICE_SIDE", "SERVICE_INTERNAL_UNIT_FACTOR",
                                 "SERVICE_TP_VALUE", "SERVICE_UNIT_TT", "SERVICE_INTERNAL_UNIT_FACTOR_TT",
                                 "SERVICE_UNIT_FACTOR_TT", "SERVICE_OBLIGATION", "SERVICE_VAT_RATE"})
            StoreField(W(name), L"1.00");
        return 1;
    }

private:
    // A set, because a form may name the same field several times and one stored value is enough.
    std::set<std::string> m_names;
};

class PrintFormsTest : public CoreTest {};

TEST_F(PrintFormsTest, EveryDefaultFormIsValidAndHasItsProfile) {
    std::vector<std::string> forms;
    for (const auto& entry : std::filesystem::directory_iterator(RECHNOVA_LIB_DIR))
        if (entry.path().extension() == ".vps") forms.push_back(entry.path().string());
    // The exact count makes a lost form fail here instead of merely shortening the list; adding a
    // default form means raising it.
    ASSERT_EQ(forms.size(), 63u);
    std::string list;
    for (const std::string& form : forms) {
        list += " " + ShellQuote(form);
        std::string profile = form.substr(0, form.size() - 4) + ".vpd";
        // The line end belongs to the search text: without it PageSize=90 would match too.
        EXPECT_NE(ReadFileText(profile).find("PageSize=9\r\n"), std::string::npos) << profile;
    }
    // One xmllint run checks all forms, and a single invalid one makes its status nonzero. Its
    // messages go to stderr, so 2>&1 is needed to have them in the failure text.
    auto outcome = Shell("xmllint --noout --nonet --schema " +
                         ShellQuote(RECHNOVA_TEST_DATA "/../../../components/reportview/reportform.xsd") + list + " 2>&1");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
}

// The mean difference of two pictures of one size, per channel (0..255); -1 when they differ in size.
double MeanDifference(const std::string& a, const std::string& b) {
    // For an unreadable file cairo returns a surface in an error state, not null, so the size
    // calls and the destroy calls below are still allowed; the status check then leaves the result
    // at -1.
    cairo_surface_t* x = cairo_image_surface_create_from_png(a.c_str());
    cairo_surface_t* y = cairo_image_surface_create_from_png(b.c_str());
    double result = -1;
    int w = cairo_image_surface_get_width(x), h = cairo_image_surface_get_height(x);
    if (cairo_surface_status(x) == CAIRO_STATUS_SUCCESS && cairo_surface_status(y) == CAIRO_STATUS_SUCCESS &&
        w == cairo_image_surface_get_width(y) && h == cairo_image_surface_get_height(y)) {
        const unsigned char* p = cairo_image_surface_get_data(x);
        const unsigned char* q = cairo_image_surface_get_data(y);
        // A row in memory may be longer than its pixels, so rows are stepped by each picture's own
        // stride and only w * 4 bytes of each are compared.
        int sp = cairo_image_surface_get_stride(x), sq = cairo_image_surface_get_stride(y);
        double sum = 0;
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w * 4; ++col) sum += std::abs(int(p[row * sp + col]) - int(q[row * sq + col]));
        // Averaged over all bytes, four per pixel. In a picture of 100 x 100, 100 pixels turning
        // from black to white at equal alpha give 100 * 3 * 255 / 40000 = 1.91.
        result = sum / (double(w) * h * 4);
    }
    cairo_surface_destroy(x);
    cairo_surface_destroy(y);
    return result;
}

TEST_F(PrintFormsTest, PageOneOfEachGermanLayoutMatchesItsReviewedPicture) {
    ASSERT_TRUE(RegisterRenderer());
    // Only the presence of the variable counts, so setting it to 0 also turns updating on.
    const bool update = std::getenv("RECHNOVA_UPDATE_FORM_PICTURES") != nullptr;
    for (const char* layout : kLayouts) {
        SCOPED_TRACE(layout);
        const std::string form = std::string(RECHNOVA_LIB_DIR) + "/GeneralInvoiceRequest450_" + layout + "_dt.vps";
        SampleFiller filler(ReadFileText(form));
        filler.SetNoPrint(true);
        // The layout in the prefix keeps the pictures of the seven runs apart in the shared test
        // folder.
        filler.SetPngPrefix(W(Root() + "/" + layout + "_"), 40);
        // A failed ASSERT in this loop ends the test and skips the remaining layouts, while the
        // EXPECT checks at its end let the next layout run.
        ASSERT_TRUE(filler.LoadDocument(W(form), false, 0, L"", L"", L"", L"1700000000", L""));
        ASSERT_TRUE(filler.MSPrint(-1, -1, 1));
        ASSERT_FALSE(filler.PngFiles().empty());
        const std::string picture = rechnova::sys::ToUtf8(filler.PngFiles().front());
        const std::string reference = std::string(RECHNOVA_TEST_DATA) + "/print/forms/" + layout + ".png";
        // In update mode nothing is compared: the new picture replaces the reference as it is, so
        // it has to be looked at before it is kept.
        if (update) {
            std::filesystem::create_directories(std::string(RECHNOVA_TEST_DATA) + "/print/forms");
            std::filesystem::copy_file(picture, reference, std::filesystem::copy_options::overwrite_existing);
            continue;
        }
        double difference = MeanDifference(picture, reference);
        // Needed beside the limit below, because -1, for an unreadable picture or unequal sizes,
        // would pass as less than 1.5.
        EXPECT_GE(difference, 0) << "no reference picture " << reference;
        EXPECT_LT(difference, 1.5) << picture << " against " << reference;
    }
}

}  // namespace
