// The print-template language: templates into jobs with their trace lines,
// arguments and escapes, web stamps, output options, form names and the form
// and profile search, the print language and the names of EMF pages.
#include "coretest.h"

#include "print/printjob.h"

#include <rechnova/sysutil.h>

#include <fstream>
#include <sys/stat.h>

namespace {

using namespace rechnova::print;
using rechnova::test::CoreTest;

using rechnova::test::W;

// Creates or overwrites the file. The unnamed stream closes at the end of the statement, so the
// content is on disk before the next line looks for it. The folder has to exist already, because a
// failed open goes unnoticed here. The default content is one byte, for files where only the
// existence counts.
void Touch(const std::string& path, const std::string& content = "x") { std::ofstream(path) << content; }

// Records what the template step asks; fails MakePrintJob for the keys in `failing`.
struct FakeSource : PrintJobSource {
    // The two answers that steer the choice of the default keys when the template is empty.
    bool payant = false, org = false;
    // Compared exactly with the key that arrives, so the entries are in lower case like the keys
    // the template step passes on: "Summary4Patient" arrives as "summary4patient".
    std::vector<std::wstring> failing;
    // One request as it arrived. The strings are copies, since the parameters are references that
    // need not outlive the call.
    struct Call {
        std::wstring key, formFile, iniFolder, argText;
        int position;
    };
    std::vector<Call> calls;
    std::vector<std::string> trace;

