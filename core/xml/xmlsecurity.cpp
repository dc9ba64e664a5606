// CXmlSecurity and CCertificateInfo on libxml2, the XML Security Library with
// its OpenSSL back end, and OpenSSL.
#include "xml/xmlsecurity.h"

#include "xml/xmlbase.h"

#include <rechnova/errortable.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

// xmlsec.h first: the others use its types.
#include <xmlsec/xmlsec.h>
#include <xmlsec/errors.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/templates.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlenc.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/openssl/crypto.h>
#include <xmlsec/openssl/x509.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

namespace rechnova::xml {

namespace {

constexpr LONG kResultBase = 10000;
// The largest recipient certificate file that is read for the key name.
constexpr size_t kMaxCertificateFile = 2048;

// ---------------------------------------------------------------- start-up

// A failed start-up step: its internal code and text.
struct StartFailure {
    LONG code;
    const char* text;
};

// The library's own reports are not shown: a step reports its failure through
// its code and text alone.
void DropXmlSecError(const char*, int, const char*, const char*, const char*, int, const char*) {}

// Starts libxml2, the XML Security Library and its OpenSSL back end for the
// process. A failing step throws StartFailure; the next call then goes on from
// that step, since what succeeded is not undone. Never shut down.
void StartLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Only the thread inside call_once touches these.
        static int done = 0;
        static OSSL_PROVIDER* legacyProvider = nullptr;
        static OSSL_PROVIDER* defaultProvider = nullptr;
        if (done < 1) {
            StartXmlLibrary();
            done = 1;
        }
        if (done < 2) {
            // xmlSecInit puts its own entity loader in place of the process's.
            // The process keeps the one of the XML base (local files only), so
            // that the readers load documents and schemas alike whether or not a
            // file was secured before; the steps here parse without entities.
            const xmlExternalEntityLoader loader = xmlGetExternalEntityLoader();
            xmlSecErrorsSetCallback(DropXmlSecError);
            const int started = xmlSecInit();
            xmlSetExternalEntityLoader(loader);
            if (started < 0) throw StartFailure{1, "XMLSecLib initialization failed"};
            xmlSecErrorsSetCallback(DropXmlSecError);
            done = 2;
        }
        if (done < 3) {
            if (xmlSecCheckVersionExt(1, 2, 11, xmlSecCheckVersionABICompatible) != 1)
                throw StartFailure{1, "XMLSecLib version is not compatible."};
            done = 3;
        }
        if (done < 4) {
            // Once one provider is loaded explicitly, OpenSSL no longer loads the
            // default one by itself: both are loaded here. The legacy provider
            // decrypts PKCS#12 files made with RC2 or single DES; without it those
            // files fail to load like any unreadable key file, while all others work.
            if (legacyProvider == nullptr) legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
            if (defaultProvider == nullptr) defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
            ERR_clear_error();
            if (defaultProvider == nullptr || xmlSecOpenSSLAppInit(nullptr) < 0)
                throw StartFailure{4, "MSCryptoLibrary initialization failed"};
            done = 4;
        }
        if (done < 5) {
            if (xmlSecOpenSSLInit() < 0) throw StartFailure{5, "MSCryptoLibrary initialization failed"};
            done = 5;
        }
    });
}

// ---------------------------------------------------------------- why a key file failed

using Reason = CXmlSecurity::Reason;

Reason Because(rechnova::ErrorId id, std::string insert = {}) { return {rechnova::ErrorNumber(id), std::move(insert)}; }

// The bytes of a key or certificate file, at most 1 MiB; false when it cannot be read.
bool ReadKeyFile(const std::string& path, std::string& bytes, Reason& reason) {
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        reason = Because(rechnova::ErrorId::KeyFileUnreadable, std::strerror(errno));
        return false;
    }
    char buffer[4096];
    size_t n;
    while (bytes.size() < (1u << 20) && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    std::fclose(file);
    if (bytes.empty()) reason = Because(rechnova::ErrorId::KeyFileEmpty);
    return !bytes.empty();
}

bool IsPem(const std::string& bytes) {
    const size_t start = bytes.find_first_not_of(" \t\r\n");
    return start != std::string::npos && bytes.compare(start, 10, "-----BEGIN") == 0;
}

// ---------------------------------------------------------------- validity dates

// "YYYY-MM-DD" of a certificate time (UTC); "?" when it cannot be read.
std::string CertificateDate(const ASN1_TIME* time) {
    struct tm fields {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1) return "?";
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
    return text;
}

