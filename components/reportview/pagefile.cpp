// Page files: a page display list kept on disk between a job that builds a
// page and the step that gathers pages of several jobs into one PDF. Images
// are kept by path and read again. Kept pages: the same in memory only, for a
// PDF made in the same process (no file at all).
#include "reportengine.h"
#include "rendertext.h"

#include <cerrno>
#include <fstream>
#include <locale>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace rechnova::reportview {

namespace {

constexpr const char* kMagic = "RECHNOVA-PAGE 1";

// Pages written by this process stay in memory, laid out, until read back once: the common
// road (pages of a job written, then gathered into a PDF) draws without reading and laying
// out again. A file changed since (other size or time) is read from disk.
struct CachedPage {
    Page page;
    int32_t width, height;
    off_t size;
    struct timespec mtime;
};
std::mutex g_cacheMutex;
std::map<std::string, CachedPage> g_cache;

bool Stat(const std::string& file, off_t* size, struct timespec* mtime) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return false;
    *size = st.st_size;
    *mtime = st.st_mtim;
    return true;
}

void PutText(std::ostream& out, const std::string& text) { out << text.size() << ' ' << text << '\n'; }

bool GetText(std::istream& in, std::string* text) {
    size_t length = 0;
    if (!(in >> length) || in.get() != ' ' || length > (64u << 20)) return false;
    text->resize(length);
    return bool(in.read(text->data(), std::streamsize(length))) && in.get() == '\n';
}

}  // namespace

bool WritePageFile(const std::string& file, const Page& page, int32_t pageWidth, int32_t pageHeight,
                   std::string* error, int32_t language) {
    std::ostringstream out;
    out.imbue(std::locale::classic());  // numbers as written whatever std::locale::global a client set
    out << kMagic << '\n' << pageWidth << ' ' << pageHeight << ' ' << page.ops.size() << '\n';
    for (const DrawOp& op : page.ops) {
        const DrawStyle& s = op.Style();
        out << int(op.kind) << ' ' << op.x << ' ' << op.y << ' ' << op.w << ' ' << op.h << ' ' << op.wrap << ' '
            << op.clip << ' ' << s.borderStyle << ' ' << s.align << ' ' << s.marginHorz << ' ' << s.marginVert << ' '
            << s.rotation << ' ' << s.borderColor << ' ' << s.backColor << ' ' << s.penStyle << ' ' << s.penWidth
            << ' ' << s.foreColor << ' ' << s.fontNumber << ' ' << s.fontSize << ' ' << s.bold << ' ' << s.italic
            << ' ' << s.underline << ' ' << s.strikeout << ' ' << s.lineSpacing << ' ' << s.textAngle << '\n';
        PutText(out, op.text);
        PutText(out, op.Family());
        PutText(out, s.fontName);
        PutText(out, s.tableSep);
        PutText(out, op.Image() ? op.Image()->Path() : std::string());
    }
    OutputFile file_(language);
    if (!file_.Open(file, error)) return false;
    std::string bytes = out.str();
    if (fwrite(bytes.data(), 1, bytes.size(), file_.Stream()) != bytes.size()) {
        const int failed = errno ? errno : EIO;
        *error = RenderText(language, ErrorId::RenderOutputNotWritten, FileForMessage(file),
                            RenderSystemReason(language, failed));
        return false;
    }
    if (!file_.Commit(error)) return false;
    CachedPage cached{page, pageWidth, pageHeight, 0, {}};
    if (Stat(file, &cached.size, &cached.mtime)) {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        // Pages whose files are gone (gathered by another way, or deleted) are dropped.
        if (g_cache.size() >= 64)
            for (auto it = g_cache.begin(); it != g_cache.end();) {
                off_t size;
                struct timespec mtime;
                it = Stat(it->first, &size, &mtime) ? std::next(it) : g_cache.erase(it);
            }
        g_cache[file] = std::move(cached);
    }
    return true;
}

// ---------------------------------------------------------------- kept pages

namespace {

struct KeptPage {
    Page page;
    int32_t width, height;
};
std::mutex g_keptMutex;
std::map<std::string, KeptPage> g_kept;

}  // namespace

void KeepPageInMemory(const std::string& name, Page page, int32_t pageWidth, int32_t pageHeight) {
    DropDraftsOf({name});  // a page kept under the name before goes now
    KeptPage kept{std::move(page), pageWidth, pageHeight};
    std::lock_guard<std::mutex> lock(g_keptMutex);
    g_kept[name] = std::move(kept);
}

bool TakeKeptPage(const std::string& name, Page* page, int32_t* pageWidth, int32_t* pageHeight) {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    auto it = g_kept.find(name);
    if (it == g_kept.end()) return false;
    *page = std::move(it->second.page);
    *pageWidth = it->second.width;
    *pageHeight = it->second.height;
    g_kept.erase(it);
    return true;
}

