// CXmlSecurity: the two steps that secure a written request file, each reading
// one file and writing a new one:
// - DoSignature signs the payload with the sender's key from a PKCS#12 file
//   (XML Signature: RSA-SHA1, SHA-1 digest, exclusive canonicalisation, the
//   Signature element with prefix "ds" as the root's last child, the sender's
//   certificates as X509Data in its KeyInfo);
// - DoEncrypt replaces the body inside the payload by an EncryptedData element
//   (XML Encryption: Triple DES in CBC mode under a fresh 192-bit session key,
//   which travels in an EncryptedKey, RSA PKCS#1 v1.5, for the recipient's
//   public key from a DER certificate; the EncryptedKey names the recipient
//   key by "<issuer>,serial=<serial>" of that certificate).
// The manager holds one instance for its life. Nothing here reads, verifies or
// decrypts secured files.
//
// Results: 0 on success; on failure 10000 + the internal code of the failure,
// whose category (1 start-up, 2 files, 3 signing, 4 encryption), code and
// text stay readable until the next failure (a success leaves them as they
// were). The manager raises 600 + category with the code and the text. The
// output file is created by the step (never through a link, mode 0600) and
// exists only when the step succeeded: a write that fails, also part way, is a
// failure (2, 64, "Error writing XML output file [<path>]") and removes it.
//
// Libraries: libxml2 and the XML Security Library with its OpenSSL back end
// are started once per process, on the first step of any instance (the
// OpenSSL "legacy" and "default" providers loaded first, so that PKCS#12 files
// with older encryption load), and are never shut down: other managers and the
// readers share them. Every step parses its input with XML_PARSE_NONET and
// XML_PARSE_HUGE only: no entity is substituted, no DTD is loaded, large
// attachments parse. Each step works with a keys manager of its own, so that
// no key of one step (an earlier recipient's above all) can serve another; the
// trusted certificates (the system's CA store) are read once per process and
// lent to each step's keys manager.
//
// The password is used for the key load only: it never enters a failure text
// and no copy of it is kept.
#pragma once

#include <rechnova/com.h>

#include <libxml/tree.h>
#include <openssl/types.h>

#include <string>

namespace rechnova::xml {

// The recipient's certificate, read to name the recipient key.
class CCertificateInfo {
public:
    CCertificateInfo() = default;
    virtual ~CCertificateInfo();

    CCertificateInfo(const CCertificateInfo&) = delete;
    CCertificateInfo& operator=(const CCertificateInfo&) = delete;

    // Reads a DER-encoded X.509 certificate (at most 2048 bytes; a larger file,
    // an empty one or one that is no certificate gives false). A certificate
    // held before is released first.
    bool Load(const std::string& path);
    // The serial number: the octets of its DER INTEGER content (a leading 00
    // sign octet included), two upper-case hexadecimal digits each, most
    // significant first. Empty without a certificate.
    std::string GetSerial() const;
    // The issuer's distinguished name in the X.500 string form, UTF-8: the
    // relative names in their encoded order separated by ", ", the attributes
    // of one relative name by " + ", each "KEY=value" with the keys CN, L, O,
    // OU, E, C, S, STREET, T, G, I, SN, DC, SERIALNUMBER and "OID.<dotted>" for
    // any other attribute; a value with leading or trailing blanks or one of
    // , + = " < > # ; or a line feed is put in double quotes, its quotes
    // doubled. A value that is no text, or holds a character that XML cannot
    // carry (a control character other than tab and line feed, U+FFFE, U+FFFF),
    // is "#" and its octets in hexadecimal. Empty without a certificate.
    std::string GetIssuer() const;
    // Releases the certificate.
    void Free();

private:
    X509* m_cert = nullptr;
};

class CXmlSecurity {
public:
    // Failure categories.
    enum : LONG {
        kCategoryStartup = 1,
        kCategoryFiles = 2,
        kCategorySigning = 3,
        kCategoryEncryption = 4,
    };

    // The recipient key name used when the certificate cannot be read or gives
    // a name shorter than 10 characters.
    static constexpr const char* kUnknownKeyName = "kavrin_430_unknown_issuer_unknown_serial";

    CXmlSecurity() = default;
    virtual ~CXmlSecurity();

