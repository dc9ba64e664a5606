// python-stdnum as an outside judge of identifiers used in tests.
//
// A test collects its questions as rows (a kind and a text) with the answer
// the peer must print, and hands them over in one call: the rows are written
// to a temporary table, one interpreter run answers them all, and every answer
// that differs fails the test with the row named.
//
// Kinds and the answer the peer prints:
//   iban      1 or 0: a valid IBAN of Switzerland or Liechtenstein
//   qriban    1 or 0: such an IBAN whose institution id lies in 30000-31999
//   esr       1 or 0: a number ending in its modulo-10-recursive check digit
//   rf        1 or 0: a valid ISO 11649 creditor reference
//   esrcheck  the modulo-10-recursive check digit of the digits
//   uidcheck  the check value of the eight digits of a Swiss UID
#pragma once

#include <rechnova/test/environment.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace stdnum_peer {

// One question for the peer and the answer line it must print.
struct PeerRow {
    std::string kind;
    std::wstring text;
    std::string expected;

    PeerRow(std::string k, std::wstring t, std::string answer)
        : kind(std::move(k)), text(std::move(t)), expected(std::move(answer)) {}
    // A yes/no question: the peer answers "1" or "0". Only a real bool lands
    // here, so that a text answer never turns into a verdict.
    template <class B>
        requires std::same_as<B, bool>
    PeerRow(std::string k, std::wstring t, B valid)
        : kind(std::move(k)), text(std::move(t)), expected(valid ? "1" : "0") {}
};

inline std::string Verdict(bool valid) { return valid ? "1" : "0"; }

// The text with every character outside ASCII as "?" (the peer's table and
// test messages are ASCII).
inline std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s.push_back(c >= 0 && c < 0x80 ? char(c) : '?');
    return s;
}

inline const char* PeerScript() {
    return R"(import sys
from stdnum import iban, iso11649
from stdnum.ch import esr, uid

def qr_iban(text):
    c = iban.compact(text)
    return iban.is_valid(c) and c[4:9].isdigit() and 30000 <= int(c[4:9]) <= 31999

for line in open(sys.argv[1], encoding='utf-8'):
    kind, text = line.rstrip('\n').split('\t', 1)
    if kind == 'iban':      # a valid Swiss or Liechtenstein IBAN
        v = iban.is_valid(text) and iban.compact(text)[:2] in ('CH', 'LI')
    elif kind == 'qriban':
        v = qr_iban(text)
    elif kind == 'esr':
        v = esr.is_valid(text)
    elif kind == 'rf':
        v = iso11649.is_valid(text)
    elif kind == 'esrcheck':
        print(esr.calc_check_digit(text)); continue
    elif kind == 'uidcheck':
        print(uid.calc_check_digit(text)); continue
    else:
        v = 'unknown kind ' + kind
    print(int(v) if isinstance(v, bool) else v)
)";
}

// Runs the rows through python-stdnum in one process and compares its answers.
inline void ExpectPeerAgrees(const std::vector<PeerRow>& rows) {
    const rechnova::test::TempFolder dir("rechnova-peer");
    ASSERT_TRUE(dir.Ok());
    const std::string& folder = dir.Path();
    const std::string script = folder + "/peer.py";
    const std::string table = folder + "/table.txt";
    std::ofstream(script) << PeerScript();
    {
        std::ofstream out(table);
        for (const auto& row : rows) out << row.kind << '\t' << Narrow(row.text) << '\n';
    }
    // python-stdnum comes with the system's interpreter.
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string command = python + " " + script + " " + table + " 2>&1";
    std::vector<std::string> answers;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) {
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            answers.push_back(line);
        }
        pclose(p);
    }

    ASSERT_EQ(answers.size(), rows.size()) << "python-stdnum peer did not answer every row; first line: "
                                           << (answers.empty() ? "" : answers[0]);
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(answers[i], rows[i].expected) << rows[i].kind << " \"" << Narrow(rows[i].text) << "\"";
}

}  // namespace stdnum_peer
