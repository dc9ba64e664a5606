// fuzz_loadxml's value mutator (fuzz/xmlmutator.h): changes of a valid request
// mostly stay valid against the published schema, broken inputs are mended, the
// result is never larger than allowed and follows from the seed alone. Validity is
// judged by xmllint.
#include "xmlmutator.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The byte mutations that the mutator leaves some changes to (libFuzzer's in a
// fuzz run): one byte replaced, removed or put in, chosen by the bytes themselves.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) {
    // A size of zero must return first, since `random() % size` below would divide by zero.
    if (size == 0) return 0;
    // The generator is seeded with a hash of the input bytes, so equal inputs get equal changes.
    // The test that repeats a seed and expects the same text relies on this, as a clock or global
    // state here would break it.
    std::minstd_rand random(static_cast<unsigned>(std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(data), size))));
    const size_t at = random() % size;
    switch (random() % 3) {
        case 0:
            data[at] = static_cast<uint8_t>(random());
            return size;
        case 1:
            // The ranges overlap, hence memmove. With size 5 and at 1 the three bytes from index 2
            // move to index 1; with at on the last byte nothing moves and the shorter size alone
            // drops it.
            std::memmove(data + at, data + at + 1, size - at - 1);
            return size - 1;
        default:
            // A full buffer has no byte to spare, so the insertion is given up and the data stays
            // as it was.
            if (size >= maxSize) return size;
            // The tail has to move up before the new byte is written, otherwise the byte at `at`
            // would be lost.
            std::memmove(data + at + 1, data + at, size - at);
            data[at] = static_cast<uint8_t>(random());
            return size + 1;
    }
}

namespace {

using rechnova::fuzz::AttributeKinds;
using rechnova::fuzz::RequestSchemas;
using rechnova::fuzz::SampleValues;
using rechnova::fuzz::XmlValueMutator;

// One valid request: its file name for messages and temporary files, its full text, and the schema
// version it is checked against.
struct Sample {
    std::string name;
    std::string text;
    int version;
};

class XmlValueMutatorTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, because the tables are read from folders. The schemas must
    // come first: reading the sample values takes a reference to them.
    static void SetUpTestSuite() {
        s_schemas = new RequestSchemas(RECHNOVA_SCHEMA_DIR);
        s_kinds = new AttributeKinds(AttributeKinds::FromSchemas(RECHNOVA_SCHEMA_DIR));
        s_samples = new SampleValues(SampleValues::FromFolder(RECHNOVA_SAMPLE_DIR, *s_schemas));
        s_valid = new std::vector<Sample>;
        // A directory is iterated in no specified order. The sorted set gives `s_valid` a stable
        // one, so that the test taking its first element works on the same file each run.
        std::set<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(RECHNOVA_SAMPLE_DIR))
            if (entry.path().extension() == ".xml" && entry.path().string().find("_INVALID") == std::string::npos)
                files.insert(entry.path().string());
        for (const std::string& file : files) {
            const std::string text = rechnova::test::ReadFileText(file);
            // The version follows from the schema file name found in the text. 440 is looked for
            // before 430, and a file that names neither counts as 450.
            const int version = text.find("_440.xsd") != std::string::npos   ? 440
                                : text.find("_430.xsd") != std::string::npos ? 430
                                                                             : 450;
            s_valid->push_back({std::filesystem::path(file).filename().string(), text, version});
        }
    }
    static void TearDownTestSuite() {
        // Freed in the reverse order of creation, so the schemas outlive what was built with them.
        delete s_valid;
        delete s_samples;
        delete s_kinds;
        delete s_schemas;
    }

    // `text` after `depth` mutations with the seeds that `seed` starts, in a buffer of `maxSize`.
    static std::string Mutated(const std::string& text, unsigned seed, int depth, size_t maxSize) {
        // At least as long as the text, so that the copy fits even if `maxSize` is smaller.
        std::vector<uint8_t> buffer(std::max(maxSize, text.size()));
        std::copy(text.begin(), text.end(), buffer.begin());
        size_t size = text.size();
        for (int i = 0; i < depth; ++i) {
            // Each step uses a fresh mutator, so only the bytes carry over from one step to the
            // next. Seed 1 with depth 3 gives 31, 32 and 33, and seed 2 starts at 62: runs do not
            // share seeds up to a depth of 31.
            size = XmlValueMutator(seed * 31 + i, s_kinds, s_schemas, s_samples).Mutate(buffer.data(), size, maxSize);
            EXPECT_LE(size, maxSize);
        }
        return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    }

    // Writes the texts into files of the folder; how many of them xmllint finds valid
    // against the request schema of `version`.
    size_t ValidCount(const std::vector<std::string>& texts, int version, const std::string& tag) {
        // All files go to a single xmllint process, which spares a start and a schema parse per
        // file.
        std::string command = "xmllint --noout --nonet --schema " +
                              rechnova::test::ShellQuote(std::string(RECHNOVA_SCHEMA_DIR) + "/generalInvoiceRequest_" +
                                                         std::to_string(version) + ".xsd");
        for (size_t i = 0; i < texts.size(); ++i) {
            // A later call with the same tag overwrites these files. That is harmless, as each
            // call writes every file it names before xmllint runs.
            const std::string file = m_folder.Path() + "/" + tag + "_" + std::to_string(i) + ".xml";
            rechnova::test::WriteFileText(file, texts[i]);
            command += " " + rechnova::test::ShellQuote(file);
        }
        const std::string output = rechnova::test::Shell(command).output;
        size_t valid = 0;
        for (size_t at = output.find(" validates\n"); at != std::string::npos; at = output.find(" validates\n", at + 1))
            ++valid;
        return valid;
    }

    // Static because GoogleTest builds a new fixture object for each test, while these tables are
    // to be loaded only once.
    static RequestSchemas* s_schemas;
    static AttributeKinds* s_kinds;
    static SampleValues* s_samples;
    static std::vector<Sample>* s_valid;
    // Belongs to the fixture object, so each test writes into a folder of its own.
    rechnova::test::TempFolder m_folder{"rechnova-mutator"};
};