    CXmlSecurity(const CXmlSecurity&) = delete;
    CXmlSecurity& operator=(const CXmlSecurity&) = delete;

    // Sets the document kind (true: requests, false: responses; responses
    // until the first call), then checks that the working folder exists.
    [[nodiscard]] LONG SetWorkingDir(bool requests, const std::string& workingDir);

    // Signs the payload of `inputFile` into the new file `outputFile` with the
    // key in `pfxFile` opened with `password`. `prefix` is the namespace prefix
    // of the document's elements, with or without trailing colons ("invoice").
    [[nodiscard]] LONG DoSignature(const std::string& inputFile, const std::string& outputFile, const std::string& pfxFile,
                     const std::wstring& password, const std::string& prefix);

    // Encrypts the body inside the payload of `inputFile` into the new file
    // `outputFile` for the public key of the DER certificate `derFile`.
    [[nodiscard]] LONG DoEncrypt(const std::string& inputFile, const std::string& outputFile, const std::string& derFile,
                   const std::string& prefix);

    // The last failure: its text (a copy), internal code and category.
    std::wstring GetErrorText() const;
    LONG GetErrorCode() const noexcept { return m_errorCode; }
    LONG GetErrorCategory() const noexcept { return m_errorCategory; }
    // Why the key or certificate file of the last failure (48, 49, 10) could not
    // be used (a wrong password, PEM where DER is expected): a message of the
    // error table with its insert, which the manager gives in the module
    // language; id 0 for other failures. The failure text itself stays as the
    // table of failures gives it.
    struct Reason {
        int32_t id = 0;      // the message's table id; 0: none
        std::string insert;  // its %1 (UTF-8), where it has one
    };
    const Reason& GetErrorReason() const noexcept { return m_errorReason; }

    // Ends the crypto library's use and frees the parsed document, as the
    // destructor does.
    void Close() noexcept;

    // The key name of a recipient certificate: "<issuer>,serial=<serial>" as
    // CCertificateInfo gives them, or kUnknownKeyName.
    static std::string RecipientKeyName(const std::string& derFile);

private:
    LONG startupXMLSec();
    LONG shutdownXMLSec();
    LONG sign(const std::string& referenceUri, const std::string& pfxFile, const std::string& password);
    LONG encrypt(const std::string& derFile, const std::string& keyName, const std::string& targetExpression);
    // Writes the document to the output path and reads it back; a file that
    // does not parse is removed and fails the step with code 65 in `category`.
    LONG writeXMLFile(LONG category);

    [[nodiscard]] LONG CheckInputFile(const std::string& path);
    [[nodiscard]] LONG CheckOutputFile(const std::string& path);
    [[nodiscard]] LONG CheckCertificateFile(const std::string& path);
    [[nodiscard]] LONG ParseInputFile();
    // The steps before signing or encrypting: the library started, the input,
    // output and certificate files checked, the input parsed; 0 or the first
    // failure.
    [[nodiscard]] LONG PrepareOperation(const std::string& inputFile, const std::string& outputFile,
                                        const std::string& certificateFile);
    // Runs the body of a signing or encryption; an exception escaping it is
    // recorded as error `code` of the category with the text `failure`.
    // Afterwards the document is freed and the library's error queue cleared.
    template <class Body>
    [[nodiscard]] LONG RunOperation(LONG category, LONG code, const char* failure, Body&& body);
    void FreeDocument() noexcept;

    // Records a failure; %s in `format` take `insert1` and `insert2` in turn.
    // Returns 10000 + code.
    [[nodiscard]] LONG SetError(LONG category, LONG code, const char* format, const std::string* insert1 = nullptr,
                  const std::string* insert2 = nullptr) noexcept;

    std::string ReferenceUri(const std::string& p) const;
    std::string TargetExpression(const std::string& p) const;

    bool m_requests = false;
    bool m_started = false;
    std::string m_inputPath;
    std::string m_outputPath;
    std::string m_certificatePath;
    xmlDoc* m_doc = nullptr;
    LONG m_errorCategory = 0;
    LONG m_errorCode = 0;
    std::string m_errorText;  // UTF-8
    Reason m_errorReason;
};

}  // namespace rechnova::xml