// Why a certificate cannot be used today: it expired or is not yet valid (the
// sender's or the recipient's, whose remedies differ); none when today lies
// within its validity. A key is not used outside the dates its certificate
// gives: the receiver's verification refuses it.
Reason CertificateDateReason(X509* certificate, bool sender) {
    using rechnova::ErrorId;
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    if (X509_cmp_current_time(notAfter) < 0)
        return Because(sender ? ErrorId::SigningCertificateExpired : ErrorId::RecipientCertificateExpired,
                       CertificateDate(notAfter));
    if (X509_cmp_current_time(notBefore) > 0)
        return Because(sender ? ErrorId::SigningCertificateNotYetValid : ErrorId::RecipientCertificateNotYetValid,
                       CertificateDate(notBefore));
    return {};
}

// ---------------------------------------------------------------- the key files, opened before the library

// The sender's PKCS#12 file opened as the signing step uses it: it opens with
// the password, holds a private key and a certificate whose public key is that
// key's, and the certificate is valid today. None when it may be handed to the
// library, else why not. The library is given no bytes this check refused (the
// same bytes, never the file read again): a key with only other keys'
// certificates would crash it.
Reason SigningKeyReason(const std::string& bytes, const std::string& password) {
    using rechnova::ErrorId;
    Reason reason;
    if (IsPem(bytes)) return Because(ErrorId::SigningKeyPem);
    const unsigned char* at = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &at, static_cast<long>(bytes.size()));
    if (p12 == nullptr) {
        reason = Because(ErrorId::SigningKeyNotPkcs12);
    } else if (PKCS12_mac_present(p12) == 1 && PKCS12_verify_mac(p12, password.c_str(), -1) != 1 &&
               !(password.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1)) {
        reason = Because(ErrorId::SigningKeyWrongPassword);
    } else {
        EVP_PKEY* key = nullptr;
        X509* certificate = nullptr;
        if (PKCS12_parse(p12, password.c_str(), &key, &certificate, nullptr) != 1)
            reason = Because(ErrorId::SigningKeyUndecryptable);
        else if (key == nullptr) reason = Because(ErrorId::SigningKeyNoPrivateKey);
        else if (certificate == nullptr || X509_check_private_key(certificate, key) != 1)
            reason = Because(ErrorId::SigningKeyNoOwnCertificate);
        else reason = CertificateDateReason(certificate, true);
        EVP_PKEY_free(key);
        X509_free(certificate);
    }
    PKCS12_free(p12);
    ERR_clear_error();
    return reason;
}

// The recipient's DER certificate opened as the encryption step uses it: one
// X.509 certificate with an RSA key, valid today. None when it may be handed
// to the library, else why not (which is then given the same bytes).
Reason RecipientCertificateReason(const std::string& bytes) {
    using rechnova::ErrorId;
    Reason reason;
    if (IsPem(bytes)) return Because(ErrorId::RecipientCertificatePem);
    const unsigned char* at = reinterpret_cast<const unsigned char*>(bytes.data());
    X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(bytes.size()));
    if (certificate == nullptr) {
        reason = Because(ErrorId::RecipientCertificateNotDer);
    } else {
        EVP_PKEY* key = X509_get0_pubkey(certificate);
        if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
            reason = Because(ErrorId::RecipientKeyNotRsa);
        else reason = CertificateDateReason(certificate, false);
        X509_free(certificate);
    }
    ERR_clear_error();
    return reason;
}

// ---------------------------------------------------------------- libxml2 reports

void DropStructuredError(void*, xmlError*) {}
void DropGenericError(void*, const char*, ...) {}

// libxml2's reports on this thread go nowhere for the life of the scope.
class QuietScope {
public:
    QuietScope()
        : m_structured(xmlStructuredError),
          m_structuredContext(xmlStructuredErrorContext),
          m_generic(xmlGenericError),
          m_genericContext(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(nullptr, DropStructuredError);
        xmlSetGenericErrorFunc(nullptr, DropGenericError);
    }
    ~QuietScope() {
        xmlSetStructuredErrorFunc(m_structuredContext, m_structured);
        xmlSetGenericErrorFunc(m_genericContext, m_generic);
    }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

private:
    xmlStructuredErrorFunc m_structured;
    void* m_structuredContext;
    xmlGenericErrorFunc m_generic;
    void* m_genericContext;
};