RequestSchemas* XmlValueMutatorTest::s_schemas = nullptr;
AttributeKinds* XmlValueMutatorTest::s_kinds = nullptr;
SampleValues* XmlValueMutatorTest::s_samples = nullptr;
std::vector<Sample>* XmlValueMutatorTest::s_valid = nullptr;

TEST_F(XmlValueMutatorTest, ChangesOfAValidFileMostlyStayValid) {
    // With no samples the final comparison would be 0 >= 0 and pass without testing anything, so
    // too few of them stop the test here.
    ASSERT_GE(s_valid->size(), 5u);
    // The share is compared in whole numbers: 5 samples make 50 texts, of which 38 must be valid
    // (3800 >= 3750) and 37 are too few.
    size_t valid = 0, total = 0;
    for (const Sample& sample : *s_valid) {
        std::vector<std::string> texts;
        for (unsigned seed = 1; seed <= 10; ++seed) {
            texts.push_back(Mutated(sample.text, seed, 3, sample.text.size() + 4096));
            EXPECT_NE(texts.back(), sample.text) << sample.name << " seed " << seed;
        }
        valid += ValidCount(texts, sample.version, sample.name);
        total += texts.size();
    }
    // About nine in ten in the build this was written with; a tenth of the changes is
    // taken unchecked, and the schema refuses some of those.
    EXPECT_GE(valid * 100, total * 75) << valid << " of " << total;
}

