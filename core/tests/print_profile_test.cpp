// Printer profiles: the conversions of lengths and printer settings (IPP job
// attributes), the workstation's section with its inheritance from
// "PrinterSetup" and the search for a printer by share, the setup written and
// read back, the "Miscellaneous" switches and the object adjustments with the
// logo shifts. Printers come from a fixed directory here; the CUPS test
// prints on a scheduler of its own.
#include "coretest.h"

#include "print/printprofile.h"
#include "print/viewprobase.h"

#include <rechnova/ini.h>
#include <rechnova/sysutil.h>

#include <algorithm>

namespace {

using namespace rechnova::print;
using rechnova::test::CoreTest;
using rechnova::test::ReadFileText;
using rechnova::test::WriteFileText;
using rechnova::test::U;
using rechnova::test::W;

// The conversions differ in rounding. With 1440 twips and 254 tenths of a millimetre to the inch,
// 16837 twips are 2969.86 tenths and give 2969, and 2970 tenths are 16837.8 twips and give 16837:
// both directions drop the fraction. A length sent there and back can therefore lose a tenth, as
// 2970 does here.
TEST(PrintProfileConversions, LengthsAndMillimetreTexts) {
    struct { int32_t twips, tenths; } kTenths[] = {{16837, 2969}, {11905, 2099}, {0, 0}, {-567, -100}, {1, 0}};
    for (auto c : kTenths) EXPECT_EQ(TwipsToTenthMm(c.twips), c.tenths) << c.twips;
    EXPECT_EQ(TenthMmToTwips(2970), 16837);
    EXPECT_EQ(TenthMmToTwips(2100), 11905);

    // The parser rounds to the nearest twip instead of cutting: 10 mm are 566.93 twips and give
    // 567. The text must be a number from its first to its last character, with a point for the
    // decimals, so a comma, a leading blank or a unit refuses it. 1e400 is beyond a double and is
    // refused, while 1e300 is a valid double and saturates at the 32-bit limit.
    struct { const char* text; bool ok; int32_t twips; } kTexts[] = {
        {"1.5", true, 85}, {"-1.5", true, -85}, {"0", true, 0}, {"10", true, 567}, {"+2", true, 113},
        {"1,5", false, 0}, {"", false, 0}, {"1.5mm", false, 0}, {" 1", false, 0}, {"abc", false, 0},
        {"1e400", false, 0}, {"1e300", true, 2147483647}, {"-1e300", true, -2147483647 - 1},
    };
    for (auto c : kTexts) {
        // The result is compared for accepted texts only; the twips column of a refused row is a
        // filler, and what the parser leaves in the variable then is not pinned down.
        int32_t twips = 12345;
        EXPECT_EQ(ParseMillimetres(c.text, &twips), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(twips, c.twips) << c.text;
        }
    }
    // 999 ones are about 1e998, past the largest double, so a plain run of digits is refused as
    // 1e400 is. The null output pointer is allowed on this path.
    EXPECT_FALSE(ParseMillimetres(std::string(999, '1'), nullptr));
    // The text has one decimal even for zero: 85 twips are 1.4993 mm and print as "1.5", which the
    // parser turns back into 85.
    EXPECT_EQ(TwipsToMillimetreText(85), "1.5");
    EXPECT_EQ(TwipsToMillimetreText(-85), "-1.5");
    EXPECT_EQ(TwipsToMillimetreText(0), "0.0");
}

// The settings of a job as IPP attributes.
TEST(PrintProfileConversions, JobAttributesFromTheSetup) {
    using rechnova::reportview::PrintOptions;
    using rechnova::reportview::cups::JobAttributes;
    // Returns the value of the first attribute with that name. "(none)" marks an attribute that is
    // left out of the job, which the scaling and media-source checks rely on.
    auto attribute = [](const PrintOptions& options, const std::string& name) {
        for (const auto& [key, value] : JobAttributes(options))
            if (key == name) return value;
        return std::string("(none)");
    };
    // One options object serves the whole test. The first checks see its untouched defaults; the
    // loops below then change one field at a time and leave their last value behind, so new checks
    // of defaults belong before them.
    PrintOptions options;
    EXPECT_EQ(attribute(options, "copies"), "1");
    EXPECT_EQ(attribute(options, "sides"), "one-sided");
    EXPECT_EQ(attribute(options, "media"), "iso_a4_210x297mm");
    EXPECT_EQ(attribute(options, "orientation-requested"), "3");
    EXPECT_EQ(attribute(options, "scaling"), "(none)");
    EXPECT_EQ(attribute(options, "media-source"), "(none)");
    EXPECT_EQ(attribute(options, "multiple-document-handling"), "separate-documents-uncollated-copies");

    // A duplex value of 0 is treated like 1 and prints on one side.
    struct { int32_t duplex; const char* sides; } kDuplex[] = {
        {1, "one-sided"}, {2, "two-sided-short-edge"}, {3, "two-sided-long-edge"}, {0, "one-sided"}};
    for (auto c : kDuplex) {
        options.duplex = c.duplex;
        EXPECT_EQ(attribute(options, "sides"), c.sides) << c.duplex;
    }
    // Scaling is sent only where it changes something: 0 counts as 100, and both leave the
    // attribute out, while 80 is sent as "80".
    struct { int32_t scale; const char* scaling; } kScale[] = {{0, "(none)"}, {100, "(none)"}, {80, "80"}};
    for (auto c : kScale) {
        options.scale = c.scale;
        EXPECT_EQ(attribute(options, "scaling"), c.scaling) << c.scale;
        EXPECT_EQ(EffectiveScale(c.scale), c.scale == 0 ? 100 : c.scale);
    }
    // Profile paper codes through the printers' paper numbering to PWG names; A4 where none.
    struct { int32_t code; const char* media; } kPaper[] = {
        {9, "iso_a4_210x297mm"}, {1, "na_letter_8.5x11in"}, {10, "iso_a5_148x210mm"}, {8, "iso_a3_297x420mm"},
        {2, "na_legal_8.5x14in"}, {5, "na_ledger_11x17in"}, {33, "iso_dl_110x220mm"}, {34, "iso_c5_162x229mm"}, {14, "iso_a4_210x297mm"},
        {0, "iso_a4_210x297mm"}, {99, "iso_a4_210x297mm"}, {24, "iso_a4_210x297mm"}};
    for (auto c : kPaper) {
        options.paperSize = c.code;
        EXPECT_EQ(attribute(options, "media"), c.media) << c.code;
    }
    // The way back takes the full PWG name or the name without its measures, and answers 0 for a
    // medium it does not know. It is no exact inverse: code 14 prints on A4, but A4 comes back as
    // 9.
    struct { const char* media; int32_t code; } kBack[] = {
        {"iso_a4_210x297mm", 9}, {"iso_a4", 9}, {"na_letter", 1}, {"iso_a5", 10}, {"iso_dl", 33}, {"oe_photo", 0}};
    for (auto c : kBack) EXPECT_EQ(PaperCodeOfMedia(c.media), c.code) << c.media;

    // With orientation 1 the job asks for "4", the IPP value for landscape; the default above gave
    // "3", portrait. Collating changes only the document handling, whatever the number of copies
    // in this check.
    options.copies = 2;
    options.collate = true;
    options.orientation = 1;
    options.paperBin = 15;  // the host passes 15 as 13
    EXPECT_EQ(attribute(options, "copies"), "2");
    EXPECT_EQ(attribute(options, "multiple-document-handling"), "separate-documents-collated-copies");
    EXPECT_EQ(attribute(options, "orientation-requested"), "4");
    EXPECT_EQ(attribute(options, "media-source"), "alternate");
    options.paperBin = 7;
    EXPECT_EQ(attribute(options, "media-source"), "auto");
}

// A fixed set of printers in place of the scheduler's.
class FixedPrinters : public PrinterDirectory {
public:
    std::vector<PrinterData> printers;
    std::wstring defaultPrinter;
    std::vector<PrinterData> Printers() override { return printers; }
    // The comparison ignores case, so a profile that says "office" finds the printer "Office". A
    // null data pointer asks only whether the printer exists, and on a miss the caller's data
    // stays as it was.
    bool Find(const std::wstring& name, PrinterData* data) override {
        for (const PrinterData& p : printers)
            if (strcasecmp(p.name.c_str(), U(name).c_str()) == 0) {
                if (data) *data = p;
                return true;
            }
        return false;
    }
    std::wstring DefaultPrinter() override { return defaultPrinter; }
};

// A host that keeps its trace lines in memory, where a failing check can show them, and makes
// AddLogoShifts callable from the tests.
class ProfileHost : public CViewProBase {
public:
    int TraceHook(const std::string& text) override {
        m_trace += text + "\n";
        return 0;
    }
    std::string m_trace;
    using CViewProBase::AddLogoShifts;
};

// Gives the tests two known printers and a profile path in the test's own folder. The printer
// directory is shared by the whole process, so SetUp installs the fixed one and TearDown takes it
// away again.
class PrintProfileTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        auto printers = std::make_unique<FixedPrinters>();
        // The plain pointer is taken before the unique_ptr is moved into SetPrinterDirectory. It
        // must not be used once TearDown has replaced the directory.
        m_printers = printers.get();
        m_printers->printers = {
            {"Office", "printhost", "ipp://printhost:631/printers/Office", "Office", "Laser 5000"},
            {"Front Desk", "localhost", "usb://Maker/Model?serial=1", "Front Desk", "Inkjet 20"},
        };
        SetPrinterDirectory(std::move(printers));
        m_profile = Root() + "/form.vpd";
        // The section is named after the computer the test runs on, so the expectations hold on
        // any machine.
        m_section = ComputerName();
    }
    void TearDown() override {
        SetPrinterDirectory(nullptr);
        CoreTest::TearDown();
    }
    // The default "(missing)" tells an absent key from one that is present but empty;
    // MovedPrinterIsFoundByItsShare needs that difference for DriverName.
    std::wstring Get(const std::wstring& section, const std::wstring& key) {
        return rechnova::ini::GetString(m_profile, section, key, L"(missing)");
    }

    FixedPrinters* m_printers = nullptr;
    std::string m_profile;
    std::wstring m_section;
    ProfileHost m_host;
};

