// The PDF of a document drawn while the document is still being built. A page no longer changes
// once the next one begins, so a thread of the draft's own draws it then: cairo's work on the
// PDF (about three quarters of a long print's time) runs beside the building of the next pages
// instead of after all of them. The draft shares the ops of every page handed to it (OpList)
// until it is written or dropped: whatever the builder, the store of kept pages or a caller does
// with the pages meanwhile (keep them again under a name, drop them, begin anew), the ops that
// the draft's thread draws stay where they are.
#pragma once

#include "pagelist.h"
#include "render.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace rechnova::reportview {

class PdfDraft {
public:
    PdfDraft(int32_t pageWidth, int32_t pageHeight);
    // A draft that is not written is dropped: its thread stops after the page it draws.
    ~PdfDraft();
    PdfDraft(const PdfDraft&) = delete;
    PdfDraft& operator=(const PdfDraft&) = delete;

    int32_t PageWidth() const { return m_width; }
    int32_t PageHeight() const { return m_height; }
    size_t PageCount() const { return m_added; }  // the pages handed to it (by the builder's thread)

    // The next page of the document, drawn by the draft's thread. A page whose texts pango laid
    // out, or with pictures, uses objects of the builder's thread: the call returns once it is
    // drawn. False (the draft is of no use then) when the draft's thread cannot be started, or
    // when the draft was completed: it takes no page after that.
    [[nodiscard]] bool Add(const Page& page);
    // No more pages come: waits until the draft's thread has drawn them and ended. False when it
    // could not draw every page (out of memory): the pages are then to be drawn anew.
    [[nodiscard]] bool Complete();
    // Ends the complete document with the information and writes it into the file as
    // WritePdfFile does. False with *error (in the module language `language`) when it cannot (*drawing set, where given, when a text
    // could not be drawn).
    [[nodiscard]] bool Write(const std::string& file, const DocumentInfo& info, OutputKind kind, std::string* error,
                             bool* drawing = nullptr, int32_t language = 1);

private:
    struct Sink {
        std::string bytes;
        bool dropped = false;  // set once the draft's thread has stopped: what cairo still writes goes nowhere
    };
    static cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length);
    void Run();

    const int32_t m_width, m_height;
    size_t m_added = 0;
    // Shared with the draft's thread, under the mutex.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::span<const DrawOp>> m_queue;  // into m_held
    // The ops of the pages handed to the draft, shared with their other holders; added and let go
    // on the builder's thread only (so that the builder's objects in them go there).
    std::vector<std::shared_ptr<const std::vector<DrawOp>>> m_held;
    size_t m_drawn = 0;
    bool m_sealed = false, m_stop = false, m_failed = false;
    // The draft's thread's own until it has ended.
    Sink m_sink;
    std::unique_ptr<PdfPages> m_pdf;
    std::thread m_thread;
};

// Drafts of kept pages (see KeepPages), one store of the process: a draft under the names of its
// pages in order. TakeDraft answers the draft of exactly these names (null when none) and drops
// every other draft that holds one of them; DropDraftsOf drops the drafts that hold any of the
// names. A draft goes before any of its pages.
void KeepDraft(std::vector<std::string> names, std::unique_ptr<PdfDraft> draft);
std::unique_ptr<PdfDraft> TakeDraft(const std::vector<std::string>& names);
void DropDraftsOf(const std::vector<std::string>& names);
size_t DraftCount();

}  // namespace rechnova::reportview