TEST_F(XmlValueMutatorTest, BrokenInputsAreMended) {
    const Sample& sample = s_valid->front();
    // The first occurrence of `from` in the sample is replaced by `to`, which makes the one defect
    // that `what` names.
    struct Case {
        const char* what;
        std::string from, to;
    };
    // In the UTF-8 case 0xC3 announces a continuation byte, which 0x28, an opening bracket, is
    // not. The changed element name and prefix touch the start tag alone, so the end tag no longer
    // matches it.
    const Case cases[] = {
        {"a value outside its enumeration", "language=\"de\"", "language=\"xx\""},
        {"a GLN with a letter", "to=\"", "to=\"x"},
        {"an element name changed in its start tag", "<invoice:processing", "<invoice:processXng"},
        {"a prefix changed", "<invoice:payload ", "<invoic:payload "},
        {"a byte that is no UTF-8", "<invoice:processing", "\xC3\x28<invoice:processing"},
        {"text in element-only content", "<invoice:processing", "x y z<invoice:processing"},
        {"an element repeated beyond its bounds", "<invoice:processing", "<invoice:processing/><invoice:processing"},
    };
    for (const Case& c : cases) {
        std::string broken = sample.text;
        const size_t at = broken.find(c.from);
        // Stops before `replace`, which throws for a position of npos.
        ASSERT_NE(at, std::string::npos) << c.what;
        broken.replace(at, c.from.size(), c.to);
        // Makes sure that the defect really makes the file invalid. Without this, the count of
        // valid results below would say nothing about mending.
        ASSERT_EQ(ValidCount({broken}, sample.version, "broken"), 0u) << c.what;
        std::vector<std::string> texts;
        // A depth of 1, so the mending has to happen within a single call of the mutator.
        for (unsigned seed = 1; seed <= 10; ++seed) texts.push_back(Mutated(broken, seed, 1, broken.size() + 4096));
        EXPECT_GE(ValidCount(texts, sample.version, "mended"), 7u) << c.what;
    }
}

TEST_F(XmlValueMutatorTest, OddInputsAreTakenInStride) {
    // The text with a zero byte is built with its length, 3 + 3 + 4 = 10, as a plain literal would
    // end at the zero. The ISO-8859-1 text holds 0xE4, which is a letter there but no complete
    // UTF-8 character.
    const std::string inputs[] = {
        "",
        "<?xml encoding=?>",
        "<?xml version=\"1.0\" encoding=\"",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE4</a>",
        std::string("<a>\0\x01\xFF</a>", 10),
        "no XML at all",
        "<invoice:request xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\"/>",
    };
    for (const std::string& input : inputs)
        for (unsigned seed = 1; seed <= 10; ++seed) {
            const std::string out = Mutated(input, seed, 2, input.size() + 64);
            EXPECT_LE(out.size(), input.size() + 64) << input;
        }
}

TEST_F(XmlValueMutatorTest, NeverLargerThanAllowedAndFollowsTheSeed) {
    for (const Sample& sample : *s_valid) {
        for (unsigned seed = 1; seed <= 10; ++seed) {
            // No room to grow: a repeated element must not make it larger.
            const std::string once = Mutated(sample.text, seed, 2, sample.text.size());
            EXPECT_LE(once.size(), sample.text.size()) << sample.name << " seed " << seed;
            // The second run starts from a new buffer and new mutators but shares the suite's
            // tables, so any dependence on earlier calls would show as a difference.
            EXPECT_EQ(Mutated(sample.text, seed, 2, sample.text.size()), once) << sample.name << " seed " << seed;
        }
    }
}

}  // namespace