TEST_F(PrintProfileTest, WorkstationSectionAndHostexWrittenOnFirstAccess) {
    // The profile file does not exist yet. Asking for the section name is enough to create the
    // "Globals" switch with the value 0, which the next line reads back.
    EXPECT_EQ(WorkstationSectionName(m_profile), m_section);
    EXPECT_EQ(Get(L"Globals", L"HOSTEX_ENABLED"), L"0");
    ASSERT_FALSE(m_section.empty());

    // Per remote user when enabled and the session is a remote one.
    rechnova::ini::WriteString(m_profile, L"Globals", L"HOSTEX_ENABLED", L"1");
    // With the switch on, the session name decides: an RDP name gives the computer name, "@" and a
    // further part, and "Console" gives the plain computer name again. Only the prefix and the
    // absence of blanks are checked, as the rest depends on who runs the test.
    setenv("SESSIONNAME", "RDP-Tcp#7", 1);
    std::wstring named = WorkstationSectionName(m_profile);
    EXPECT_EQ(named.rfind(m_section + L"@", 0), 0u) << U(named);
    EXPECT_EQ(named.find(L' '), std::wstring::npos);
    setenv("SESSIONNAME", "Console", 1);
    EXPECT_EQ(WorkstationSectionName(m_profile), m_section);
    // The variable belongs to the process and would otherwise turn the section names of later
    // tests into remote ones.
    unsetenv("SESSIONNAME");
}