// ---------------------------------------------------------------- helpers

// "invoice", "invoice:" and "invoice::" all give "invoice:"; an empty prefix
// stays empty (elements without prefix).
std::string NormalisePrefix(const std::string& prefix) {
    std::string p = prefix;
    while (!p.empty() && p.back() == ':') p.pop_back();
    if (!p.empty()) p += ':';
    return p;
}

// Wipes a secret held in a string when the scope ends.
class SecretString {
public:
    explicit SecretString(std::string text) : m_text(std::move(text)) {}
    ~SecretString() {
        if (!m_text.empty()) OPENSSL_cleanse(m_text.data(), m_text.size());
    }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    const std::string& str() const noexcept { return m_text; }

private:
    std::string m_text;
};

// The trusted certificates (the system's CA store), read once per process
// into the X.509 store that every step's keys manager borrows; null when the
// store cannot be made (each step then makes its own). Never freed.
xmlSecKeyDataStorePtr TrustedCertificates() {
    static xmlSecKeyDataStorePtr store = xmlSecKeyDataStoreCreate(xmlSecOpenSSLX509StoreId);
    return store;
}

// The keys manager of one step, destroyed with it (with every key it holds):
// its own keys store, and the process's trusted certificates lent for the step.
struct KeysManager {
    xmlSecKeysMngrPtr manager = nullptr;
    xmlSecKeyDataStorePtr borrowed = nullptr;

    // 0, or the start-up code of the failure: 6 no manager, 7 not initialised.
    LONG Create() {
        manager = xmlSecKeysMngrCreate();
        if (manager == nullptr) return 6;
        // Lent before the default set-up, which then makes no X.509 store of its own.
        if (xmlSecKeyDataStorePtr trusted = TrustedCertificates();
            trusted != nullptr && xmlSecKeysMngrAdoptDataStore(manager, trusted) == 0)
            borrowed = trusted;
        return xmlSecOpenSSLAppDefaultKeysMngrInit(manager) == 0 ? 0 : 7;
    }

    ~KeysManager() {
        if (manager == nullptr) return;
        // The lent store goes back before the manager frees what it owns.
        xmlSecPtrListPtr stores = &manager->storesList;
        for (xmlSecSize i = 0; borrowed != nullptr && i < xmlSecPtrListGetSize(stores); ++i) {
            if (xmlSecPtrListGetItem(stores, i) == borrowed) {
                xmlSecPtrListRemoveAndReturn(stores, i);
                break;
            }
        }
        xmlSecKeysMngrDestroy(manager);
    }
};

// The text of a failure of KeysManager::Create.
const char* KeysManagerFailureText(LONG code) {
    return code == 6 ? "Failed to create internal keyStore" : "failed to create/instantiate keysManager";
}
// The output file, written through libxml2's serialiser. Every write is
// checked: libxml2's own file output reports a failed write nowhere.
struct OutputSink {
    int fd = -1;
    int error = 0;  // errno of the first failed write
};

int WriteOutput(void* context, const char* buffer, int len) {
    auto* sink = static_cast<OutputSink*>(context);
    if (sink->error != 0) return -1;
    int done = 0;
    while (done < len) {
        const ssize_t n = ::write(sink->fd, buffer + done, static_cast<size_t>(len - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            sink->error = errno;
            return -1;
        }
        if (n == 0) {
            sink->error = EIO;
            return -1;
        }
        done += static_cast<int>(n);
    }
    return len;
}

int CloseOutput(void*) { return 0; }

void AppendHex(std::string& out, const unsigned char* bytes, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
}

// The X.500 key of an attribute, or null for the "OID." form.
const char* X500Key(int nid) {
    switch (nid) {
        case NID_commonName: return "CN";
        case NID_localityName: return "L";
        case NID_organizationName: return "O";
        case NID_organizationalUnitName: return "OU";
        case NID_pkcs9_emailAddress: return "E";
        case NID_countryName: return "C";
        case NID_stateOrProvinceName: return "S";
        case NID_streetAddress: return "STREET";
        case NID_title: return "T";
        case NID_givenName: return "G";
        case NID_initials: return "I";
        case NID_surname: return "SN";
        case NID_domainComponent: return "DC";
        case NID_serialNumber: return "SERIALNUMBER";
        default: return nullptr;
    }
}

// True when an attribute value can stand as text in the key name, an XML text
// node: well-formed UTF-8 without a control character other than the tab and
// the line feed (a carriage return would be read back as a line feed) and
// without U+FFFE or U+FFFF, which XML cannot carry.
bool IsKeyNameText(std::string_view value) {
    for (size_t at = 0; at < value.size();) {
        char32_t c = 0;
        if (!DecodeUtf8(value, at, c)) return false;
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0xFFFE || c == 0xFFFF) return false;
    }
    return true;
}