    bool IsTiersPayant() const override { return payant; }
    bool IsLawOrg() const override { return org; }
    void Trace(const std::string& line, int) override { trace.push_back(line); }
    bool MakePrintJob(const std::wstring& key, const std::wstring& formFile, const std::wstring& iniFolder,
                      const std::wstring& argText, int position, PrintJob* job) override {
        // Recorded before the check for failure, so a refused key also appears in `calls`. The
        // tests rely on this to see which job stopped the run.
        calls.push_back({key, formFile, iniFolder, argText, position});
        // A refusal returns with the job untouched; the key and position are filled in only on
        // success.
        for (const auto& k : failing)
            if (k == key) return false;
        job->printKey = key;
        job->position = position;
        return true;
    }
};

class PrintTemplateTest : public CoreTest {};

// Runs each template through FillPrintSpecs against a fresh FakeSource and compares the result,
// the keys asked for, the argument text and the last trace line.
TEST_F(PrintTemplateTest, TemplatesGiveTheirJobsOrFailWithTheirTraceLine) {
    const std::string form = Root() + "/own.vps";
    Touch(form);
    struct Case {
        std::wstring printTemplate;
        bool payant, org;
        std::vector<std::wstring> failing;
        bool ok;
        std::vector<std::wstring> keys;  // the keys asked for, in order
        std::wstring argText;            // of every call
        // Empty when nothing was traced. The number in the line tells which path failed: 10.12 a
        // named template with arguments, 10.11 the single payant job, 10.90 the first and 10.10
        // the second of the two default jobs.
        std::string trace;               // the last trace line
    };
    // An empty template, or one with arguments only, asks for summary and detail of the debitor;
    // payant leaves just the detail, and org turns both into their fee forms. Keys are lowered and
    // the argument text always ends in ";". An escaped "\;" travels as "~~~", so that the later
    // split at ";" does not cut the value, while "\(", "\)" and "\=" are unescaped at once:
    // "TEXT=a\;b\(c\)\=d" becomes "TEXT=a~~~b(c)=d;".
    const Case cases[] = {
        {L"", false, false, {}, true, {L"summary4debitor", L"detail4debitor"}, L"", ""},
        {L"", true, false, {}, true, {L"detail4debitor"}, L"", ""},
        {L"", false, true, {}, true, {L"feesummary4debitor", L"feedetail4debitor"}, L"", ""},
        {L"(DOCUMENT_MODE=Draft)", false, false, {}, true, {L"summary4debitor", L"detail4debitor"},
         L"DOCUMENT_MODE=Draft;", ""},
        {L"Summary4Patient", false, false, {}, true, {L"summary4patient"}, L"", ""},
        {L"detail4hc(PDF_NOPRINT=C:\\out\\a.pdf;)", false, false, {}, true, {L"detail4hc"},
         L"PDF_NOPRINT=C:\\out\\a.pdf;", ""},
        {L"summary4patient(TEXT=a\\;b\\(c\\)\\=d)", false, false, {}, true, {L"summary4patient"},
         L"TEXT=a~~~b(c)=d;", ""},
        {L"summary4patient(A=1;B)", false, false, {}, true, {L"summary4patient"}, L"A=1;B;", ""},
        {L"summary4", false, false, {}, false, {}, L"", "***DBG_MGR_DMP_10.60: [4recipient] is unknown []"},
        {L"4patient", false, false, {}, false, {}, L"", "***DBG_MGR_DMP_10.70: [logTpl] is unknown [4patient]"},
        {L"detail4debitor_tg", false, false, {}, false, {}, L"",
         "***DBG_MGR_DMP_10.60: [4recipient] is unknown [debitor_tg]"},
        {L"invoice", false, false, {}, false, {}, L"", "***DBG_MGR_DMP_10.70: [logTpl] is unknown [invoice]"},
        {L"summary4patient=" + W(Root()) + L"/missing.vps", false, false, {}, false, {}, L"",
         "***DBG_MGR_DMP_10.60: [4recipient] is unknown [patient=" + rechnova::sys::ToUtf8(rechnova::AsciiLower(W(Root()))) +
             "/missing.vps]"},
        {L"=" + W(form), false, false, {}, false, {}, L"",
         "***DBG_MGR_DMP_10.80: [printKey empty, printFile] is [" + form + "]"},
        {L"summary4patient(A=1)", false, false, {L"summary4patient"}, false, {L"summary4patient"}, L"A=1;",
         "***DBG_MGR_DMP_10.12: [fillPrintSpec args] unsuccessful for [A=1;]"},
        {L"", true, false, {L"detail4debitor"}, false, {L"detail4debitor"}, L"",
         "***DBG_MGR_DMP_10.11: [fillPrintSpecs] unsuccessful for [detail4debitor_TP]"},
        {L"", false, false, {L"summary4debitor"}, false, {L"summary4debitor"}, L"",
         "***DBG_MGR_DMP_10.90: [fillPrintSpecs] unsuccessful for [summary4debitor_TG]"},
        {L"", false, false, {L"detail4debitor"}, false, {L"summary4debitor", L"detail4debitor"}, L"",
         "***DBG_MGR_DMP_10.10: [fillPrintSpecs] unsuccessful for [detail4debitor_TG]"},
        {L"", false, true, {L"feedetail4debitor"}, false, {L"feesummary4debitor", L"feedetail4debitor"}, L"",
         "***DBG_MGR_DMP_10.10: [fillPrintSpecs] unsuccessful for [feedetail4debitor_TG]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.printTemplate));
        FakeSource source;
        source.payant = c.payant;
        source.org = c.org;
        source.failing = c.failing;
        std::vector<PrintJob> jobs;
        EXPECT_EQ(FillPrintSpecs(source, c.printTemplate, &jobs), c.ok);
        // An assertion rather than an expectation, since the loop below indexes `calls` by the
        // expected keys.
        ASSERT_EQ(source.calls.size(), c.keys.size());
        for (size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(source.calls[i].key, c.keys[i]);
            EXPECT_EQ(source.calls[i].argText, c.argText);
            // Positions count from 1 in the order of the keys; the argument parser later uses them
            // to pick a job's piece of a comma list.
            EXPECT_EQ(source.calls[i].position, int(i) + 1);
        }
        // It is all or nothing: when the detail fails after the summary was made, the finished
        // summary job must not remain in the list either.
        EXPECT_EQ(jobs.size(), c.ok ? c.keys.size() : 0u);
        EXPECT_EQ(source.trace.empty() ? std::string() : source.trace.back(), c.trace);
    }
}

TEST_F(PrintTemplateTest, FormFileAndIniFolderAreCutFromTheTemplate) {
    const std::string form = Root() + "/own.vps";
    // The form must exist on disk to be cut off. With a missing file the "=" and the path stay
    // part of the recipient, as the missing.vps case of the test above shows.
    Touch(form);
    FakeSource source;
    std::vector<PrintJob> jobs;
    // The parts stand in a fixed order: key, arguments in parentheses, "=" with the form file,
    // then "##INIPATH=" with the folder. With a form file given, the bare key "summary" passes
    // without a "4" and a recipient.
    ASSERT_TRUE(FillPrintSpecs(source, L"summary(A=1)=" + W(form) + L"##INIPATH=" + W(Root()), &jobs));
    ASSERT_EQ(source.calls.size(), 1u);
    EXPECT_EQ(source.calls[0].key, L"summary");
    EXPECT_EQ(source.calls[0].formFile, W(form));
    // The folder comes back with a closing slash although the template had none, so a file name
    // can be appended directly.
    EXPECT_EQ(source.calls[0].iniFolder, W(Root()) + L"/");
    EXPECT_EQ(source.calls[0].argText, L"A=1;");

    // Behind a long argument list the form file is found all the same, and every argument kept.
    std::wstring many;
    // 50000 arguments of four characters put 50000 other "=" signs in front of the one that starts
    // the form file.
    for (int i = 0; i < 50000; ++i) many += L"A=1;";
    const std::wstring longTemplate = L"summary(" + many + L")=" + W(form);
    // The result is the index of the "=" itself: 8 characters for "summary(", 200000 for the
    // arguments and 1 for ")" put it at 200009, directly before the path.
    EXPECT_EQ(FindFormFileSeparator(longTemplate), int(longTemplate.size() - form.size() - 1));
    EXPECT_EQ(SplitPrintArgs(many, [](const std::string&, int) {}).size(), 50000u);
}

// Flattens the job's arguments into pairs, keeping their order, so that one comparison checks
// keys, values and sequence together.
std::vector<std::pair<std::wstring, std::wstring>> Args(const PrintJob& job) {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    for (const PrintArg& a : job.args) out.emplace_back(a.key, a.value);
    return out;
}

TEST_F(PrintTemplateTest, ArgumentsAreConsumedByPositionWithEscapesAndWebStamps) {
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
    struct Case {
        std::wstring text;
        int position;
        Pairs args;  // first node first: the last argument of the text
        std::string trace;
    };
    // A web stamp list is shared out by position: of "a.bmp,b.bmp" job 1 takes a.bmp and job 2
    // takes b.bmp. A job without a piece keeps WEBSTAMP with an empty value, and only a piece that
    // is not empty brings the additional empty SENDER_ID in front. The key is matched by case, so
    // "webstamp" passes as an ordinary argument. Blanks around a key are cut, and "~~~" turns back
    // into ";".
    const Case cases[] = {
        {L"A=1;B;", 1, {{L"A", L"1"}}, "***DBG_MGR_DMP_11.10: [B]  has no = [DROPPED]"},
        // Every argument survives, also one that ends another.
        {L"A=1;BA=1;", 1, {{L"BA", L"1"}, {L"A", L"1"}}, ""},
        {L"BA=1;A=1;", 1, {{L"A", L"1"}, {L"BA", L"1"}}, ""},
        {L" TEXT =a~~~b;", 1, {{L"TEXT", L"a;b"}}, ""},
        {L"WEBSTAMP=a.bmp,b.bmp;", 1, {{L"SENDER_ID", L""}, {L"WEBSTAMP", L"a.bmp"}}, ""},
        {L"WEBSTAMP=a.bmp,b.bmp;", 2, {{L"SENDER_ID", L""}, {L"WEBSTAMP", L"b.bmp"}}, ""},
        {L"WEBSTAMP=,b.bmp;", 1, {{L"WEBSTAMP", L""}}, ""},
        {L"WEBSTAMP=,b.bmp;", 2, {{L"SENDER_ID", L""}, {L"WEBSTAMP", L"b.bmp"}}, ""},
        {L"WEBSTAMP=a.bmp;", 1, {{L"SENDER_ID", L""}, {L"WEBSTAMP", L"a.bmp"}}, ""},
        {L"WEBSTAMP=a.bmp;", 2, {{L"WEBSTAMP", L""}}, ""},
        {L"webstamp=a.bmp;", 1, {{L"webstamp", L"a.bmp"}}, ""},
        {L"DOCUMENT_MODE=Draft;X=;", 1, {{L"X", L""}, {L"DOCUMENT_MODE", L"Draft"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.text) + " position " + std::to_string(c.position));
        PrintJob job;
        std::vector<std::string> trace;
        ParsePrintArgs(c.text, c.position, &job, [&](const std::string& line, int) { trace.push_back(line); });
        EXPECT_EQ(Args(job), c.args);
        EXPECT_EQ(trace.empty() ? std::string() : trace.back(), c.trace);
    }
}

TEST_F(PrintTemplateTest, OutputOptionsTakeTheirPieceOrAreRefusedWithAReason) {
    const std::wstring dir = W(Root());
    // The target of the refusal case: an existing PDF is not overwritten.
    Touch(Root() + "/exists.pdf");
    struct Case {
        std::wstring text;
        int position;
        // `consumed` means that the option was accepted and taken out of the arguments. The other
        // three are the flags expected on the job.
        bool consumed, fileOutput, emfMode, noPrint;
        std::wstring outputFile;
        std::string trace;
    };
    // Each piece taken is traced with the value it came from.
    auto taken = [&](const std::string& option, int position, const std::wstring& piece, const std::wstring& value) {
        // Builds the expected line, for example "PDF of job 2: [/r/a.pdf] taken from [/r/a.pdf]".
        // The remark about commas follows only when the whole value contains one.
        return option + " of job " + std::to_string(position) + ": [" + rechnova::sys::ToUtf8(piece) +
               "] taken from [" + rechnova::sys::ToUtf8(value) + "]" +
               (value.find(L',') != std::wstring::npos ? " (its pieces are separated by commas)" : "");
    };
    const std::wstring ab = dir + L"/a.pdf," + dir + L"/b.pdf";
    const std::wstring comma = dir + L"/Rechnung 1,2.pdf";
    // Unlike a web stamp, a single path without a comma serves whatever position asks: job 2 takes
    // a.pdf from "pdf=.../a.pdf". With "a.pdf,", however, job 2 gets the empty second piece and is
    // refused. Option names match in either case and are traced in capitals.
    const Case cases[] = {
        {L"PDF_NOPRINT=" + ab + L";", 1, true, true, false, true, dir + L"/a.pdf",
         taken("PDF_NOPRINT", 1, dir + L"/a.pdf", ab)},
        {L"PDF_NOPRINT=" + ab + L";", 2, true, true, false, true, dir + L"/b.pdf",
         taken("PDF_NOPRINT", 2, dir + L"/b.pdf", ab)},
        // A comma in a file name parts it: the first job takes "Rechnung 1".
        {L"PDF_NOPRINT=" + comma + L";", 1, true, true, false, true, dir + L"/Rechnung 1",
         taken("PDF_NOPRINT", 1, dir + L"/Rechnung 1", comma)},
        {L"pdf=" + dir + L"/a.pdf;", 2, true, true, false, false, dir + L"/a.pdf",
         taken("PDF", 2, dir + L"/a.pdf", dir + L"/a.pdf")},
        {L"EMF_NOPRINT=" + dir + L"/inv.emf;", 1, true, true, true, true, dir + L"/inv.emf",
         taken("EMF_NOPRINT", 1, dir + L"/inv.emf", dir + L"/inv.emf")},
        {L"PDF=" + dir + L"/a.pdf,;", 2, false, false, false, false, L"", "PDF/EMF directory [] does not exist - do nothing"},
        {L"PDF_NOPRINT=" + dir + L"/exists.pdf;", 1, false, false, false, true, L"",
         "PDF file [" + Root() + "/exists.pdf] exists - do nothing"},
        {L"EMF=" + dir + L"/nofolder/x.emf;", 1, false, false, true, false, L"",
         "PDF/EMF directory [" + Root() + "/nofolder/] does not exist - do nothing"},
        // Only an absolute path is taken, whatever the current folder holds.
        {L"PDF=x.pdf;", 1, false, false, false, false, L"", "PDF/EMF file [x.pdf] is no absolute path - do nothing"},
        {L"EMF_NOPRINT=./x.emf;", 1, false, false, true, true, L"",
         "PDF/EMF file [./x.emf] is no absolute path - do nothing"},
        // EMF pages take the file's extension: a name without one names no page.
        {L"EMF_NOPRINT=" + dir + L"/nodot;", 1, false, false, true, true, L"",
         "EMF file [" + Root() + "/nodot] has no extension - do nothing"},
        {L"EMF=" + dir + L"/x.d/nodot;", 1, false, false, true, false, L"",
         "EMF file [" + Root() + "/x.d/nodot] has no extension - do nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.text) + " position " + std::to_string(c.position));
        PrintJob job;
        std::vector<std::string> trace;
        ParsePrintArgs(c.text, c.position, &job, [&](const std::string& line, int) { trace.push_back(line); });
        EXPECT_EQ(job.args.empty(), c.consumed);  // a refused option stays an ordinary argument
        EXPECT_EQ(job.fileOutput, c.fileOutput);
        // This flag and `noPrint` follow from the option's name alone, so they are set even when
        // the path is refused; `fileOutput` and `outputFile` need an accepted path.
        EXPECT_EQ(job.emfMode, c.emfMode);
        EXPECT_EQ(job.noPrint, c.noPrint);
        EXPECT_EQ(job.outputFile, c.outputFile);
        EXPECT_EQ(job.outputRefusal == PrintJob::Refusal::None, c.consumed);
        // The folder is checked only for an accepted option, where it is the path up to and
        // including the last slash.
        if (c.consumed) {
            EXPECT_EQ(job.outputFolder, dir + L"/");
        }
        EXPECT_EQ(trace.empty() ? std::string() : trace.back(), c.trace);
    }
}

TEST_F(PrintTemplateTest, FormNamesAndShortNames) {
    struct Name {
        const wchar_t* key;
        wchar_t variant;
        int language, version;
        bool right;
        const wchar_t* name;
    };
    // The recipient behind the "4" does not enter the name. A summary takes R or L from `right`;
    // the detail forms show GR or HR whatever `right` says, and a fee detail stays GR even for
    // variant H. Languages 1, 2 and 3 give dt, fr and it, and 4 falls back to dt.
    const Name names[] = {
        {L"summary4patient", L'G', 1, 450, true, L"GeneralInvoiceRequest450_R_Summary_dt.vps"},
        {L"summary", L'G', 2, 440, false, L"GeneralInvoiceRequest440_L_Summary_fr.vps"},
        {L"feesummary4debitor", L'G', 3, 430, true, L"GeneralInvoiceRequest430_R_FeeSummary_it.vps"},
        {L"feedetail4debitor", L'H', 1, 450, false, L"GeneralInvoiceRequest450_GR_FeeDetail_dt.vps"},
        {L"detail4hc", L'H', 2, 450, false, L"GeneralInvoiceRequest450_HR_Detail_fr.vps"},
        {L"detail", L'G', 4, 440, true, L"GeneralInvoiceRequest440_GR_Detail_dt.vps"},
    };
    for (const Name& n : names)
        EXPECT_EQ(MakeFormName(n.key, n.variant, n.language, n.version, n.right), n.name) << n.name;

    const std::wstring module = L"/opt/rechnova/lib/";
    struct Short {
        const wchar_t* in;
        std::wstring out;
    };
    // Omitted parts get defaults: version 450, and R for a summary. The version counts only behind
    // the form word: "detail_h_440_de" gives 440, but "440_detail_h_de" gives 450. Case and a
    // ".vps" ending do not matter, and "de" and "dt" both end in dt. A name with a folder or an
    // unknown word comes back unchanged.
    const Short shorts[] = {
        {L"summary_l_fr", module + L"GeneralInvoiceRequest450_L_Summary_fr.vps"},
        {L"detail_h_440_de", module + L"GeneralInvoiceRequest440_HR_Detail_dt.vps"},
        {L"440_detail_h_de", module + L"GeneralInvoiceRequest450_HR_Detail_dt.vps"},
        {L"Feedetail_L_IT.vps", module + L"GeneralInvoiceRequest450_GR_FeeDetail_it.vps"},
        {L"feesummary_430_l_fr", module + L"GeneralInvoiceRequest430_L_FeeSummary_fr.vps"},
        {L"summary_dt", module + L"GeneralInvoiceRequest450_R_Summary_dt.vps"},
        {L"forms/summary_l_fr", L"forms/summary_l_fr"},
        {L"something", L"something"},
    };
    for (const Short& s : shorts) EXPECT_EQ(ResolveFormFile(s.in, L"", module), s.out) << s.in;
}

TEST_F(PrintTemplateTest, FormsAndProfilesAreSearchedAndProfilesCopiedAcrossVersions) {
    const std::string ini = Root() + "/ini", module = Root() + "/module", forms = Root() + "/forms";
    for (const auto& d : {ini, module, forms}) mkdir(d.c_str(), 0700);
    const std::string name = "GeneralInvoiceRequest450_R_Summary_dt";
    // The ini folder gets the form alone and the module folder the form and its profile, so the
    // two searches below must end in different folders.
    Touch(ini + "/" + name + ".vps");
    Touch(module + "/" + name + ".vps");
    Touch(module + "/" + name + ".vpd");
    // The ini folder goes before the module folder. A form found in neither is answered with the
    // name as it was given.
    EXPECT_EQ(LocateFormFile(W(name + ".vps"), W(ini + "/"), W(module + "/")), W(ini + "/" + name + ".vps"));
    EXPECT_EQ(LocateFormFile(W(name + ".vps"), L"", W(module + "/")), W(module + "/" + name + ".vps"));
    EXPECT_EQ(LocateFormFile(L"none.vps", W(ini + "/"), W(module + "/")), L"none.vps");
    // The ini folder holds no profile: the module's is found.
    EXPECT_EQ(ResolveDataFile(W(ini + "/" + name + ".vps"), W(ini + "/"), W(module + "/")),
              W(module + "/" + name + ".vpd"));

    // A 4.50 form without profile beside a 4.40 profile: the profile is copied, once.
    const std::string form450 = forms + "/GeneralInvoiceRequest450_GR_Detail_fr.vps";
    Touch(form450);
    // The text differs from Touch's default, so the comparison below proves that the content was
    // copied and not just an empty file made.
    Touch(forms + "/GeneralInvoiceRequest440_GR_Detail_fr.vpd", "[Globals]\r\nHOSTEX_ENABLED=0\r\n");
    const std::wstring profile = W(forms + "/GeneralInvoiceRequest450_GR_Detail_fr.vpd");
    EXPECT_EQ(ResolveDataFile(W(form450), L"", L""), profile);
    EXPECT_TRUE(RegularFileExists(profile));
    EXPECT_EQ(rechnova::test::ReadFileText(rechnova::sys::ToUtf8(profile)), "[Globals]\r\nHOSTEX_ENABLED=0\r\n");
    // The second call finds the 450 profile already in place and must answer the same path.
    EXPECT_EQ(ResolveDataFile(W(form450), L"", L""), profile);

    // Neither 450 nor 440 in the name: no copy, the path is still answered.
    Touch(forms + "/own.vps");
    EXPECT_EQ(ResolveDataFile(W(forms + "/own.vps"), L"", L""), W(forms + "/own.vpd"));
    EXPECT_FALSE(RegularFileExists(W(forms + "/own.vpd")));
}

TEST_F(PrintTemplateTest, PrintLanguageIsTakenOutOfTheTemplate) {
    struct Case {
        std::wstring in;
        int language;
        std::wstring out;
    };
    // The option goes together with the ";" behind it, so "A=1;printLanguage = de ;B=2" leaves
    // "A=1;B=2". Case and blanks around the "=" are tolerated. Without a "=" the word stays in the
    // template and the language passed in, 1, is kept.
    const Case cases[] = {
        {L"summary(PRINTLANGUAGE=FR)", 2, L"summary()"},
        {L"PRINTLANGUAGE=it;detail(args)", 3, L"detail(args)"},
        {L"PRINTLANGUAGE=EN;summary", 1, L"summary"},
        {L"summary4patient(A=1;printLanguage = de ;B=2)", 1, L"summary4patient(A=1;B=2)"},
        {L"summary", 1, L"summary"},
        {L"summary(PRINTLANGUAGE)", 1, L"summary(PRINTLANGUAGE)"},
    };
    for (const Case& c : cases) {
        // A copy, because ApplyPrintLanguage edits the template in place and the case table is
        // const.
        std::wstring t = c.in;
        EXPECT_EQ(ApplyPrintLanguage(1, &t), c.language) << rechnova::sys::ToUtf8(c.in);
        EXPECT_EQ(t, c.out);
    }
}

TEST_F(PrintTemplateTest, EmfPagesAreNamedByGroupAndPage) {
    // The group number is the place in this list, counted from 1, and groups that yield no name
    // still count: more.emf stands fourth, so its page becomes more_4_1.emf.
    std::vector<OutputGroup> groups = {
        {L"C:\\out\\inv.emf", {L"p1", L"p2"}},
        {L"/tmp/none", {L"q1"}},
        {L"", {}},
        {L"/tmp/x.y/more.emf", {L"r1"}},
        {L"/tmp/x.y/none", {L"s1"}},  // the "." of a folder is no extension
    };
    auto targets = EmfTargetNames(groups);
    ASSERT_EQ(targets.size(), 5u);
    EXPECT_EQ(targets[0], (std::vector<std::wstring>{L"C:\\out\\inv_1_1.emf", L"C:\\out\\inv_1_2.emf"}));
    // A file name without an extension gives an empty name for each page instead of dropping it,
    // so targets and pages keep the same indexes. A group without pages gives an empty list.
    EXPECT_EQ(targets[1], (std::vector<std::wstring>{L""}));
    EXPECT_TRUE(targets[2].empty());
    EXPECT_EQ(targets[3], (std::vector<std::wstring>{L"/tmp/x.y/more_4_1.emf"}));
    EXPECT_EQ(targets[4], (std::vector<std::wstring>{L""}));
}

}  // namespace