// No profile content: defaults, no printer (A4 portrait).
TEST_F(PrintProfileTest, EmptyProfileGivesTheDefaults) {
    PrinterSetup setup;
    // A value that is not the default shows that reading resets the field to 1 when the profile
    // has no entry for it.
    setup.copies = 7;
    ASSERT_TRUE(m_host.ReadWritePrinterSetup(&setup, W(m_profile), true));
    EXPECT_EQ(setup.printerName, L"");
    EXPECT_EQ(setup.copies, 1);
    EXPECT_EQ(setup.pageSize, 9);
    // These are 297 by 210 mm in twips, the same cut values that TenthMmToTwips gives for 2970 and
    // 2100.
    EXPECT_EQ(setup.pageHeight, 16837);
    EXPECT_EQ(setup.pageWidth, 11905);
    EXPECT_EQ(setup.printScale, 100);
    EXPECT_FALSE(m_host.ReadWritePrinterSetup(&setup, L"", true));
    EXPECT_EQ(m_host.RecordedError().Code(), 1049);
}

// A workstation without its own section inherits "PrinterSetup" by copy, with the printer's data.
TEST_F(PrintProfileTest, WorkstationInheritsPrinterSetupWithThePrintersData) {
    WriteFileText(m_profile,
                  "[PrinterSetup]\nDeviceName=office\nCopies=2\nDuplex=2\nPrintScale=0\nPageSize=9\nCollate=1\n");
    PrinterSetup setup;
    // This read also writes: it copies the inherited keys into the workstation's section and adds
    // the server, port, share and driver of the printer it found. The name keeps the profile's
    // spelling "office", although the directory calls the printer "Office".
    ASSERT_TRUE(m_host.ReadWritePrinterSetup(&setup, W(m_profile), true)) << m_host.m_trace;
    EXPECT_EQ(setup.printerName, L"office");
    EXPECT_EQ(setup.copies, 2);
    EXPECT_EQ(setup.duplex, 2);
    EXPECT_EQ(setup.printScale, 100);  // "0" counts as 100
    EXPECT_EQ(setup.collate, 1);
    EXPECT_EQ(Get(m_section, L"DeviceName"), L"office");
    EXPECT_EQ(Get(m_section, L"Copies"), L"2");
    EXPECT_EQ(Get(m_section, L"ServerName"), L"printhost");
    EXPECT_EQ(Get(m_section, L"PortName"), L"ipp://printhost:631/printers/Office");
    EXPECT_EQ(Get(m_section, L"ShareName"), L"Office");
    EXPECT_EQ(Get(m_section, L"DriverName"), L"Laser 5000");
    // The common section is only a source; the printer's data must not be written back into it, or
    // other workstations would inherit this one's driver.
    EXPECT_EQ(Get(L"PrinterSetup", L"DriverName"), L"(missing)");
}

