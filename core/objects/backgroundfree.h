// BackgroundFree: frees what a call has replaced on a thread of its own, so
// that the call returns without waiting for the freeing of a large invoice
// or document.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <utility>

namespace rechnova::core {

// One handoff at a time: a new one first waits for the one before. What is
// handed over is moved in and freed on the thread, so the owner's thread
// never touches it again; when no thread can start it is freed at once on
// the calling thread. Join waits for the freeing; the destructor joins, so
// the thread never outlives its owner.
class BackgroundFree {
public:
    BackgroundFree() = default;
    ~BackgroundFree() { Join(); }
    BackgroundFree(const BackgroundFree&) = delete;
    BackgroundFree& operator=(const BackgroundFree&) = delete;

    template <class Owned>
    void Hand(Owned&& owned) {
        Join();
        try {
            // The argument lives in the thread's state until the thread has run.
            m_thread = std::thread(
                [](std::decay_t<Owned> freed, std::unique_ptr<char[]> last) {
                    { const auto gone = std::move(freed); }
                    // glibc merges small freed blocks when a large block is freed
                    // or allocated next: this block makes it happen here rather
                    // than in the owner's next call.
                    last.reset();
                },
                std::forward<Owned>(owned), std::make_unique_for_overwrite<char[]>(kMergeBlock));
        } catch (...) {
            // Without a thread what was handed over is freed here: with the
            // thread's state once it was moved in, else at the caller's end.
        }
    }
    // Waits until what was handed over is freed.
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    // Above the allocator's merging threshold (64 KB), below its threshold for
    // blocks of their own (128 KB at the least).
    static constexpr size_t kMergeBlock = 96 * 1024;

    std::thread m_thread;
};

}  // namespace rechnova::core
