// Shared pieces of the print tests: a temporary folder per test and the
// outside peers (zbarimg, dmtxread, pdftoppm, pdftotext) run through the shell.
#pragma once

#include "print/symbols/qrbill.h"

#include <gtest/gtest.h>

#include <rechnova/test/environment.h>
#include <rechnova/test/shell.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace rechnova::print::test {

using rechnova::test::Shell;

// A word of a page and its box in points.
struct Word {
    double x0, y0, x1, y1;
    std::string text;
};
using Page = std::vector<Word>;

// The pages of a PDF as pdftotext -bbox reads them, each word's text unescaped.
inline std::vector<Page> ReadWords(const std::string& pdf) {
    auto outcome = Shell("pdftotext -bbox " + rechnova::test::ShellQuote(pdf) + " -");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
    auto unescape = [](std::string s) {
        for (const auto& [entity, text] : kEntities)
            for (size_t at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1))
                s.replace(at, std::strlen(entity), text);
        return s;
    };
    std::vector<Page> pages;
    static const std::regex word(
        "<word xMin=\"([-0-9.]+)\" yMin=\"([-0-9.]+)\" xMax=\"([-0-9.]+)\" yMax=\"([-0-9.]+)\">([^<]*)</word>");
    std::istringstream in(outcome.output);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (line.find("<page ") != std::string::npos) pages.emplace_back();
        if (!pages.empty() && std::regex_search(line, m, word))
            pages.back().push_back(
                {std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), unescape(m[5])});
    }
    return pages;
}

inline std::string Quote(const std::string& text) { return rechnova::test::ShellQuote(text); }

// The standard output of a command; its standard error is dropped (the peers
// write notices there that are no part of what they read).
inline std::string Output(const std::string& command) { return Shell("( " + command + " 2>/dev/null )").output; }

inline std::string ReadAll(const std::string& path) { return rechnova::test::ReadFileText(path); }

// What zbarimg reads from an image file: the bytes of the first QR symbol.
inline std::string ZbarDecode(const std::string& image) {
    return Output("zbarimg --quiet --raw -Sdisable -Sqrcode.enable -Sbinary " + Quote(image));
}

// What zxing-cpp reads from a binary PGM page: the bytes of its QR symbols.
// zbar cannot read past the Swiss cross of a QR-bill symbol; zxing-cpp can.
inline std::string ZxingDecodePgm(const std::string& pgm) {
    // __FILE__ may be relative to the build tree, where the compiler ran (not where a test runs).
    std::string here = __FILE__;
    if (here.front() != '/') here = std::string(RECHNOVA_BIN_DIR) + "/../" + here;
    const std::string script = here.substr(0, here.rfind('/')) + "/qr_peer.py";
    return Output("/usr/bin/python3 " + Quote(script) + " " + Quote(pgm));
}

// The lines of a QR-bill payload, which CR LF separates.
inline std::vector<std::string> PayloadLines(const std::string& payload) {
    std::vector<std::string> lines;
    for (size_t at = 0; at <= payload.size();) {
        size_t end = payload.find("\r\n", at);
        if (end == std::string::npos) end = payload.size();
        lines.push_back(payload.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// The fields of the QR-bill payload on the first page of `pdf` (rendered by pdftoppm at
// 300 dpi, read by zxing-cpp): the 31 lines of the payload; another count fails the test.
inline std::vector<std::string> PayloadFields(const std::string& pdf) {
    const std::string stem = pdf.substr(0, pdf.size() - 4);
    const auto rendered = Shell("pdftoppm -r 300 -gray -singlefile -f 1 -l 1 " + Quote(pdf) + " " + Quote(stem));
    EXPECT_EQ(rendered.status, 0) << pdf << "\n" << rendered.output;
    const std::string payload = ZxingDecodePgm(stem + ".pgm");
    std::vector<std::string> fields = PayloadLines(payload);
    EXPECT_EQ(fields.size(), 31u) << payload;
    fields.resize(31);
    return fields;
}

// A page rendered by pdftoppm as a binary PGM, and where its ink lies.
struct GrayPage {
    int width = 0, height = 0;
    std::string pixels;

    // Reads page `page` of `pdf` at `dpi` through pdftoppm; empty on failure.
    static GrayPage Render(const std::string& pdf, int page, int dpi, const std::string& prefix) {
        GrayPage result;
        const std::string number = std::to_string(page);
        if (Shell("pdftoppm -gray -singlefile -r " + std::to_string(dpi) + " -f " + number + " -l " + number + " " +
                  Quote(pdf) + " " + Quote(prefix))
                .status != 0)
            return result;
        std::string pgm = ReadAll(prefix + ".pgm");
        std::istringstream head(pgm);
        std::string magic;
        int max = 0;
        head >> magic >> result.width >> result.height >> max;
        const size_t size = size_t(result.width) * size_t(result.height);
        if (magic != "P5" || pgm.size() < size) return GrayPage();
        result.pixels = pgm.substr(pgm.size() - size);
        return result;
    }
    // The box of the dark pixels inside the rectangle [x0, x1) x [y0, y1) (pixels): left, top,
    // right, bottom; all -1 when it holds none.
    std::array<int, 4> InkBox(int x0, int y0, int x1, int y1) const {
        std::array<int, 4> box{-1, -1, -1, -1};
        for (int y = std::max(y0, 0); y < std::min(y1, height); ++y)
            for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) {
                if (uint8_t(pixels[size_t(y) * width + x]) >= 128) continue;
                if (box[0] < 0) box = {x, y, x, y};
                box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
            }
        return box;
    }
};

// A QR-bill of the public sample data, with a message outside ASCII.
inline QrBillData SampleQrBill(double amountDue = 1949.75) {
    QrBillData d;
    d.esrType = kEsrQR;
    d.iban = L"CH4431999123000889012";
    d.referenceNumber = L"210000000003139471430009017";
    d.customerNote = L"Auftrag vom 15.06.2020 – Grüsse aus Zürich";
    d.creditor.isCompany = true;
    d.creditor.companyName = L"Robert Schneider AG";
    d.creditor.street = L"Rue du Lac 1268";
    d.creditor.zip = L"2501";
    d.creditor.city = L"Biel";
    d.debtor.firstName = L"Pia-Maria";
    d.debtor.lastName = L"Rutschmann-Schnyder";
    d.debtor.street = L"Grosse Marktgasse 28";
    d.debtor.zip = L"9400";
    d.debtor.city = L"Rorschach";
    d.amountDue = amountDue;
    return d;
}

// A fresh folder for each test, removed after it.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.Ok()); }
    std::string Path(const std::string& name) const { return m_folder.Path() + "/" + name; }

private:
    rechnova::test::TempFolder m_folder{"rechnova-print"};
};

}  // namespace rechnova::print::test