// The stored printer is gone: a section whose share the port of a printer names is taken.
TEST_F(PrintProfileTest, MovedPrinterIsFoundByItsShare) {
    WriteFileText(m_profile, "[PrinterSetup]\nDeviceName=Old Office\n"
                             "[OtherDesk]\nDeviceName=Old Office\nShareName=Office\nCopies=3\n");
    PrinterSetup setup;
    ASSERT_TRUE(m_host.ReadWritePrinterSetup(&setup, W(m_profile), true));
    EXPECT_EQ(setup.printerName, L"Office");
    EXPECT_EQ(setup.copies, 3);
    EXPECT_EQ(Get(m_section, L"DeviceName"), L"Office");
    EXPECT_EQ(Get(m_section, L"DriverName"), L"Laser 5000");

    // Nothing matches: no printer, and the workstation's driver name is emptied.
    WriteFileText(m_profile, "[PrinterSetup]\nDeviceName=Old Office\n[OtherDesk]\nShareName=Cellar\n");
    ASSERT_TRUE(m_host.ReadWritePrinterSetup(&setup, W(m_profile), true));
    // The setup object still held "Office" from the first read, so this also shows that a failed
    // search clears the name. The call itself succeeds: having no printer is a valid result.
    EXPECT_EQ(setup.printerName, L"");
    EXPECT_EQ(Get(m_section, L"DriverName"), L"");
}