void DropKeptPages(const std::vector<std::string>& names) {
    DropDraftsOf(names);
    std::vector<Page> dropped;  // emptied outside the lock
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        for (const std::string& name : names) {
            auto it = g_kept.find(name);
            if (it == g_kept.end()) continue;
            dropped.push_back(std::move(it->second.page));
            g_kept.erase(it);
        }
    }
    RecyclePages(&dropped);
}

// ---------------------------------------------------------------- op storage

namespace {

std::mutex g_spareMutex;
std::vector<std::vector<DrawOp>> g_spare;
size_t g_spareBytes = 0;

}  // namespace

std::vector<DrawOp> OpStorage(size_t capacity) {
    {
        // The storage given back last first: the likeliest to be in the CPU's cache still.
        std::lock_guard<std::mutex> lock(g_spareMutex);
        for (size_t i = g_spare.size(); i-- > 0;) {
            if (g_spare[i].capacity() < capacity) continue;
            std::vector<DrawOp> ops = std::move(g_spare[i]);
            g_spareBytes -= ops.capacity() * sizeof(DrawOp);
            g_spare.erase(g_spare.begin() + ptrdiff_t(i));
            return ops;
        }
    }
    std::vector<DrawOp> ops;
    ops.reserve(capacity);
    return ops;
}

void RecyclePage(Page* page) {
    std::vector<DrawOp> storage = page->ops.Release();  // none while a draft or a copy still holds the ops
    const size_t bytes = storage.capacity() * sizeof(DrawOp);
    if (bytes == 0) return;
    std::lock_guard<std::mutex> lock(g_spareMutex);
    if (g_spareBytes + bytes > kSpareOpBytes) return;
    g_spareBytes += bytes;
    g_spare.push_back(std::move(storage));
}

void RecyclePages(std::vector<Page>* pages) {
    for (Page& page : *pages) RecyclePage(&page);
    pages->clear();
}

size_t SpareOpBytes() {
    std::lock_guard<std::mutex> lock(g_spareMutex);
    return g_spareBytes;
}

size_t KeptPageCount() {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    return g_kept.size();
}

bool ReadPageFile(const std::string& file, Page* page, int32_t* pageWidth, int32_t* pageHeight, std::string* error,
                  int32_t language) {
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        auto it = g_cache.find(file);
        if (it != g_cache.end()) {
            CachedPage cached = std::move(it->second);
            g_cache.erase(it);
            off_t size;
            struct timespec mtime;
            if (Stat(file, &size, &mtime) && size == cached.size && mtime.tv_sec == cached.mtime.tv_sec &&
                mtime.tv_nsec == cached.mtime.tv_nsec) {
                *page = std::move(cached.page);
                *pageWidth = cached.width;
                *pageHeight = cached.height;
                return true;
            }
        }
    }
    std::ifstream in(file, std::ios::binary);
    in.imbue(std::locale::classic());
    std::string magic;
    if (!in || !std::getline(in, magic) || magic != kMagic)
        return *error = RenderText(language, ErrorId::RenderPageFileNone, file), false;
    size_t count = 0;
    if (!(in >> *pageWidth >> *pageHeight >> count) || *pageWidth <= 0 || *pageHeight <= 0)
        return *error = RenderText(language, ErrorId::RenderPageFileSize, file), false;
    page->ops = OpList();
    std::shared_ptr<const OpLook> previous;  // consecutive ops mostly share their look
    for (size_t i = 0; i < count; ++i) {
        DrawOp op;
        OpLook look;
        DrawStyle& s = look.style;
        int kind = 0;
        std::string path;
        in >> kind >> op.x >> op.y >> op.w >> op.h >> op.wrap >> op.clip >> s.borderStyle >> s.align >> s.marginHorz >>
            s.marginVert >> s.rotation >> s.borderColor >> s.backColor >> s.penStyle >> s.penWidth >> s.foreColor >>
            s.fontNumber >> s.fontSize >> s.bold >> s.italic >> s.underline >> s.strikeout >> s.lineSpacing >>
            s.textAngle;
        if (!in || in.get() != '\n' || kind < 0 || kind > int(DrawOp::Kind::Image) || !GetText(in, &op.text) ||
            !GetText(in, &look.family) || !GetText(in, &s.fontName) || !GetText(in, &s.tableSep) || !GetText(in, &path))
            return *error = RenderText(language, ErrorId::RenderPageFileRecord, file, std::to_string(i + 1)), false;
        op.kind = DrawOp::Kind(kind);
        BoundOp(&op);
        BoundStyle(&s);
        if (op.kind == DrawOp::Kind::Image && !(look.picture = LoadPicture(path, error, language))) return false;
        if (!previous || previous->style != s || previous->family != look.family || previous->picture ||
            look.picture)
            previous = std::make_shared<const OpLook>(std::move(look));
        op.look = previous;
        page->ops.push_back(std::move(op));
    }
    return true;
}

}  // namespace rechnova::reportview