// An attribute value in the X.500 string form: quoted when it has leading or
// trailing blanks or one of , + = " < > # ; or a line feed, quotes doubled.
std::string X500Value(const std::string& value) {
    bool quote = !value.empty() && (value.front() == ' ' || value.back() == ' ');
    if (!quote) quote = value.find_first_of(",+=\"\n<>#;") != std::string::npos;
    if (!quote) return value;
    std::string out = "\"";
    for (char c : value) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

}  // namespace

// ================================================================ CCertificateInfo

CCertificateInfo::~CCertificateInfo() { Free(); }

bool CCertificateInfo::Load(const std::string& path) {
    Free();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0 || static_cast<size_t>(st.st_size) > kMaxCertificateFile)
        return false;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    unsigned char buffer[kMaxCertificateFile];
    const size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    const unsigned char* next = buffer;
    m_cert = d2i_X509(nullptr, &next, static_cast<long>(got));
    ERR_clear_error();
    return m_cert != nullptr;
}

std::string CCertificateInfo::GetSerial() const {
    if (m_cert == nullptr) return {};
    const ASN1_INTEGER* serial = X509_get0_serialNumber(m_cert);
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(serial, &der);
    std::string text;
    if (der != nullptr && length >= 2) {
        // Past the tag and the length octets: the content octets.
        size_t start = 2;
        if (der[1] & 0x80) start += der[1] & 0x7F;
        if (start <= static_cast<size_t>(length)) AppendHex(text, der + start, static_cast<size_t>(length) - start);
    }
    OPENSSL_free(der);
    return text;
}

std::string CCertificateInfo::GetIssuer() const {
    if (m_cert == nullptr) return {};
    const X509_NAME* name = X509_get_issuer_name(m_cert);
    std::string text;
    int previousSet = -1;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (i > 0) text += set == previousSet ? " + " : ", ";
        previousSet = set;

        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        if (const char* key = X500Key(OBJ_obj2nid(object))) {
            text += key;
        } else {
            char oid[128];
            const int n = OBJ_obj2txt(oid, sizeof oid, object, 1);
            text += "OID.";
            if (n > 0 && static_cast<size_t>(n) < sizeof oid) text += oid;
        }
        text += '=';

        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, data);
        const std::string value =
            length >= 0 ? std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length)) : std::string();
        if (utf8 != nullptr) OPENSSL_free(utf8);
        if (length >= 0 && IsKeyNameText(value)) {
            text += X500Value(value);
        } else {
            // A value that is no text (or none that XML can carry): its octets in hexadecimal.
            ERR_clear_error();
            text += '#';
            AppendHex(text, ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)));
        }
    }
    return text;
}

void CCertificateInfo::Free() {
    if (m_cert != nullptr) {
        X509_free(m_cert);
        m_cert = nullptr;
    }
}

// ================================================================ CXmlSecurity

CXmlSecurity::~CXmlSecurity() { Close(); }

void CXmlSecurity::Close() noexcept {
    if (m_started) shutdownXMLSec();
    FreeDocument();
}

std::wstring CXmlSecurity::GetErrorText() const { return sys::FromUtf8(m_errorText); }

std::string CXmlSecurity::RecipientKeyName(const std::string& derFile) {
    std::string name = kUnknownKeyName;
    CCertificateInfo info;
    if (info.Load(derFile)) {
        name = info.GetIssuer() + ",serial=" + info.GetSerial();
        if (name.size() < 10) name = kUnknownKeyName;
    }
    return name;
}

LONG CXmlSecurity::SetError(LONG category, LONG code, const char* format, const std::string* insert1,
                            const std::string* insert2) noexcept {
    m_errorCategory = category;
    m_errorCode = code;
    m_errorReason = {};
    try {
        const std::string* inserts[2] = {insert1, insert1 != nullptr ? insert2 : nullptr};
        size_t next = 0;
        std::string text;
        for (const char* f = format; *f != 0; ++f) {
            if (f[0] == '%' && f[1] == 's' && next < 2 && inserts[next] != nullptr) {
                text += *inserts[next++];
                ++f;
                continue;
            }
            text += *f;
        }
        m_errorText = std::move(text);
    } catch (...) {
        // Out of memory: the code and category still tell what failed.
        m_errorText.clear();
    }
    return kResultBase + code;
}