TEST_F(PrintProfileTest, SetupWrittenAndReadBack) {
    PrinterSetup setup;
    setup.printerName = L"Front Desk";
    setup.copies = 4;
    setup.duplex = 3;
    setup.orientation = 1;
    setup.pageSize = 1;
    setup.marginTop = 567;
    // Writing looks the printer up as well: the setup carries only its name, and the driver
    // "Inkjet 20" checked below comes from the directory.
    ASSERT_TRUE(m_host.ReadWritePrinterSetup(&setup, W(m_profile), false));
    const std::string text = ReadFileText(m_profile);
    // The keys must stand in the file in a fixed order, here Copies before MarginBottom, and
    // margins of zero are written too.
    size_t copies = text.find("Copies=4"), bottom = text.find("MarginBottom=0");
    EXPECT_TRUE(copies != std::string::npos && bottom != std::string::npos && copies < bottom) << text;
    EXPECT_EQ(Get(m_section, L"DriverName"), L"Inkjet 20");
    PrinterSetup back;
    ASSERT_TRUE(m_host.ReadWritePrinterSetup(&back, W(m_profile), true));
    EXPECT_EQ(back.printerName, L"Front Desk");
    EXPECT_EQ(back.copies, 4);
    EXPECT_EQ(back.duplex, 3);
    EXPECT_EQ(back.orientation, 1);
    EXPECT_EQ(back.pageSize, 1);
    EXPECT_EQ(back.marginTop, 567);

    // A name that fills the key's buffer is refused.
    rechnova::ini::WriteString(m_profile, m_section, L"DeviceName", std::wstring(1200, L'x'));
    // The refusal comes from the length of the stored name alone, before any question of whether
    // such a printer exists.
    EXPECT_FALSE(m_host.ReadWritePrinterSetup(&back, W(m_profile), true));
    EXPECT_EQ(m_host.RecordedError().Code(), 1074);
}

TEST_F(PrintProfileTest, MiscellaneousSwitches) {
    WriteFileText(m_profile, "[Miscellaneous]\nShowProgress=true\nPrintFromPreview=\n");
    // Reading accepts "true" in lower case, while writing uses capitals. An empty value leaves the
    // host's switch alone, so PrintAllowed is still on here and only the later SetPrintAllowed
    // turns it off.
    ASSERT_TRUE(m_host.ReadWriteMiscellaneous(W(m_profile), true));
    EXPECT_TRUE(m_host.ShowProgress());
    EXPECT_TRUE(m_host.PrintAllowed());  // empty: no change
    m_host.SetPrintAllowed(false);
    ASSERT_TRUE(m_host.ReadWriteMiscellaneous(W(m_profile), false));
    EXPECT_EQ(Get(L"Miscellaneous", L"ShowProgress"), L"TRUE");
    EXPECT_EQ(Get(L"Miscellaneous", L"PrintFromPreview"), L"FALSE");
}