namespace {

// Each kind's edges come out of the mutator now and then: a file holding one value of
// each kind, mutated with many seeds, every value seen; each edge must be among them.
TEST(XmlValueMutatorEdgesTest, EachKindsEdgesAreWritten) {
    // The root element carries one attribute per kind: a date with time, a date, a small number, a
    // code of digits and a duration.
    const std::string text =
        R"(<r when="2024-05-17T10:20:30" day="2024-05-17" n="42" code="12345" period="P30D"/>)";
    std::map<std::string, std::set<std::string>> seen;
    for (unsigned seed = 0; seed < 4000; ++seed) {
        std::vector<uint8_t> buffer(text.begin(), text.end());
        buffer.resize(text.size() + 64);
        // The three tables are null, so only the text and the seed decide what is written. The 64
        // bytes added above leave room for edges longer than the value they replace.
        const size_t size = XmlValueMutator(seed, nullptr, nullptr, nullptr).Mutate(buffer.data(), text.size(), buffer.size());
        xmlDoc* doc = xmlReadMemory(reinterpret_cast<const char*>(buffer.data()), static_cast<int>(size), nullptr,
                                    nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        // Some outputs may not be well-formed; they are skipped, as only values that can be read
        // back count.
        if (doc == nullptr) continue;
        for (xmlAttr* a = xmlDocGetRootElement(doc)->properties; a != nullptr; a = a->next)
            seen[reinterpret_cast<const char*>(a->name)].insert(rechnova::fuzz::ValueOf(a));
        xmlFreeDoc(doc);
    }
    // `seen[name]` makes an empty set for an attribute that never turned up, so its rows fail as
    // expectations instead of throwing.
    auto any = [&](const std::string& name, const std::function<bool(const std::string&)>& is) {
        return std::any_of(seen[name].begin(), seen[name].end(), is);
    };
    auto ends = [](const char* tail) {
        return [tail](const std::string& v) { return v.size() >= std::strlen(tail) && v.ends_with(tail); };
    };
    auto starts = [](const char* head) { return [head](const std::string& v) { return v.starts_with(head); }; };
    auto is = [](const char* value) { return [value](const std::string& v) { return v == value; }; };
    struct Row {
        const char* attribute;
        const char* edge;
        std::function<bool(const std::string&)> test;
    };
    // The numbers lie just outside the 32-bit ranges: 2147483648 is one above the largest signed
    // value and -2147483649 one below the smallest, while 4294967295 is the largest unsigned one.
    const Row rows[] = {
        {"when", "the hour 24", ends("T24:00:00")},
        {"when", "year 0001", starts("0001-")},
        {"when", "year 9999", starts("9999-")},
        {"day", "year 0001", starts("0001-")},
        {"day", "year 9999", starts("9999-")},
        {"n", "2^31", is("2147483648")},
        {"n", "2^32-1", is("4294967295")},
        {"n", "-2^31-1", is("-2147483649")},
        {"code", "2^31", is("2147483648")},
        {"period", "P0D", is("P0D")},
        {"period", "P1Y", is("P1Y")},
    };
    for (const Row& row : rows) EXPECT_TRUE(any(row.attribute, row.test)) << row.attribute << ": " << row.edge;
}

// A value of digits is stepped as digits, whatever its length: a step beyond what a long long
// holds (a reference of 27 digits) is the same step as near zero.
TEST(XmlValueMutatorEdgesTest, DigitsAreSteppedAsDigits) {
    struct Row {
        const char* value;
        int step;
        const char* stepped;
    };
    // A negative value may cross zero (-3 + 5 = 2), but one that was not negative loses its sign
    // instead (3 - 5 gives 2). Leading zeros go, reading ends at the first character that is no
    // digit (12x counts as 12), and a text without digits counts as 0.
    const Row rows[] = {
        {"42", 3, "45"},
        {"42", -10, "32"},
        {"3", -5, "2"},  // a value that was not negative stays so
        {"0", -4, "4"},
        {"-0", -4, "4"},
        {"-3", -2, "-5"},
        {"-3", 5, "2"},
        {"-30", 5, "-25"},
        {"1000", -1, "999"},
        {"0800", 1, "801"},
        {"12x", 1, "13"},
        {"", 2, "2"},
        {"-", -2, "2"},
        {"9223372036854775807", 10, "9223372036854775817"},
        {"-9223372036854775808", -10, "-9223372036854775818"},
        {"999999999999999999999999999", 1, "1000000000000000000000000000"},
        {"210000000000000000000000005", -7, "209999999999999999999999998"},
        {"100000000000000000000000000", -99, "99999999999999999999999901"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(rechnova::fuzz::StepDigits(row.value, row.step), row.stepped) << row.value << " + " << row.step;
    // Mutated with many seeds, a 27-digit value comes back as digits of about its length.
    const std::string text = R"(<r reference="210000000000000000000000005" n="-9223372036854775808"/>)";
    size_t stepped = 0;
    for (unsigned seed = 0; seed < 2000; ++seed) {
        std::vector<uint8_t> buffer(text.begin(), text.end());
        buffer.resize(text.size() + 64);
        const size_t size = XmlValueMutator(seed, nullptr, nullptr, nullptr).Mutate(buffer.data(), text.size(), buffer.size());
        const std::string out(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
        // The second prefix covers a step down that borrows through the zeros: a value ending in
        // 05 stepped by -7 starts with 2099 and ends in 98.
        stepped += out.find("reference=\"2100000000000000000000000") != std::string::npos ||
                   out.find("reference=\"2099999999999999999999999") != std::string::npos;
    }
    EXPECT_GT(stepped, 0u);
}

}  // namespace
