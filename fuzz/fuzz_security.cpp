// Signing and encryption with hostile key files on a complete invoice: the
// biller's PKCS#12 file (with its password) set by SetTransport for signing, or
// the recipient's DER certificate for encryption; GetXML then writes, signs and
// encrypts. Either GetXML fails, or its file parses and is valid against the
// published schema; a signed file's signature verifies with the key of the
// certificate that the PKCS#12 file holds for its private key (a file that is
// signed and encrypted for the build's own recipient is decrypted first), and
// an encrypted file carries its body as EncryptedData only. A success with a
// wrong file aborts the run.
//
// The input (make_security_seeds.sh writes seeds in this layout):
//   byte 0, bit 0 clear: a PKCS#12 file: byte 1 = n, n bytes of password (UTF-8), the file;
//           bit 0 set:   a DER certificate: the rest of the input;
//           bit 1:       the other step runs too, with the valid file that the
//                        build made (RECHNOVA_FUZZ_SECURITY_KEYS).
#include "fuzzcheck.h"
#include "fuzzenv.h"
#include "fuzzroads.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/comptr.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <openssl/bio.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlenc.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <string>
#include <vector>

namespace {

using rechnova::fuzz::Check;
using rechnova::test::Arg;

struct Session {
    rechnova::fuzz::FuzzFolders folders;
    rechnova::CComObject<CRechnova>* manager = rechnova::fuzz::MakeManager();
    rechnova::fuzz::OutputCheck check;
    rechnova::ComPtr<IGeneralInvoiceRequest> api;
    rechnova::test::InvoiceCase invoice = rechnova::test::Basic();

    Session() {
        manager->get_GeneralInvoiceRequest(api.put());
        if (!api) std::abort();
    }
};

// The certificate that a PKCS#12 file holds for its private key, DER-encoded; empty when the
// file, the password or the pair does not hold.
std::string KeyCertificate(const std::string& file, const std::string& password) {
    std::string der;
    BIO* in = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()));
    PKCS12* p12 = in ? d2i_PKCS12_bio(in, nullptr) : nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (p12 && PKCS12_parse(p12, password.c_str(), &key, &cert, nullptr) == 1 && key && cert &&
        X509_check_private_key(cert, key) == 1) {
        unsigned char* out = nullptr;
        const int length = i2d_X509(cert, &out);
        if (length > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
        OPENSSL_free(out);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    PKCS12_free(p12);
    BIO_free(in);
    return der;
}

// The signature of the file verifies with the public key of the certificate (DER).
bool SignatureVerifies(xmlDocPtr doc, const std::string& certificate) {
    xmlNodePtr signature = xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeSignature, xmlSecDSigNs);
    if (!signature) return false;
    xmlSecKeyPtr key = xmlSecOpenSSLAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(certificate.data()),
                                                     static_cast<xmlSecSize>(certificate.size()),
                                                     xmlSecKeyDataFormatCertDer, nullptr, nullptr, nullptr);
    if (!key) return false;
    xmlSecDSigCtxPtr context = xmlSecDSigCtxCreate(nullptr);
    if (!context) {
        xmlSecKeyDestroy(key);
        return false;
    }
    context->signKey = key;  // the context owns it now
    const bool ok = xmlSecDSigCtxVerify(context, signature) >= 0 && context->status == xmlSecDSigStatusSucceeded;
    xmlSecDSigCtxDestroy(context);
    return ok;
}

