// Key material for the signing and encryption tests, made by openssl in the
// test run (never stored): one folder per test program, created on first use
// and removed when the program ends. Call TestKeys::Get() from
// SetUpTestSuite, before a test sets its own TMPDIR.
#pragma once

#include "coretest.h"

#include <rechnova/test/environment.h>

#include <string>

namespace rechnova::test {

// The password of the sender's PKCS#12 files (sender-utf8.p12: "Grüezi €").
inline constexpr const wchar_t* kTestKeyPassword = L"s3cret pass";

// Key material made by openssl once for the suite, read only by the tests:
//   ca.pem/ca.key              the CA "C=CH, O=Test Insurer AG, CN=Recipient CA"
//   sender.p12                 the sender's key and certificate with the CA, OpenSSL 3's format
//   sender-legacy.p12          the same in the legacy format (RC2, SHA-1 MAC)
//   sender-utf8.p12            the same with a password beyond ASCII
//   A.der/A.key, B.der/B.key   two recipients of the CA (serials 0A1B2C and 80FF)
//   C.der/C.key, D.der/D.key   two recipients with the same issuer and serial 77
//   expired.p12/expired.der    a sender's key and a recipient's certificate valid from 2024-01-01 to 2024-02-01
//   future.p12/future.der      the same valid only from 2099-01-01 on
//   foreign.p12                the sender's key with only the CA's certificate (none of its own)
//   ec.der                     a recipient's certificate of the CA for an EC key
//   ec.p12                     a sender's EC key with its own certificate of the CA
class TestKeys {
public:
    static TestKeys& Get() {
        static TestKeys keys;
        return keys;
    }
    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    std::string Path(const std::string& name) const { return m_folder.Path() + "/" + name; }

    // Runs an openssl command line (arguments as given) in `dir` (the suite's
    // folder when empty); records a failure.
    bool OpenSsl(const std::string& arguments, const std::string& dir = {}) {
        ShellOutcome run = Shell("cd " + ShellQuote(dir.empty() ? m_folder.Path() : dir) + " && openssl " + arguments);
        if (run.status != 0 && m_error.empty()) m_error = "openssl " + arguments + ":\n" + run.output;
        return run.status == 0;
    }

private:
    TestKeys() {
        if (!m_folder.Ok()) return;
        const std::string pass = ShellQuote("pass:s3cret pass");
        // The private keys side by side; each later command fails on a missing one.
        Shell("cd " + ShellQuote(m_folder.Path()) +
              " && for k in ca sender A B C D; do openssl genrsa -out $k.key 2048 & done; wait");
        m_ok = OpenSsl("req -x509 -key ca.key -out ca.pem -days 30 -subj '/C=CH/O=Test Insurer AG/CN=Recipient CA'") &&
               Issue("sender", "/C=CH/O=Test Praxis/CN=Sender", "0x1001", false) &&
               OpenSsl("pkcs12 -export -inkey sender.key -in sender.pem -certfile ca.pem -passout " + pass +
                       " -out sender.p12") &&
               OpenSsl("pkcs12 -export -legacy -inkey sender.key -in sender.pem -certfile ca.pem -passout " + pass +
                       " -out sender-legacy.p12") &&
               OpenSsl("pkcs12 -export -inkey sender.key -in sender.pem -certfile ca.pem -passout " +
                       ShellQuote("pass:Grüezi €") + " -out sender-utf8.p12") &&
               Issue("A", "/C=CH/O=Test Insurer AG/CN=Recipient A", "0x0A1B2C", true) &&
               Issue("B", "/C=CH/O=Test Insurer AG/CN=Recipient B", "0x80FF", true) &&
               Issue("C", "/C=CH/O=Test Insurer AG/CN=Recipient Twin", "0x77", true) &&
               Issue("D", "/C=CH/O=Test Insurer AG/CN=Recipient Twin", "0x77", true) &&
               Dated("expired", "20240101000000Z", "20240201000000Z") &&
               Dated("future", "20990101000000Z", "20991231000000Z") &&
               OpenSsl("pkcs12 -export -inkey sender.key -nocerts -certfile ca.pem -passout " + pass +
                       " -out foreign.p12") &&
               OpenSsl("ecparam -name prime256v1 -genkey -noout -out ec.key") &&
               Issue("ec", "/C=CH/O=Test Insurer AG/CN=Recipient EC", "0x0EC0", true) &&
               OpenSsl("x509 -inform DER -in ec.der -out ec.pem") &&
               OpenSsl("pkcs12 -export -inkey ec.key -in ec.pem -certfile ca.pem -passout " + pass + " -out ec.p12");
    }

    // A sender's PKCS#12 file <name>.p12 and a recipient's certificate <name>.der (key
    // <name>.key) of the CA, valid only from `start` to `end` (openssl's ca takes any dates).
    bool Dated(const std::string& name, const std::string& start, const std::string& end) {
        const std::string dir = m_folder.Path() + "/ca-" + name;
        WriteFileText(dir + ".cnf",
                      "[ca]\ndefault_ca = c\n[c]\ndatabase = " + dir + "/index.txt\nnew_certs_dir = " + dir +
                          "\nserial = " + dir + "/serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                          "[p]\ncommonName = supplied\n");
        Shell("mkdir -p " + ShellQuote(dir) + " && : > " + ShellQuote(dir + "/index.txt") + " && echo 01 > " +
              ShellQuote(dir + "/serial"));
        return OpenSsl("genrsa -out " + name + ".key 2048") &&
               OpenSsl("req -new -key " + name + ".key -out " + name + ".csr -subj '/C=CH/O=Test/CN=" + name + "'") &&
               OpenSsl("ca -batch -config " + ShellQuote(dir + ".cnf") + " -cert ca.pem -keyfile ca.key -in " + name +
                       ".csr -startdate " + start + " -enddate " + end + " -out " + name + ".pem") &&
               OpenSsl("pkcs12 -export -inkey " + name + ".key -in " + name + ".pem -certfile ca.pem -passout " +
                       ShellQuote("pass:s3cret pass") + " -out " + name + ".p12") &&
               OpenSsl("x509 -in " + name + ".pem -outform DER -out " + name + ".der");
    }

    // A certificate of the CA for the key <name>.key: <name>.der or <name>.pem.
    bool Issue(const std::string& name, const std::string& subject, const std::string& serial, bool der) {
        return OpenSsl("req -new -key " + name + ".key -out " + name + ".csr -subj " + ShellQuote(subject)) &&
               OpenSsl("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -days 30 -set_serial " + serial +
                       (der ? " -outform DER -out " + name + ".der" : " -out " + name + ".pem"));
    }

    rechnova::test::TempFolder m_folder{"rechnova-seckeys"};
    bool m_ok = false;
    std::string m_error;
};

}  // namespace rechnova::test
