// CBase64Coder: streaming base64 file encoder and decoder.
#include "xml/base64coder.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBlockBytes = 57;         // source bytes per full line
constexpr size_t kLineChars = 76;          // characters of a full line
constexpr size_t kLineBuffer = kLineChars + 3;  // characters, CR LF and a terminating zero
constexpr size_t kProbeBytes = 158;        // what the layout probe of DecodeFile reads
constexpr size_t kUnbrokenAfter = 150;     // more bytes than this without LF: one unbroken line
constexpr size_t kPieceChars = 20000;      // what DecodeFile reads at a time

// Closes a FILE on every way out unless released.
struct FileCloser {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Opens a file for binary reading; null when it cannot be opened or is a folder.
FilePtr OpenSource(const std::string& path)
{
    FilePtr f(std::fopen(path.c_str(), "rbe"));
    if (!f) return nullptr;
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    return f;
}

// Creates (or truncates) a file for binary writing with mode 0600 for a new file.
FilePtr CreateDestination(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    return FilePtr(f);
}

// Encodes one block of 1..57 bytes into line (zero-terminated); a full block ends with
// CR LF. Returns the number of characters written.
size_t EncodeBlock(const unsigned char* in, size_t n, char* line)
{
    size_t out = 0;
    for (size_t i = 0; i < n; i += 3) {
        const size_t left = n - i;
        const unsigned v = (unsigned(in[i]) << 16) | (left > 1 ? unsigned(in[i + 1]) << 8 : 0u) |
                           (left > 2 ? unsigned(in[i + 2]) : 0u);
        line[out++] = kAlphabet[(v >> 18) & 0x3F];
        line[out++] = kAlphabet[(v >> 12) & 0x3F];
        line[out++] = left > 1 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        line[out++] = left > 2 ? kAlphabet[v & 0x3F] : '=';
    }
    if (n == kBlockBytes) {
        line[out++] = '\r';
        line[out++] = '\n';
    }
    line[out] = '\0';
    return out;
}

// Encodes all of in into out. Result as the public operations.
LONG EncodeStream(FILE* in, FILE* out)
{
    std::unique_ptr<char[]> line(new (std::nothrow) char[kLineBuffer]);
    if (!line) return CBase64Coder::kNoMemory;
    unsigned char block[kBlockBytes];
    for (;;) {
        const size_t n = std::fread(block, 1, kBlockBytes, in);
        if (n > 0) {
            std::memset(line.get(), 0, kLineBuffer);
            const size_t chars = EncodeBlock(block, n, line.get());
            if (std::fwrite(line.get(), 1, chars, out) != chars) return CBase64Coder::kIoFailure;
        }
        if (n < kBlockBytes) break;
    }
    if (std::ferror(in)) return CBase64Coder::kIoFailure;
    if (std::fflush(out) != 0) return CBase64Coder::kIoFailure;
    return CBase64Coder::kDone;
}

// Value of a base64 character, 64 for "=", -1 for any other character.
int CharValue(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    return -1;
}

// Decodes a stream of base64 characters of any layout: characters outside the alphabet
// are skipped and groups of four may span lines and pieces.
class GroupDecoder {
public:
    explicit GroupDecoder(FILE* out) : m_out(out) {}

    bool Put(const char* text, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            const int v = CharValue(static_cast<unsigned char>(text[i]));
            if (v < 0) continue;
            m_group[m_count++] = v;
            if (m_count == 4 && !EmitGroup()) return false;
        }
        return true;
    }

    // Decodes a trailing unpadded group (2 or 3 characters give 1 or 2 bytes) and writes
    // what is buffered.
    bool Finish()
    {
        if (m_count > 0) {
            int data = 0;
            while (data < m_count && m_group[data] != 64) ++data;
            for (int i = data; i < 4; ++i) m_group[i] = 0;
            const unsigned v = Bits();
            if (data >= 2) Byte(v >> 16);
            if (data >= 3) Byte(v >> 8);
            m_count = 0;
        }
        return Flush();
    }

private:
    // A full group: "=" fourth gives two bytes, "==" one byte, anything else three.
    bool EmitGroup()
    {
        const bool pad4 = m_group[3] == 64;
        const bool pad3 = pad4 && m_group[2] == 64;
        const unsigned v = Bits();
        Byte(v >> 16);
        if (!pad3) Byte(v >> 8);
        if (!pad4) Byte(v);
        m_count = 0;
        return m_used + 3 <= sizeof(m_buffer) || Flush();
    }

    unsigned Bits() const
    {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 6) | unsigned(m_group[i] == 64 ? 0 : m_group[i]);
        return v;
    }

    void Byte(unsigned v) { m_buffer[m_used++] = static_cast<unsigned char>(v & 0xFF); }

    bool Flush()
    {
        if (m_used > 0 && std::fwrite(m_buffer, 1, m_used, m_out) != m_used) return false;
        m_used = 0;
        return true;
    }

    FILE* m_out;
    int m_group[4] = {};
    int m_count = 0;
    unsigned char m_buffer[15000];
    size_t m_used = 0;
};

// The length of the first line in the probe, without its CR LF or LF; -1 when the probe
// holds no line feed.
long FirstLineLength(const char* probe, size_t n)
{
    const void* lf = std::memchr(probe, '\n', n);
    if (!lf) return -1;
    long len = static_cast<const char*>(lf) - probe;
    if (len > 0 && probe[len - 1] == '\r') --len;
    return len;
}

}  // namespace

CBase64Coder::~CBase64Coder() = default;