std::string CXmlSecurity::ReferenceUri(const std::string& p) const {
    if (p == "notification:") return "#xpointer(/" + p + "notification/" + p + "payload)";
    const char* root = m_requests ? "request" : "response";
    return "#xpointer(/" + p + root + "/" + p + "payload)";
}

std::string CXmlSecurity::TargetExpression(const std::string& p) const {
    const char* root = m_requests ? "request" : "response";
    return "/" + p + root + "/" + p + "payload/" + p + "body";
}

// ---------------------------------------------------------------- operations

LONG CXmlSecurity::SetWorkingDir(bool requests, const std::string& workingDir) {
    try {
        m_requests = requests;
        if (workingDir.empty() || ::access(workingDir.c_str(), F_OK) != 0) {
            FreeDocument();
            return SetError(kCategoryStartup, -101, "undefined error was encounterd in method [SetWorkingDir]");
        }
        return 0;
    } catch (...) {
        FreeDocument();
        return SetError(kCategoryStartup, -101, "undefined error was encounterd in method [SetWorkingDir]");
    }
}

template <class Body>
LONG CXmlSecurity::RunOperation(LONG category, LONG code, const char* failure, Body&& body) {
    LONG result = 0;
    try {
        result = body();
    } catch (...) {
        result = SetError(category, code, failure);
    }
    FreeDocument();
    ERR_clear_error();
    return result;
}

LONG CXmlSecurity::DoSignature(const std::string& inputFile, const std::string& outputFile,
                               const std::string& pfxFile, const std::wstring& password,
                               const std::string& prefix) {
    return RunOperation(kCategorySigning, -102, "undefined error was encounterd in method [DoSignature]", [&]() {
        const std::string p = NormalisePrefix(prefix);
        LONG result = PrepareOperation(inputFile, outputFile, pfxFile);
        if (result == 0) {
            const SecretString secret(sys::ToUtf8(password));
            result = sign(ReferenceUri(p), m_certificatePath, secret.str());
        }
        return result;
    });
}

LONG CXmlSecurity::DoEncrypt(const std::string& inputFile, const std::string& outputFile,
                             const std::string& derFile, const std::string& prefix) {
    return RunOperation(kCategoryEncryption, -104, "undefined error was encounterd in method [DoEncrypt]", [&]() {
        const std::string p = NormalisePrefix(prefix);
        LONG result = PrepareOperation(inputFile, outputFile, derFile);
        if (result == 0) result = encrypt(m_certificatePath, RecipientKeyName(m_certificatePath), TargetExpression(p));
        return result;
    });
}

LONG CXmlSecurity::PrepareOperation(const std::string& inputFile, const std::string& outputFile,
                                    const std::string& certificateFile) {
    LONG result = 0;
    if (!m_started) result = startupXMLSec();
    if (result == 0) result = CheckInputFile(inputFile);
    if (result == 0) result = CheckOutputFile(outputFile);
    if (result == 0) result = CheckCertificateFile(certificateFile);
    if (result == 0) result = ParseInputFile();
    return result;
}

LONG CXmlSecurity::startupXMLSec() {
    try {
        StartLibraries();
        m_started = true;
        return 0;
    } catch (const StartFailure& failure) {
        ERR_clear_error();
        return SetError(kCategoryStartup, failure.code, failure.text);
    } catch (...) {
        ERR_clear_error();
        return SetError(kCategoryStartup, -106, "undefined error was encounterd in method [startupXMLSec]");
    }
}

LONG CXmlSecurity::shutdownXMLSec() {
    // The libraries serve every manager and the readers of the process: they
    // stay started. What this instance holds is released.
    try {
        FreeDocument();
        return 0;
    } catch (...) {
        return SetError(kCategoryStartup, -107, "undefined error was encounterd in method [shutdownXMLSec]");
    }
}

LONG CXmlSecurity::CheckInputFile(const std::string& path) {
    if (::access(path.c_str(), F_OK) != 0)
        return SetError(kCategoryFiles, 60, "XML input XML file [%s] does not exist", &path);
    m_inputPath = path;
    return 0;
}

