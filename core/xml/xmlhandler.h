// xmlHandler: the text-level work on request files that never goes through a
// DOM, because the attached documents can make a file large:
// - GetXSDInfo scans the first 32768 bytes of a file to be loaded for its
//   schema file name, version and transport markers;
// - SplitXMLFile copies a file to be loaded with the text of every
//   "<prefix:base64>" element of a document element moved out into a new
//   staged base64 file of the working folder, the element replaced by
//   "<prefix:url>kavrin://<staged path></prefix:url>", and hands back the
//   remaining text; the text is held to the schema's rule for it on the way;
// - MergeXMLFile writes a validated request text into a file with each
//   document placeholder replaced by the document's base64 text.
// Split and merge stream their files in pieces of 32768 bytes; a document's
// base64 text is never held in memory as a whole.
//
// Document placeholders. The writers put into each "base64" element the
// base64 text of the document's two-digit position in the document list:
// "MDA=" for position 0, "MTI=" for 12, "OTk=" for 99 (DocumentPlaceholder).
// Two digits address positions 0 to 99 only: DocumentPlaceholder answers the
// empty text for any other position, and a writer that gets it must fail
// rather than write a document the merge cannot find (kMaxDocuments).
//
// The "kavrin://" form. A url text "kavrin://" + path with ".b64" in it stands
// for a file document whose base64 text lies in that staged file. Such a text
// comes from a file and can name anything, so it is honoured only for a
// regular file directly inside the working folder (StagedFileFromUrl); every
// other url text is an ordinary link. The merge applies the same rule to the
// staged files of the document list.
//
// Paths are file-system paths (UTF-8), the working folder ends with '/'.
// Files this class creates are made exclusively with mode 0600 and opened
// without following links. Errors are raised through the common object under
// the manager's key (its GetAbortInfo reports them); every operation answers 0
// or the status of the error it raised.
//
// One object serves one call sequence (GetXSDInfo then SplitXMLFile, or one
// MergeXMLFile) on one thread; the destructor closes an input file left open.
#pragma once

#include "model/invoicedata.h"

#include <rechnova/com.h>
#include <rechnova/errortable.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

class CInvoiceBase;

class xmlHandler {
public:
    // The documents that placeholders can address (positions 0 .. 99).
    static constexpr LONG kMaxDocuments = 100;
    // What GetXSDInfo and the encryption test of SplitXMLFile look at, and
    // the piece size of split and merge.
    static constexpr size_t kScanBytes = 32768;
    // The scheme of a url text that names a staged base64 file.
    static constexpr const wchar_t* kStagedScheme = L"kavrin://";
    // The namespace of the invoice elements.
    static constexpr const char* kInvoiceNamespace = "http://www.forum-datenaustausch.ch/invoice";

    // What GetXSDInfo reads of a file.
    struct XSDInfo {
        std::wstring schemaFile;  // as the file writes it, e.g. "generalInvoiceRequest_450.xsd"
        LONG version = 0;         // the number between the last "_" and ".xsd" (450, 440, 430, ...)
        std::wstring sender;      // transport "from" (before 4.30: the sender's "ean_party" or "gln")
        std::wstring recipient;   // transport "to" (before 4.30: the recipient's "ean_party" or "gln")
        bool encrypted = false;   // an "EncryptedData" element (4.30 and later)
        std::wstring keyName;     // the text of its "KeyName" element
        bool isSigned = false;    // a "Signature" element within the scanned bytes
        bool prefixed = true;     // false when transport (before 4.30: sender) carries no prefix
    };

    // manager: the key under which errors are recorded; workingDir: the
    // manager's working folder, ending with '/'; common: the manager's common
    // object (may be null: errors then only give their status).
    xmlHandler(const void* manager, std::string workingDir, CInvoiceBase* common);
    virtual ~xmlHandler();

    xmlHandler(const xmlHandler&) = delete;
    xmlHandler& operator=(const xmlHandler&) = delete;

    // Opens the file for reading as the object's input file (closing one that
    // is open). 0, or error 245 "openFile1(<cause>,<errno>)::<path>".
    LONG openFile(const std::string& path);

    // Scans the first 32768 bytes of the file. 0 with `info` filled; error 245
    // ("GetXSDInfo::" + path) for a missing file, with " is a folder, not a
    // file" (pipe, socket, device) for something else; error 113 for a file in
    // UTF-32, or in UTF-16 or UTF-32 without a byte-order mark. A file that
    // begins with a UTF-16 mark is copied as UTF-8 into the working folder
    // (TranscodeUtf16) and scanned there; SplitXMLFile of the same path
    // splits that copy and removes it. Error 501 with POS=501 when a marker is missing (no
    // schema name, no version, no transport with "from" and "to", an encrypted
    // part without "KeyName"), POS=-201 on an exception. The schema file name
    // is the last path segment of the location that the root start tag's
    // xsi:schemaLocation pairs with the root's namespace (the invoice
    // namespace); a root without that pair is refused (501 naming what is
    // missing).
    [[nodiscard]] LONG GetXSDInfo(const std::string& path, XSDInfo& info);