// Decrypts the file's EncryptedData in place with the private key (PEM) under the key name it asks for.
bool Decrypt(xmlDocPtr doc, const std::string& privateKey) {
    xmlNodePtr encrypted = xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeEncryptedData, xmlSecEncNs);
    xmlNodePtr name = encrypted ? xmlSecFindNode(encrypted, xmlSecNodeKeyName, xmlSecDSigNs) : nullptr;
    xmlChar* keyName = name ? xmlNodeGetContent(name) : nullptr;
    xmlSecKeysMngrPtr keys = keyName ? xmlSecKeysMngrCreate() : nullptr;
    bool ok = keys && xmlSecOpenSSLAppDefaultKeysMngrInit(keys) >= 0;
    if (ok) {
        xmlSecKeyPtr key = xmlSecOpenSSLAppKeyLoad(privateKey.c_str(), xmlSecKeyDataFormatPem, nullptr, nullptr, nullptr);
        ok = key && xmlSecKeySetName(key, keyName) >= 0 && xmlSecOpenSSLAppDefaultKeysMngrAdoptKey(keys, key) >= 0;
        if (!ok && key) xmlSecKeyDestroy(key);
    }
    xmlSecEncCtxPtr context = ok ? xmlSecEncCtxCreate(keys) : nullptr;
    ok = context && xmlSecEncCtxDecrypt(context, encrypted) >= 0 && context->result != nullptr;
    if (context) xmlSecEncCtxDestroy(context);
    if (keys) xmlSecKeysMngrDestroy(keys);
    xmlFree(keyName);
    return ok;
}

double Count(xmlDocPtr doc, const char* expression) {
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathObjectPtr found = context ? xmlXPathEvalExpression(BAD_CAST expression, context) : nullptr;
    const double count = found && found->type == XPATH_NUMBER ? found->floatval : -1;
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Session session;
    if (size < 2) return 0;
    const bool hostileCertificate = data[0] & 1;
    const bool bothSteps = data[0] & 2;
    std::string password = "s3cret pass";
    std::string file;
    if (hostileCertificate) {
        file.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    } else {
        const size_t length = data[1];
        if (2 + length > size) return 0;
        password.assign(reinterpret_cast<const char*>(data) + 2, length);
        file.assign(reinterpret_cast<const char*>(data) + 2 + length, size - 2 - length);
    }
    const std::string keys = RECHNOVA_FUZZ_SECURITY_KEYS;
    const std::string hostile = session.folders.root() + (hostileCertificate ? "/in/hostile.der" : "/in/hostile.p12");
    rechnova::fuzz::WriteFile(hostile, file);
    const bool signs = !hostileCertificate || bothSteps;
    const bool encrypts = hostileCertificate || bothSteps;
    const std::string pfx = hostileCertificate ? keys + "/sender.p12" : hostile;
    const std::string der = hostileCertificate ? hostile : keys + "/recipient.der";

    if (!rechnova::test::BuildInvoice(*session.api.get(), session.invoice).empty()) std::abort();
    VARIANT_BOOL ok = VARIANT_FALSE;
    session.api->SetTransport(Arg(rechnova::test::kGln), Arg(signs ? rechnova::sys::FromUtf8(pfx) : L""),
                              Arg(rechnova::sys::FromUtf8(password)), Arg(nullptr),
                              Arg(rechnova::test::kGlnInsurance), Arg(encrypts ? rechnova::sys::FromUtf8(der) : L""),
                              &ok);

    std::vector<std::string> amounts;
    const std::string written = rechnova::fuzz::WriteChecked(*session.manager, 0, 450, session.check, &amounts);
    if (!written.empty()) {
        xmlDocPtr doc = xmlReadFile(written.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
        Check(doc != nullptr, "a secured file does not parse");
        if (signs) {
            Check(Count(doc, "count(//*[local-name()='Signature'])") == 1, "a signed file has no signature");
        }
        if (encrypts) {
            Check(Count(doc, "count(//*[local-name()='payload']/*[local-name()='body'])") == 0,
                  "an encrypted file carries its body in the clear");
            Check(Count(doc, "count(//*[local-name()='EncryptedData']//*[local-name()='KeyName'])") == 1,
                  "an encrypted file names no recipient key");
        }
        // For the build's own recipient the body comes back, and with it what was signed.
        if (encrypts && !hostileCertificate)
            Check(Decrypt(doc, keys + "/recipient.key"), "a file encrypted for the recipient does not decrypt");
        if (signs && !hostileCertificate) {
            const std::string certificate = KeyCertificate(file, password);
            Check(!certificate.empty(), "GetXML signed with a PKCS#12 file that holds no certificate for its key");
            Check(SignatureVerifies(doc, certificate), "the signature does not verify with the key's certificate");
        }
        xmlFreeDoc(doc);
    }
    rechnova::fuzz::EmptyFolder(session.folders.Work());
    return 0;
}