LONG CXmlSecurity::CheckOutputFile(const std::string& path) {
    // Any entry under that name, a dangling link too, is in the way.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return SetError(kCategoryFiles, 61, "XML output XML file [%s] does exist already", &path);
    m_outputPath = path;
    return 0;
}

LONG CXmlSecurity::CheckCertificateFile(const std::string& path) {
    if (::access(path.c_str(), F_OK) != 0)
        return SetError(kCategoryFiles, 62, "certficate file [%s] does not exist", &path);
    m_certificatePath = path;
    return 0;
}

LONG CXmlSecurity::ParseInputFile() {
    FreeDocument();
    if (::access(m_inputPath.c_str(), F_OK) != 0)
        return SetError(kCategoryFiles, 60, "XML input XML file [%s] does not exist\n", &m_inputPath);
    {
        QuietScope quiet;
        // Our own file, so large attachments are fine; no entity is substituted,
        // no DTD loaded, nothing fetched from the network.
        m_doc = xmlReadFile(m_inputPath.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    }
    if (m_doc == nullptr || xmlDocGetRootElement(m_doc) == nullptr) {
        FreeDocument();
        return SetError(kCategoryFiles, 63, "Error in parsing XML input file [%s]", &m_inputPath);
    }
    return 0;
}

void CXmlSecurity::FreeDocument() noexcept {
    if (m_doc != nullptr) {
        xmlFreeDoc(m_doc);
        m_doc = nullptr;
    }
}

LONG CXmlSecurity::sign(const std::string& referenceUri, const std::string& pfxFile, const std::string& password) {
    KeysManager keys;
    xmlSecDSigCtxPtr context = nullptr;
    xmlNodePtr signature = nullptr;
    bool placed = false;
    LONG result = 0;
    try {
        result = [&]() -> LONG {
            QuietScope quiet;
            signature = xmlSecTmplSignatureCreateNsPref(m_doc, xmlSecTransformExclC14NGetKlass(),
                                                        xmlSecOpenSSLTransformRsaSha1GetKlass(), nullptr,
                                                        BAD_CAST "ds");
            if (signature == nullptr) return SetError(kCategorySigning, 41, "Failed to create signature node!");
            // After the payload, as the root's last child.
            if (xmlAddChild(xmlDocGetRootElement(m_doc), signature) == nullptr)
                return SetError(kCategorySigning, 41, "Failed to create signature node!");
            placed = true;
            if (xmlSecTmplSignatureAddReference(signature, xmlSecOpenSSLTransformSha1GetKlass(), nullptr,
                                                BAD_CAST referenceUri.c_str(), nullptr) == nullptr)
                return SetError(kCategorySigning, 42, "Failed to add reference to signature template");
            xmlNodePtr keyInfo = xmlSecTmplSignatureEnsureKeyInfo(signature, nullptr);
            if (keyInfo == nullptr) return SetError(kCategorySigning, 44, "Failed to add key info");
            if (xmlSecTmplKeyInfoAddX509Data(keyInfo) == nullptr)
                return SetError(kCategorySigning, 45, "Failed to add key value element");

            if (const LONG failed = keys.Create(); failed != 0)
                return SetError(kCategoryStartup, failed, KeysManagerFailureText(failed));
            context = xmlSecDSigCtxCreate(keys.manager);
            if (context == nullptr) return SetError(kCategorySigning, 47, "Failed to create signature context");

            // Read once, opened and matched here first: the library sees only the bytes that passed.
            std::string bytes;
            Reason reason;
            if (ReadKeyFile(pfxFile, bytes, reason)) reason = SigningKeyReason(bytes, password);
            if (reason.id == 0) {
                context->signKey =
                    xmlSecOpenSSLAppPkcs12LoadMemory(reinterpret_cast<const xmlSecByte*>(bytes.data()),
                                                     static_cast<xmlSecSize>(bytes.size()), password.c_str(), nullptr,
                                                     nullptr);
                if (context->signKey == nullptr) reason = Because(rechnova::ErrorId::SigningKeyUnusable);
            }
            if (reason.id != 0) {
                const LONG failed = SetError(kCategorySigning, 48, "Failed to load key from cert file [%s]", &pfxFile);
                m_errorReason = std::move(reason);
                return failed;
            }
            const int signed_ = xmlSecDSigCtxSign(context, signature);
            if (signed_ < 0) {
                const std::string number = std::to_string(signed_);
                const LONG failed = SetError(kCategorySigning, 49, "Signature process failed (err=%s)", &number);
                // The key opened and matched its certificate, but the signature method is RSA's.
                const xmlSecKeyDataPtr value = xmlSecKeyGetValue(context->signKey);
                if (!xmlSecKeyDataCheckId(value, xmlSecOpenSSLKeyDataRsaId))
                    m_errorReason = Because(rechnova::ErrorId::SigningKeyNotRsa);
                return failed;
            }
            return writeXMLFile(kCategorySigning);
        }();
    } catch (...) {
        result = SetError(kCategorySigning, -108, "undefined error was encounterd in method [sign]");
    }
    if (context != nullptr) xmlSecDSigCtxDestroy(context);
    if (signature != nullptr && !placed) xmlFreeNode(signature);
    return result;
}

LONG CXmlSecurity::encrypt(const std::string& derFile, const std::string& keyName,
                           const std::string& targetExpression) {
    KeysManager keys;
    xmlSecEncCtxPtr context = nullptr;
    xmlNodePtr encData = nullptr;
    xmlXPathContextPtr xpath = nullptr;
    xmlXPathObjectPtr selected = nullptr;
    LONG result = 0;
    try {
        result = [&]() -> LONG {
            if (m_doc == nullptr) {
                const LONG parsed = ParseInputFile();
                if (parsed != 0) return parsed;
            }
            const LONG checked = CheckCertificateFile(derFile);
            if (checked != 0) return checked;

            QuietScope quiet;
            // A keys manager for this step alone: the EncryptedKey names its key,
            // and no other recipient's key may answer to that name.
            if (const LONG failed = keys.Create(); failed != 0)
                return SetError(kCategoryStartup, failed, KeysManagerFailureText(failed));

            // Read once, opened and checked here first: the library sees only the bytes that passed.
            std::string bytes;
            Reason reason;
            if (ReadKeyFile(derFile, bytes, reason)) reason = RecipientCertificateReason(bytes);
            xmlSecKeyPtr key = nullptr;
            if (reason.id == 0) {
                key = xmlSecOpenSSLAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(bytes.data()),
                                                    static_cast<xmlSecSize>(bytes.size()), xmlSecKeyDataFormatCertDer,
                                                    nullptr, nullptr, nullptr);
                if (key == nullptr) reason = Because(rechnova::ErrorId::RecipientKeyUnusable);
            }
            if (reason.id != 0) {
                const LONG failed =
                    SetError(kCategoryEncryption, 10, "Failed to load key from cert file [%s]", &derFile);
                m_errorReason = std::move(reason);
                return failed;
            }
            if (xmlSecKeySetName(key, BAD_CAST keyName.c_str()) < 0) {
                xmlSecKeyDestroy(key);
                return SetError(kCategoryEncryption, 11, "Failed to set keyName for key from file [%s]", &derFile);
            }
            if (xmlSecOpenSSLAppDefaultKeysMngrAdoptKey(keys.manager, key) < 0) {
                xmlSecKeyDestroy(key);
                return SetError(kCategoryEncryption, 12, "Failed to add key to keyStore from file [%s]", &derFile);
            }

            encData = xmlSecTmplEncDataCreate(m_doc, xmlSecOpenSSLTransformDes3CbcGetKlass(), nullptr,
                                              xmlSecTypeEncElement, nullptr, nullptr);
            if (encData == nullptr) return SetError(kCategoryEncryption, 13, "Failed to create encryption template");
            if (xmlSecTmplEncDataEnsureCipherValue(encData) == nullptr)
                return SetError(kCategoryEncryption, 14, "Failed to add CipherValue node");
            xmlNodePtr keyInfo = xmlSecTmplEncDataEnsureKeyInfo(encData, nullptr);
            if (keyInfo == nullptr) return SetError(kCategoryEncryption, 15, "Failed to add key info node");
            xmlNodePtr encKey =
                xmlSecTmplKeyInfoAddEncryptedKey(keyInfo, xmlSecOpenSSLTransformRsaPkcs1GetKlass(), nullptr, nullptr,
                                                 nullptr);
            if (encKey == nullptr) return SetError(kCategoryEncryption, 16, "Failed to add key info node");
            if (xmlSecTmplEncDataEnsureCipherValue(encKey) == nullptr)
                return SetError(kCategoryEncryption, 17, "Failed to add CipherValue node");
            xmlNodePtr keyInfo2 = xmlSecTmplEncDataEnsureKeyInfo(encKey, nullptr);
            if (keyInfo2 == nullptr) return SetError(kCategoryEncryption, 18, "Failed to add key info node");
            if (xmlSecTmplKeyInfoAddKeyName(keyInfo2, BAD_CAST keyName.c_str()) == nullptr)
                return SetError(kCategoryEncryption, 19, "Failed to add keyName");

            context = xmlSecEncCtxCreate(keys.manager);
            if (context == nullptr) return SetError(kCategoryEncryption, 20, "Failed to create encryption context");
            context->encKey =
                xmlSecKeyGenerate(xmlSecOpenSSLKeyDataDesGetKlass(), 192, xmlSecKeyDataTypeSession);
            if (context->encKey == nullptr)
                return SetError(kCategoryEncryption, 21, "Failed to generate the session key");

            xmlNodePtr root = xmlDocGetRootElement(m_doc);
            xmlNodePtr target = root;
            if (!targetExpression.empty()) {
                xpath = xmlXPathNewContext(m_doc);
                if (xpath == nullptr ||
                    (root->ns != nullptr && xmlXPathRegisterNs(xpath, root->ns->prefix, root->ns->href) < 0))
                    return SetError(kCategoryEncryption, 22,
                                    "Failed to register the namespace of the root element for XPath evaluation");
                selected = xmlXPathEvalExpression(BAD_CAST targetExpression.c_str(), xpath);
                if (selected == nullptr || selected->type != XPATH_NODESET || selected->nodesetval == nullptr ||
                    selected->nodesetval->nodeNr == 0)
                    return SetError(kCategoryEncryption, 23, "XPath evaluation failed");
                target = selected->nodesetval->nodeTab[0];
                // Let go before the encryption replaces and frees the target: freeing the
                // set afterwards would read the freed node (its type) and can crash.
                xmlXPathFreeObject(selected);
                selected = nullptr;
            }
            if (xmlSecEncCtxXmlEncrypt(context, encData, target) < 0)
                return SetError(kCategoryEncryption, 24, "Encryption process failed");
            encData = nullptr;  // in the document now, in place of the target
            return writeXMLFile(kCategoryEncryption);
        }();
    } catch (...) {
        result = SetError(kCategoryEncryption, -110, "undefined error was encounterd in method [encrypt]");
    }
    if (selected != nullptr) xmlXPathFreeObject(selected);
    if (xpath != nullptr) xmlXPathFreeContext(xpath);
    if (context != nullptr) xmlSecEncCtxDestroy(context);
    // A template that did not enter the document.
    if (encData != nullptr && encData->parent == nullptr) xmlFreeNode(encData);
    return result;
}