// Adjustments live in the section of the workstation's printer driver.
TEST_F(PrintProfileTest, AdjustmentsPerDriverSection) {
    // No DriverName is stored yet, so these records go to the common section "ObjectAdjustment". A
    // record is written as horizontal, comma, vertical: 85 and -85 become "85,-85".
    std::vector<AdjustmentRecord> records{{L"$DOCUMENT_GLOBAL_SHIFT", 0, 0}, {L"ESR_CODINGLINE1", 85, -85}};
    ASSERT_TRUE(m_host.ReadWriteAdjustments(&records, W(m_profile), false));
    EXPECT_EQ(Get(L"ObjectAdjustment", L"ESR_CODINGLINE1"), L"85,-85");
    EXPECT_EQ(Get(L"ObjectAdjustment", L"$DOCUMENT_GLOBAL_SHIFT"), L"0,0");

    rechnova::ini::WriteString(m_profile, m_section, L"DriverName", L"Laser 5000");
    records = {{L"LOGO", 10, 20}};
    ASSERT_TRUE(m_host.ReadWriteAdjustments(&records, W(m_profile), false));
    EXPECT_EQ(Get(L"Laser 5000", L"LOGO"), L"10,20");
    // A value without a comma is taken as the horizontal shift, and the vertical one is 0.
    rechnova::ini::WriteString(m_profile, L"Laser 5000", L"PARTIAL", L"7");
    std::vector<AdjustmentRecord> read;
    ASSERT_TRUE(m_host.ReadWriteAdjustments(&read, W(m_profile), true));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, L"LOGO");
    EXPECT_EQ(read[0].vertical, 20);
    EXPECT_EQ(read[1].horizontal, 7);
    EXPECT_EQ(read[1].vertical, 0);

    // A driver without a section of its own reads the common section.
    rechnova::ini::WriteString(m_profile, m_section, L"DriverName", L"Unknown Driver");
    // "Unknown Driver" has no section, so the two records written first are read again. The vector
    // still held the two of "Laser 5000"; a size of 2 shows that reading replaces its contents
    // instead of adding to them.
    ASSERT_TRUE(m_host.ReadWriteAdjustments(&read, W(m_profile), true));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].name, L"ESR_CODINGLINE1");
}

// A damaged profile can hold a name the file cannot take back (NUL bytes in
// it, read as they stand): writing the adjustments back reports it (1070), and
// every other record is still written, before and after it.
TEST_F(PrintProfileTest, AdjustmentsWrittenBackKeepEveryRecordTheFileCanHold) {
    // The length is given because a wide literal ends at its first NUL otherwise: 3 characters, 2
    // NULs and the 13 of "R_CODINGLINE1" make 18.
    const std::wstring nulName(L"ES\x02\0\0R_CODINGLINE1", 18);
    std::string text = "[" + U(m_section) + "]\nDriverName=Inkjet 20\n[Inkjet 20]\n";
    text += std::string("ES\x02") + '\0' + '\0' + "R_CODINGLINE1=2147483647,-2147483648\n";
    // 99999999999 does not fit into 32 bits and is read as 2147483647, the value the record list
    // below hands back.
    text += "ESR_CODINGLINE2=99999999999,5\n";
    WriteFileText(m_profile, text);
    std::vector<AdjustmentRecord> read;
    ASSERT_TRUE(m_host.ReadWriteAdjustments(&read, W(m_profile), true));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, nulName);

    // The refused names between valid ones, as the adjustment dialog hands them back.
    std::vector<AdjustmentRecord> records{{L"LOGO", 10, 20},
                                          read[0],
                                          {L"ESR_CODINGLINE2", 2147483647, 5},
                                          {L"A=B", 1, 1},
                                          {std::wstring(L"LINE\nBREAK"), 2, 2},
                                          {L"PATIENT_ADDRESS", -3, 4}};
    // False does not mean that nothing was written. Three of the six names cannot be keys of the
    // file (NUL bytes, "=", a line break); they are skipped and reported once, and the other three
    // are stored.
    EXPECT_FALSE(m_host.ReadWriteAdjustments(&records, W(m_profile), false));
    EXPECT_EQ(m_host.RecordedError().Code(), 1070);
    ASSERT_TRUE(m_host.ReadWriteAdjustments(&read, W(m_profile), true));
    std::vector<std::wstring> kept;
    for (const AdjustmentRecord& r : read)
        kept.push_back(r.name + L"=" + std::to_wstring(r.horizontal) + L"," + std::to_wstring(r.vertical));
    // The exact comparison also proves that the section was rewritten: the damaged entry from the
    // original file is gone, and the order is that of the records.
    EXPECT_EQ(kept, (std::vector<std::wstring>{L"LOGO=10,20", L"ESR_CODINGLINE2=2147483647,5",
                                               L"PATIENT_ADDRESS=-3,4"}));
}