    // Splits the file: `text` receives its bytes as they stand (in the
    // encoding that the file declares) with every base64 element of the
    // invoice namespace replaced by a url element in the "kavrin://" form that
    // names the new staged ".b64" file holding the element's text byte for
    // byte. Elements are found by namespace and local name, whatever prefix
    // (or default namespace) they use; `prefix` is the one that the scan found
    // on the transport. Comments, CDATA sections, processing instructions and
    // the document type declaration pass unchanged. A base64 element with
    // attributes other than namespace declarations, or one that is not the
    // child of a document element of the invoice namespace, stays in place
    // for the schema to judge. Errors: 245 (file missing or not openable), 508 (the
    // file is encrypted), 113 (an element's text is not xs:base64Binary text
    // (Base64TextCheck), which the schema would refuse in place: the reason
    // names the document's number and the fault), 247 (an element's text
    // holds a reference or markup, has no end tag, cannot be written, or the
    // file holds more documents than the limit), 501 (the file cannot be read, or its text
    // besides the documents exceeds the limit). A failed split removes the
    // staged files it made; StagedFiles() lists those of a successful one.
    [[nodiscard]] LONG SplitXMLFile(const std::string& path, std::wstring prefix, std::string& text);

    // The limits of SplitXMLFile: most documents per file, most bytes of text
    // besides the documents.
    void SetSplitLimits(LONG maxDocuments, size_t maxTextBytes) {
        m_maxDocuments = maxDocuments;
        m_maxTextBytes = maxTextBytes;
    }
    // The staged files of the last split, in document order.
    const std::vector<std::string>& StagedFiles() const { return m_staged; }
    // Deletes the staged files of the last split (a load that failed after it).
    void RemoveStagedFiles();

    // Writes the request text (UTF-8, as the writers hand it back) into
    // outputFile (created or truncated) without byte-order mark, each placeholder after "<prefix:base64>"
    // replaced by the base64 text of the document it names: its staged base64
    // file copied byte for byte, or else its source file encoded on the fly.
    // Error 507 (path, cause) when the file cannot be created or written, the
    // text is not well-formed UTF-8, or a document cannot be written;
    // in the last case error 250 (position, name) is raised first and its
    // text becomes the cause: the placeholder names a URL document or no
    // document of the list, the staged file lies outside the working folder,
    // or neither staged file nor source file can be read. The output file is
    // closed before the call returns and left as far as it was written.
    [[nodiscard]] LONG MergeXMLFile(std::string_view xml, std::string prefix, const RecordList<DocumentRecord>& documents,
                      const std::string& outputFile);

    // A new file name in the working folder: the working folder, the tick
    // count in milliseconds, the suffix. The file is created (empty) so that
    // the name stays ours; a taken name waits for the next tick (at most a
    // millisecond) and is tried again, 100 times, then the name gets "_" and
    // the time in seconds (trace 202). Empty, with trace 201, when the working
    // folder is empty or not accessible; empty at once on an error that a
    // retry cannot cure.
    std::string getTmpFilename(const std::string& suffix);

    // The placeholder of the document at `position`: the base64 text of its
    // two digits ("MDA=" .. "OTk="); empty outside 0 .. 99.
    static std::wstring DocumentPlaceholder(LONG position);

    // The staged base64 file that a url text names: true, with *path set, when
    // the text begins with "kavrin://", holds ".b64", and the rest names an
    // existing regular file (not a link) directly inside workingDir.
    static bool StagedFileFromUrl(std::wstring_view url, const std::string& workingDir, std::string* path);

private:
    class PieceReader;
    class Splitter;

    [[nodiscard]] LONG Raise(rechnova::ErrorId id, const std::wstring& insert1 = std::wstring(), const std::wstring& insert2 = std::wstring());
    // The same with the system's reason for a write the disk or a limit refused (`error`, 0: none).
    [[nodiscard]] LONG RaiseWithCause(rechnova::ErrorId id, int error, const std::wstring& insert1,
                                      const std::wstring& insert2);
    void CloseFile();
    // Copies the open input file, a UTF-16 text behind its byte-order mark
    // (little or big endian), into a new file of the working folder as UTF-8,
    // the declaration's encoding named "UTF-8": m_transcoded. 0, or error 113
    // naming the mark and the fault (a lone surrogate, an odd byte), or 501.
    [[nodiscard]] LONG TranscodeUtf16(const std::string& path, bool little);
    // Removes the UTF-8 copy, if there is one.
    void DropTranscoded();
    [[nodiscard]] LONG MergeDocumentAt(FILE* out, std::string_view xml, size_t pos, const RecordList<DocumentRecord>& documents,
                         std::wstring& cause);

    const void* m_pManager;
    FILE* m_file = nullptr;  // the open input file
    std::string m_workingDir;
    CInvoiceBase* m_pCommon;
    LONG m_maxDocuments = 1000;
    size_t m_maxTextBytes = size_t{64} << 20;
    std::vector<std::string> m_staged;  // the staged files of the last split
    std::string m_transcoded;            // the UTF-8 copy of a UTF-16 file, until its split
    std::string m_transcodedFrom;        // the path of that file
};
