// CBase64Coder: turns a whole file into base64 text and back, file to file,
// so that an attached document never sits in memory as one string.
//
// Alphabet: RFC 4648 section 4 ("A"-"Z", "a"-"z", "0"-"9", "+", "/", "="
// padding). Encoded text comes in MIME lines: every 57 source bytes give one
// line of 76 characters followed by CR LF; the last 1 to 56 bytes give one
// shorter, padded line without a line break. A source whose length is a
// multiple of 57 therefore ends with CR LF, an empty source gives no text.
//
// Paths are file-system paths (UTF-8 on this system). Files are streamed:
// nothing reads a whole file into memory. Files the coder creates get mode
// 0600; an existing destination is truncated. The coder raises no errors and
// writes no log: each operation reports by its result. An operation that
// fails after creating its destination leaves it as far as it was written.
//
// Callers create a coder, make one call and drop it; it holds no data.
#pragma once

#include <rechnova/com.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class CBase64Coder {
public:
    // Results of the operations.
    enum : LONG {
        kDone = 0,             // done; also when the source cannot be opened (then nothing is made)
        kNoDestination = 1,    // the destination cannot be created / no stream given
        kNoMemory = 2,         // no memory for the line buffer
        kIoFailure = 3,        // a failure while reading or writing (DecodeFile: also a first line
                               // longer than 152 characters)
    };

    // The longest first line that DecodeFile accepts in line mode.
    static constexpr int kMaxFirstLine = 152;

    CBase64Coder() = default;
    virtual ~CBase64Coder();

    // Encodes the source file into the destination file in the line layout above.
    [[nodiscard]] LONG EncodeFile(const std::string& source, const std::string& destination);

    // Encodes the source file into an open binary stream at its current position, in the
    // same layout; flushes the stream and leaves it open. 1 when stream is null (checked
    // before the source is opened); 3 also when a write wrote fewer bytes than asked.
    [[nodiscard]] LONG EncodeFileToStream(const std::string& source, FILE* stream);

    // Decodes a base64 text file into the destination file. Accepts the layout that
    // EncodeFile writes, one unbroken line, and text that is indented, surrounded by blank
    // lines or broken anywhere: every character outside the alphabet is skipped, "=" ends a
    // group of four, and the last unpadded 2 or 3 characters give 1 or 2 bytes.
    // Unless the file is one unbroken line (more than 150 bytes and no line feed among its
    // first 158), its first line may hold at most 152 characters; a longer one gives 3 and
    // leaves the destination empty. With `error`, a failure to create or write the
    // destination leaves the system's error code there (else 0).
    [[nodiscard]] LONG DecodeFile(const std::string& source, const std::string& destination, int* error = nullptr);
};

// Checks, piece by piece, that a text is base64 text as an "invoice:base64"
// element may hold it, by the lexical rule of xs:base64Binary: characters of
// the alphabet in groups of four, "=" or "==" only to pad the last group, the
// character before the padding without bits that the padding discards (one
// "=" after one of "AEIMQUYcgkosw048", two after one of "AQgw"), XML white
// space (blank, TAB, CR, LF) anywhere; the empty text is valid. Anything else
// (another character, a reference, "=" before the end) makes the text invalid.
class Base64TextCheck {
public:
    // What makes a text invalid; the first fault found stays.
    enum class Fault {
        kNone,
        kReference,        // "&": a character or entity reference, which the check cannot resolve
        kOutsideAlphabet,  // a character that is neither of the alphabet nor white space
        kAfterPadding,     // a character of the alphabet, or a third "=", after the padding
        kMisplacedPadding, // "=" where the last group cannot end (after 0 or 1 of its characters)
        kNotCanonical,     // the character before the padding has bits that the padding discards
        kIncomplete,       // the characters do not make whole groups of four
    };

    // Takes the next piece of the text; false once the text is invalid.
    bool Feed(std::string_view piece);
    // True when everything fed so far is complete, valid base64 text.
    bool Complete() const { return GetFault() == Fault::kNone; }
    // The fault of the text fed so far, taken as complete.
    Fault GetFault() const;

private:
    uint64_t m_characters = 0;  // alphabet characters
    int m_padding = 0;          // "=" seen so far (at most 2)
    unsigned char m_last = 0;   // the last alphabet character
    Fault m_fault = Fault::kNone;
};
