// GetXML of a signed and encrypted invoice with 1,000 services as a one-shot
// client gets it, against the outside programs doing the same steps on the
// same document: whole processes against whole processes. Ours: the client
// program bench_client (a new process: the registered core, the invoice with
// the sender's PKCS#12 key and the recipient's certificate as its transport,
// GetXML once, which validates, signs and encrypts, the manager released).
// The peer: `xmllint --schema` validating the unsigned document, `xmlsec1
// --sign` with the sender's PKCS#12 key (RSA-SHA1, the same signature
// template), then `xmlsec1 --encrypt` of the body for the recipient's DER
// certificate (Triple DES session key, RSA PKCS#1 v1.5): the sum of the three
// processes. The order alternates from pair to pair; the lines printed give
// the medians and the median and minimum of the per-pair ratios by wall and by
// CPU time, the parts of the client's process and the load average. The keys
// are made by openssl for the run.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DRECHNOVA_TESTS=OFF
//   cmake --build build-rel --target security_bench && build-rel/bin/security_bench
#include "benchinvoice.h"

#include <rechnova/sysutil.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

using rechnova::CComObject;
using namespace rechnova::bench;

constexpr const char* kPassword = "s3cret";

// The sender's PKCS#12 file and the recipient's certificate, made in `dir`.
bool MakeKeys(const std::string& dir) {
    const std::string command =
        "cd '" + dir + "' && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout sender.key -out sender.pem -days 30 -subj /CN=Sender && "
        "openssl pkcs12 -export -inkey sender.key -in sender.pem -passout pass:" + kPassword + " -out sender.p12 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout recipient.key -out recipient.pem -days 30 "
        "-subj /CN=Recipient && openssl x509 -in recipient.pem -outform DER -out recipient.der";
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The encryption template that xmlsec1 fills: the same methods as ours.
constexpr const char* kEncryptionTemplate =
    R"(<?xml version="1.0"?>
<xenc:EncryptedData xmlns:xenc="http://www.w3.org/2001/04/xmlenc#" Type="http://www.w3.org/2001/04/xmlenc#Element">
<xenc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#tripledes-cbc"/>
<ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><xenc:EncryptedKey>
<xenc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#rsa-1_5"/>
<ds:KeyInfo><ds:KeyName>recipient</ds:KeyName></ds:KeyInfo>
<xenc:CipherData><xenc:CipherValue/></xenc:CipherData></xenc:EncryptedKey></ds:KeyInfo>
<xenc:CipherData><xenc:CipherValue/></xenc:CipherData>
</xenc:EncryptedData>
)";

void BM_SignedEncryptedGetXml(benchmark::State& state) {
    const int services = static_cast<int>(state.range(0));
    const std::string dir = (std::filesystem::temp_directory_path() / ("rechnova-security-" + std::to_string(getpid())))
                                .string();
    std::filesystem::create_directories(dir);
    const char* error = nullptr;
    CComObject<CRechnova>* manager = MakeKeys(dir) ? ManagerWithInvoice(services, &error) : nullptr;
    if (!manager) {
        state.SkipWithError(error ? error : "openssl could not make the keys");
        return;
    }
    VARIANT_BOOL ok;
    const std::wstring p12 = rechnova::sys::FromUtf8(dir + "/sender.p12");
    const std::wstring der = rechnova::sys::FromUtf8(dir + "/recipient.der");
    const std::wstring password = rechnova::sys::FromUtf8(kPassword);
    if (manager->GetRequest()->SetTransport(Arg(rechnova::test::kGln), Arg(p12.c_str()), Arg(password.c_str()),
                                            Arg(nullptr), Arg(rechnova::test::kGlnInsurance), Arg(der.c_str()),
                                            &ok) != S_OK) {
        state.SkipWithError("SetTransport failed");
        manager->Release();
        return;
    }

    // The peer's input: our signed file with its values taken out again (the template).
    const std::string signedOnly = GetXmlFile(manager, enGenerateXMLWithoutEncryption);
    std::string text = ReadText(signedOnly);
    text = std::regex_replace(text, std::regex("<ds:DigestValue>[^<]*</ds:DigestValue>"), "<ds:DigestValue/>");
    text = std::regex_replace(text, std::regex("<ds:SignatureValue>[^<]*</ds:SignatureValue>"), "<ds:SignatureValue/>");
    text = std::regex_replace(text, std::regex("<ds:X509Data>.*</ds:X509Data>"), "<ds:X509Data/>");
    const std::string signTemplate = dir + "/sign-template.xml", encTemplate = dir + "/enc-template.xml";
    std::ofstream(signTemplate, std::ios::binary) << text;
    std::ofstream(encTemplate, std::ios::binary) << kEncryptionTemplate;
    std::filesystem::remove(signedOnly);
    // The peer validates the unsigned document (kept outside the manager's working folder).
    const std::string written = GetXmlFile(manager, enGenerateXMLWithoutSignature | enGenerateXMLWithoutEncryption);
    manager->Release();
    const std::string plain = dir + "/plain.xml";
    std::error_code moved;
    if (!written.empty()) std::filesystem::rename(written, plain, moved);
    const std::string peerSigned = dir + "/peer-signed.xml", peerEncrypted = dir + "/peer-encrypted.xml";
    const std::string times = dir + "/times", ours = dir + "/ours.xml";
    const double loadBefore = LoadAverage();
    if (written.empty() || moved || !RegisterComponents(false)) {
        state.SkipWithError("the plain file or the registration failed");
        return;
    }
    auto peer = [&] {
        std::filesystem::remove(peerSigned);
        std::filesystem::remove(peerEncrypted);
        ProgramRun total = Xmllint(plain);
        const ProgramRun sign = RunProgram({"xmlsec1", "--sign", "--pkcs12", dir + "/sender.p12", "--pwd", kPassword,
                                            "--output", peerSigned, signTemplate});
        const ProgramRun encrypt =
            sign.ok ? RunProgram({"xmlsec1", "--encrypt", "--pubkey-cert-der:recipient", dir + "/recipient.der",
                                  "--session-key", "des-192", "--xml-data", peerSigned, "--node-xpath",
                                  "//*[local-name()='body']", "--output", peerEncrypted, encTemplate})
                    : ProgramRun{};
        total.ok = total.ok && sign.ok && encrypt.ok;
        total.ms += sign.ms + encrypt.ms;
        total.cpuMs += sign.cpuMs + encrypt.cpuMs;
        return total;
    };
    const std::vector<std::string> client = {"secure-getxml", std::to_string(services), dir, times, ours};
    ProcessPairs pairs;
    pairs.Run(state, client, times, peer);
    pairs.Report(state, "signed and encrypted GetXML " + std::to_string(services) + " services", "client",
                 "xmllint+xmlsec1", loadBefore);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

BENCHMARK(BM_SignedEncryptedGetXml)->Arg(1000)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return rechnova::bench::RunBenchmarks(argc, argv); }