LONG CBase64Coder::EncodeFile(const std::string& source, const std::string& destination)
{
    try {
        FilePtr in = OpenSource(source);
        if (!in) return kDone;
        FilePtr out = CreateDestination(destination);
        if (!out) return kNoDestination;
        const LONG result = EncodeStream(in.get(), out.get());
        if (std::fclose(out.release()) != 0 && result == kDone) return kIoFailure;
        return result;
    } catch (...) {
        return kIoFailure;
    }
}

LONG CBase64Coder::EncodeFileToStream(const std::string& source, FILE* stream)
{
    if (!stream) return kNoDestination;
    try {
        FilePtr in = OpenSource(source);
        if (!in) return kDone;
        return EncodeStream(in.get(), stream);
    } catch (...) {
        return kIoFailure;
    }
}

LONG CBase64Coder::DecodeFile(const std::string& source, const std::string& destination, int* error)
{
    if (error) *error = 0;
    // A write refused (the disk, a limit): its reason, taken before anything else runs.
    const auto unwritten = [&](LONG result) {
        if (error) *error = errno;
        return result;
    };
    try {
        FilePtr in = OpenSource(source);
        if (!in) return kDone;
        FilePtr out = CreateDestination(destination);
        if (!out) return unwritten(kNoDestination);

        // Layout probe: one unbroken line, or lines whose first one must fit the line limit.
        char probe[kProbeBytes];
        const size_t probed = std::fread(probe, 1, sizeof probe, in.get());
        if (std::ferror(in.get())) return kIoFailure;
        const long firstLine = FirstLineLength(probe, probed);
        const bool unbroken = probed > kUnbrokenAfter && firstLine < 0;
        if (!unbroken) {
            const long len = firstLine < 0 ? static_cast<long>(probed) : firstLine;
            if (len > kMaxFirstLine) return kIoFailure;
        }
        if (std::fseek(in.get(), 0, SEEK_SET) != 0) return kIoFailure;

        const auto piece = std::make_unique_for_overwrite<char[]>(kPieceChars);
        const auto decoder = std::make_unique<GroupDecoder>(out.get());
        for (;;) {
            const size_t n = std::fread(piece.get(), 1, kPieceChars, in.get());
            if (n > 0 && !decoder->Put(piece.get(), n)) return unwritten(kIoFailure);
            if (n < kPieceChars) break;
        }
        if (std::ferror(in.get())) return kIoFailure;
        if (!decoder->Finish()) return unwritten(kIoFailure);
        if (std::fclose(out.release()) != 0) return unwritten(kIoFailure);
        return kDone;
    } catch (...) {
        return kIoFailure;
    }
}

namespace {

// The characters of base64 text by kind: alphabet, blank (space, tab, CR, LF), other.
enum : unsigned char { kOtherChar, kAlphabetChar, kBlankChar };

constexpr std::array<unsigned char, 256> kCharKinds = [] {
    std::array<unsigned char, 256> kinds{};
    for (int c = 'A'; c <= 'Z'; ++c) kinds[c] = kAlphabetChar;
    for (int c = 'a'; c <= 'z'; ++c) kinds[c] = kAlphabetChar;
    for (int c = '0'; c <= '9'; ++c) kinds[c] = kAlphabetChar;
    kinds['+'] = kinds['/'] = kAlphabetChar;
    kinds[' '] = kinds['\t'] = kinds['\r'] = kinds['\n'] = kBlankChar;
    return kinds;
}();

}  // namespace

bool Base64TextCheck::Feed(std::string_view piece) {
    size_t i = 0;
    while (i < piece.size()) {
        if (m_fault != Fault::kNone) return false;
        // Before any padding, runs of alphabet and blanks only count.
        if (m_padding == 0) {
            size_t characters = 0;
            unsigned char last = 0;
            for (; i < piece.size(); ++i) {
                const unsigned char c = static_cast<unsigned char>(piece[i]);
                const unsigned char kind = kCharKinds[c];
                if (kind == kAlphabetChar) ++characters, last = c;
                else if (kind != kBlankChar) break;
            }
            m_characters += characters;
            if (characters > 0) m_last = last;
            if (i == piece.size()) break;
        }
        const char c = piece[i++];
        const unsigned char kind = kCharKinds[static_cast<unsigned char>(c)];
        if (kind == kAlphabetChar) {
            // Nothing follows the padding.
            if (m_padding > 0) m_fault = Fault::kAfterPadding;
            ++m_characters;
            m_last = static_cast<unsigned char>(c);
        } else if (c == '=') {
            // Padding completes the last group: one "=" after 3 characters, two after 2;
            // the bits of the last character that the padding discards are zero.
            ++m_padding;
            const uint64_t inGroup = m_characters % 4;
            if (m_padding > 2 || (m_padding == 2 && inGroup != 2)) {
                m_fault = Fault::kAfterPadding;
            } else if (m_padding == 1 && inGroup < 2) {
                m_fault = Fault::kMisplacedPadding;
            } else if (m_padding == 1) {
                const int discarded = inGroup == 3 ? 0x03 : 0x0F;
                if (CharValue(m_last) & discarded) m_fault = Fault::kNotCanonical;
            }
        } else if (c == '&') {
            m_fault = Fault::kReference;
        } else if (kind != kBlankChar) {
            m_fault = Fault::kOutsideAlphabet;
        }
    }
    return m_fault == Fault::kNone;
}

Base64TextCheck::Fault Base64TextCheck::GetFault() const {
    if (m_fault != Fault::kNone) return m_fault;
    return (m_characters + m_padding) % 4 == 0 ? Fault::kNone : Fault::kIncomplete;
}
