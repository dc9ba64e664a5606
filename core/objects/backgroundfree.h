// BackgroundFree: frees what a call or a manager's release has replaced on the
// module's freeing thread, so that neither the call nor the release waits for
// the freeing of a large invoice or document.
//
// The module's freeing thread (ModuleFreeing, backgroundfree.cpp) takes the
// jobs of every manager in the order handed over. Invariants (asserted there):
// - at most one freeing thread runs at a time; it ends when no job is left,
//   and a thread that ended is joined before the next one starts;
// - at most kMaxPending jobs wait: a hand-over beyond that waits until the
//   thread has taken one, so what waits to be freed stays bounded;
// - what is handed over is owned by the job alone: the handing thread never
//   touches it again;
// - a child forked while the thread runs starts a thread of its own for its
//   jobs (the parent's is not in the child);
// - at the end of the process (the module is linked never to be unloaded
//   before it, so its static objects end only then) the thread is told to
//   stop and joined: it stops between two parts of a job, and what it has
//   not freed stays allocated, reachable, for the system to take back with
//   the process; while the process lives every job is freed to its end.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace rechnova::core {

// A job frees what it holds, a part at a time, while `stop` is false; true
// when everything is freed, false when it stopped before (what is left stays
// with the job).
using FreeJob = std::function<bool(const std::atomic<bool>& stop)>;

class ModuleFreeing {
public:
    // At most this many jobs wait for the thread.
    static constexpr size_t kMaxPending = 4;

    // Queues the job for the module's freeing thread (started when none runs);
    // waits while kMaxPending jobs wait. Without a thread the job runs here.
    // Returns the job's number (from 1).
    static unsigned long long Hand(FreeJob job);
    // Waits until the job of that number and every job before it have run.
    static void WaitFor(unsigned long long ticket);
};

// What one owner (a manager) hands over. Hand gives its object to the
// module's freeing thread; Join waits until everything this owner handed over
// is freed. The destructor does not wait: the jobs own what they free.
class BackgroundFree {
public:
    BackgroundFree() = default;
    BackgroundFree(const BackgroundFree&) = delete;
    BackgroundFree& operator=(const BackgroundFree&) = delete;

    // Frees `owned` on the freeing thread, at once (no parts).
    template <class Owned>
    void Hand(Owned&& owned) {
        auto held = std::make_shared<std::decay_t<Owned>>(std::forward<Owned>(owned));
        m_last = ModuleFreeing::Hand([held = std::move(held)](const std::atomic<bool>&) mutable {
            held.reset();
            return true;
        });
    }
    // Hands over a job that frees its object in parts.
    void HandJob(FreeJob job) { m_last = ModuleFreeing::Hand(std::move(job)); }
    // Waits until what was handed over is freed.
    void Join() {
        if (m_last != 0) ModuleFreeing::WaitFor(m_last);
    }

private:
    unsigned long long m_last = 0;
};

}  // namespace rechnova::core
