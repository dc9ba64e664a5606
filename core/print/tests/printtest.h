// Shared pieces of the print tests: a temporary folder per test and the
// outside peers (zbarimg, dmtxread, pdftoppm, pdftotext) run through the shell.
#pragma once

#include "print/symbols/qrbill.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rechnova::print::test {

struct ShellResult {
    int status = -1;
    std::string output;  // standard output only
};

// Runs a command through the shell; its standard error goes to the test log.
inline ShellResult RunShell(const std::string& command) {
    ShellResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What zbarimg reads from an image file: the bytes of the first QR symbol.
inline std::string ZbarDecode(const std::string& image) {
    return RunShell("zbarimg --quiet --raw -Sdisable -Sqrcode.enable -Sbinary " + Quote(image) + " 2>/dev/null").output;
}

// What zxing-cpp reads from a binary PGM page: the bytes of its QR symbols.
// zbar cannot read past the Swiss cross of a QR-bill symbol; zxing-cpp can.
inline std::string ZxingDecodePgm(const std::string& pgm) {
    const std::string here = __FILE__;
    const std::string script = here.substr(0, here.rfind('/')) + "/qr_peer.py";
    return RunShell("/usr/bin/python3 " + Quote(script) + " " + Quote(pgm)).output;
}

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

// A fresh folder removed after the test.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "rechnova-print-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

}  // namespace rechnova::print::test