// A profile copied from elsewhere: shifts beyond 32 bits saturate, a part that is no number stays 0.
TEST_F(PrintProfileTest, AdjustmentValuesOutOfRange) {
    // The two parts saturate separately, and blanks around them are ignored. Reading stops at the
    // first thing that does not fit: "12;34" keeps 12 but finds no comma, and "x,34" gives 0 for
    // both, so a bad first part also loses the second. An empty value still yields a record.
    const struct {
        const wchar_t* value;
        int32_t horizontal, vertical;
    } cases[] = {
        {L"2147483648,-2147483649", 2147483647, -2147483647 - 1},
        {L"99999999999999999999,5", 2147483647, 5},
        {L" -12, 34", -12, 34},
        {L"12;34", 12, 0},
        {L"x,34", 0, 0},
        {L"", 0, 0},
    };
    for (const auto& c : cases) {
        // Each case starts without the section, so that exactly one record can come back.
        rechnova::ini::DeleteSection(m_profile, L"ObjectAdjustment");
        rechnova::ini::WriteString(m_profile, L"ObjectAdjustment", L"MOVED", c.value);
        std::vector<AdjustmentRecord> read;
        ASSERT_TRUE(m_host.ReadWriteAdjustments(&read, W(m_profile), true));
        ASSERT_EQ(read.size(), 1u) << U(c.value);
        EXPECT_EQ(read[0].horizontal, c.horizontal) << U(c.value);
        EXPECT_EQ(read[0].vertical, c.vertical) << U(c.value);
    }
}

// With a logo, objects it covers move away unless the profile shifts them itself.
TEST_F(PrintProfileTest, LogoShifts) {
    // The job is the stem of the form's file name, which selects the objects to move. The expected
    // list holds each object's name with its horizontal and vertical shift, in the order
    // AddLogoShifts appends them.
    struct Case {
        const char* job;
        int32_t height;
        bool right;
        std::vector<std::pair<std::wstring, std::pair<int32_t, int32_t>>> expected;
    };
    // On the right, the summary's titles move down by the logo's height but by at least 1240
    // twips: 800 gives 1240, 1500 gives 1500. On the left they move sideways by 6050 and down by
    // 1240 even for a height of 1500, and the receiver's address moves too. The fee summary has
    // smaller shifts that grow with the height: 75 and 49 at 400, 100 and 66 at 600.
    const Case kCases[] = {
        {"summary", 800, true, {{L"DOCUMENT_TITLE_SUMMARY", {0, 1240}}, {L"DOCUMENT_YOURCOPY", {0, 1240}}}},
        {"summary", 1500, true, {{L"DOCUMENT_TITLE_SUMMARY", {0, 1500}}, {L"DOCUMENT_YOURCOPY", {0, 1500}}}},
        {"summary", 1500, false,
         {{L"DOCUMENT_TITLE_SUMMARY", {6050, 1240}}, {L"DOCUMENT_YOURCOPY", {6050, 1240}},
          {L"RECEIVER_ADDRESS_DESC", {-5000, 1240}}}},
        {"x_feesummary", 600, true,
         {{L"BILLER_ADDRESS1", {0, 100}}, {L"BILLER_ADDRESS2", {0, 100}}, {L"PROVIDER_ADDRESS_DESC", {0, 66}},
          {L"PROVIDER_ADDRESS", {0, 66}}, {L"PATIENT_ADDRESS_DESC", {0, 66}}, {L"PATIENT_ADDRESS", {0, 66}}}},
        {"x_feesummary", 400, true,
         {{L"BILLER_ADDRESS1", {0, 75}}, {L"BILLER_ADDRESS2", {0, 75}}, {L"PROVIDER_ADDRESS_DESC", {0, 49}},
          {L"PROVIDER_ADDRESS", {0, 49}}, {L"PATIENT_ADDRESS_DESC", {0, 49}}, {L"PATIENT_ADDRESS", {0, 49}}}},
    };
    const std::string form = Root() + "/f.vps";
    WriteFileText(form, "");
    for (const Case& c : kCases) {
        ProfileHost host;
        ASSERT_TRUE(host.LoadDocument(W(Root() + "/" + c.job + ".vps"), false, 0, L"", L"", L"", L"1", L""));
        host.SetImageSpec(L"LOGO", W(form), 0, 0, 2000, c.height, kSlotLogo);
        // The slot's state is set by hand, so the shifts can be tested without loading a real
        // picture; the form file behind the logo is empty.
        host.Slot(kSlotLogo).ready = true;
        host.Slot(kSlotLogo).side = c.right;
        std::vector<AdjustmentRecord> records;
        host.AddLogoShifts(&records);
        // Stops the test on a wrong count, since the loop below indexes the expected list by the
        // record's position.
        ASSERT_EQ(records.size(), c.expected.size()) << c.job << " " << c.height;
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].name, c.expected[i].first);
            EXPECT_EQ(records[i].horizontal, c.expected[i].second.first) << U(records[i].name);
            EXPECT_EQ(records[i].vertical, c.expected[i].second.second) << U(records[i].name);
        }
        // A record of its own keeps the shifts away.
        records = {{L"DOCUMENT_YOURCOPY", 1, 1}, {L"BILLER_ADDRESS2", 1, 1}};
        // One record for an object of the job is enough to drop the whole set: with only
        // DOCUMENT_YOURCOPY listed, DOCUMENT_TITLE_SUMMARY is not added either. The two names
        // cover both jobs of the table.
        host.AddLogoShifts(&records);
        EXPECT_EQ(records.size(), 2u) << c.job;
    }
}

