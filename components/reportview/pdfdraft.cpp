// PDF drafts: the pages of a document drawn by a thread of their own while the next ones are
// built, and the process's store of the drafts of kept pages.
#include "pdfdraft.h"
#include "rendertext.h"

#include <rechnova/numericlocale.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <system_error>

namespace rechnova::reportview {

// The document is begun here, on the builder's thread (cairo reads the time zone for its date then).
PdfDraft::PdfDraft(int32_t pageWidth, int32_t pageHeight)
    : m_width(pageWidth), m_height(pageHeight), m_pdf(std::make_unique<PdfPages>(Append, &m_sink, pageWidth, pageHeight)) {}

PdfDraft::~PdfDraft() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
    // cairo ends an unfinished document when it goes, writing to a sink that takes nothing more.
    m_sink.dropped = true;
    m_pdf.reset();
}

cairo_status_t PdfDraft::Append(void* closure, const unsigned char* data, unsigned int length) {
    Sink& sink = *static_cast<Sink*>(closure);
    if (sink.dropped) return CAIRO_STATUS_WRITE_ERROR;
    try {
        sink.bytes.append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_NO_MEMORY;
    }
    return CAIRO_STATUS_SUCCESS;
}

bool PdfDraft::Add(const Page& page) {
    // Texts that pango laid out and pictures are drawn with objects that the builder's thread
    // uses too (its pango context and fonts, the pictures' handles): such a page is drawn while
    // the builder waits.
    const bool wait = std::any_of(page.ops.begin(), page.ops.end(), [](const DrawOp& op) {
        return op.kind == DrawOp::Kind::Image || (op.kind == DrawOp::Kind::Text && !op.shaped);
    });
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_sealed) return false;  // completed: a second thread would draw into an ended document
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread(&PdfDraft::Run, this);
        } catch (const std::system_error&) {
            return false;
        }
    }
    std::shared_ptr<const std::vector<DrawOp>> ops = page.ops.Share();
    try {
        m_held.push_back(ops);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_queue.push_back(ops ? std::span<const DrawOp>(*ops) : std::span<const DrawOp>());
    const size_t number = ++m_added;
    m_changed.notify_all();
    if (wait) m_changed.wait(lock, [&] { return m_drawn >= number || m_failed; });
    return true;
}

void PdfDraft::Run() {
    // A thread starts on the process's locale: the pages are drawn with C numbers as the builder's are.
    const sys::NumericScope numeric;
    std::unique_lock<std::mutex> lock(m_mutex);
    try {
        for (;;) {
            m_changed.wait(lock, [&] { return m_stop || m_sealed || !m_queue.empty(); });
            if (m_stop || m_queue.empty()) return;  // dropped, or sealed with every page drawn
            const std::span<const DrawOp> ops = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            m_pdf->Draw(ops);
            m_pdf->EndPage();
            lock.lock();
            ++m_drawn;
            m_changed.notify_all();
        }
    } catch (...) {  // out of memory
        if (!lock.owns_lock()) lock.lock();
        m_failed = true;
        m_changed.notify_all();
    }
}

bool PdfDraft::Complete() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sealed = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
    return !m_failed && m_added > 0 && m_drawn == m_added;
}

bool PdfDraft::Write(const std::string& file, const DocumentInfo& info, OutputKind kind, std::string* error,
                     bool* drawing, int32_t language) {
    if (!Complete() || !m_pdf)
        return *error = RenderText(language, ErrorId::RenderPagesNotAllDrawn, FileForMessage(file)), false;
    const cairo_status_t status = m_pdf->Finish(info);
    if (status != CAIRO_STATUS_SUCCESS) *error = m_pdf->FailureText(file, status, drawing, language);
    m_pdf.reset();
    if (status != CAIRO_STATUS_SUCCESS) return false;
    OutputFile out(language);
    if (!out.Open(file, error, kind)) return false;
    // A short write leaves the stream's error set, which Commit reports.
    (void)fwrite(m_sink.bytes.data(), 1, m_sink.bytes.size(), out.Stream());
    std::string().swap(m_sink.bytes);
    return out.Commit(error);
}

// ---------------------------------------------------------------- drafts of kept pages

namespace {

struct KeptDraft {
    std::vector<std::string> names;
    std::unique_ptr<PdfDraft> draft;
};
std::mutex g_draftMutex;
std::vector<KeptDraft> g_drafts;

// The drafts that hold any of the names, out of the store (the caller drops them outside the lock).
std::vector<KeptDraft> RemoveDraftsOf(const std::vector<std::string>& names) {
    std::vector<KeptDraft> removed;
    for (size_t i = g_drafts.size(); i-- > 0;) {
        const std::vector<std::string>& held = g_drafts[i].names;
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& name) { return std::find(held.begin(), held.end(), name) != held.end(); }))
            continue;
        removed.push_back(std::move(g_drafts[i]));
        g_drafts.erase(g_drafts.begin() + ptrdiff_t(i));
    }
    return removed;
}

}  // namespace

void KeepDraft(std::vector<std::string> names, std::unique_ptr<PdfDraft> draft) {
    std::vector<KeptDraft> dropped;
    std::lock_guard<std::mutex> lock(g_draftMutex);
    dropped = RemoveDraftsOf(names);
    g_drafts.push_back({std::move(names), std::move(draft)});
}

std::unique_ptr<PdfDraft> TakeDraft(const std::vector<std::string>& names) {
    std::vector<KeptDraft> dropped;
    std::lock_guard<std::mutex> lock(g_draftMutex);
    dropped = RemoveDraftsOf(names);
    for (KeptDraft& kept : dropped)
        if (kept.names == names) return std::move(kept.draft);
    return nullptr;
}

void DropDraftsOf(const std::vector<std::string>& names) {
    std::vector<KeptDraft> dropped;
    std::lock_guard<std::mutex> lock(g_draftMutex);
    dropped = RemoveDraftsOf(names);
}

size_t DraftCount() {
    std::lock_guard<std::mutex> lock(g_draftMutex);
    return g_drafts.size();
}

}  // namespace rechnova::reportview