LONG CXmlSecurity::writeXMLFile(LONG category) {
    try {
        // Created here and only here (never through a link), readable by the
        // owner alone, like every file of the working folder.
        const int fd = ::open(m_outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                return SetError(kCategoryFiles, 61, "XML output XML file [%s] does exist already", &m_outputPath);
            return SetError(kCategoryFiles, 64, "Error writing XML output file [%s]", &m_outputPath);
        }
        OutputSink sink;
        sink.fd = fd;
        bool written = false;
        {
            QuietScope quiet;
            xmlOutputBufferPtr out = xmlOutputBufferCreateIO(WriteOutput, CloseOutput, &sink, nullptr);
            // The whole document as xmlSaveFile writes it: the declaration, the
            // tree unindented, in UTF-8.
            if (out != nullptr) written = xmlSaveFormatFileTo(out, m_doc, "UTF-8", 0) >= 0;
        }
        if (::close(fd) != 0 && sink.error == 0) sink.error = errno;
        if (!written || sink.error != 0) {
            ::unlink(m_outputPath.c_str());
            return SetError(kCategoryFiles, 64, "Error writing XML output file [%s]", &m_outputPath);
        }
        // The file is read back: a step never hands out a file that does not parse.
        xmlDocPtr readBack = nullptr;
        {
            QuietScope quiet;
            readBack = xmlReadFile(m_outputPath.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
        }
        if (readBack == nullptr) {
            ::unlink(m_outputPath.c_str());
            return SetError(category, 65, "XML output file [%s] cannot be read back as XML", &m_outputPath);
        }
        xmlFreeDoc(readBack);
        return 0;
    } catch (...) {
        return SetError(kCategoryFiles, -113, "undefined error was encounterd in method [writeXMLFile]");
    }
}

}  // namespace rechnova::xml