// Without a display no dialog can run: the adjustment and the setup fail at once with their codes.
TEST_F(PrintProfileTest, HeadlessDialogsFailAtOnce) {
    const char* display = getenv("DISPLAY");
    // The value is copied because the pointer from getenv need not stay valid once the variable is
    // changed.
    std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::string why;
    EXPECT_EQ(InteractiveDialogs(&why), nullptr);
    EXPECT_NE(why.find("no display"), std::string::npos) << why;
    // Each dialog gets a host of its own, because a run keeps its first error and a second failure
    // on the same host would still show the first code.
    ProfileHost host;
    ASSERT_TRUE(host.LoadDocument(W(Root() + "/form.vps"), false, 0, L"", L"", L"", L"1", L""));
    EXPECT_FALSE(host.RunDialog());
    EXPECT_EQ(host.RecordedError().Code(), 1012);
    EXPECT_EQ(host.RecordedError().Subcode(), 6);
    ProfileHost preview;
    ASSERT_TRUE(preview.LoadDocument(W(Root() + "/form.vps"), false, 0, L"", L"", L"", L"1", L""));
    EXPECT_FALSE(preview.Preview());
    EXPECT_EQ(preview.RecordedError().Code(), 1021);
    EXPECT_EQ(preview.RecordedError().Subcode(), 1411);
    EXPECT_NE(preview.m_trace.find("Preview: no display"), std::string::npos) << preview.m_trace;
    ProfileHost setup;
    ASSERT_TRUE(setup.LoadDocument(W(Root() + "/form.vps"), false, 0, L"", L"", L"", L"1", L""));
    EXPECT_FALSE(setup.PageSetup(false));
    EXPECT_EQ(setup.RecordedError().Code(), 1026);
    // A server process shows none either, display or not.
    setenv("DISPLAY", ":99", 1);
    // The mark lives in the environment variable RECHNOVA_SERVER_PROCESS and outranks DISPLAY.
    // Removing it makes the session count as interactive again within the same process, so the
    // answer is worked out anew at each question.
    SetServerProcess();
    EXPECT_EQ(InteractiveDialogs(&why), nullptr);
    EXPECT_FALSE(InteractiveSessionAvailable());
    unsetenv("RECHNOVA_SERVER_PROCESS");
    EXPECT_TRUE(InteractiveSessionAvailable());
    // An unset and an empty DISPLAY are treated alike and end up unset.
    if (saved.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
