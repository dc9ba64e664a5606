// The module's freeing thread: see backgroundfree.h for its invariants.
#include "objects/backgroundfree.h"

#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>

namespace rechnova::core {

namespace {

// Above the allocator's merging threshold (64 KB), below its threshold for
// blocks of their own (128 KB at the least): glibc merges small freed blocks
// when such a block is allocated or freed next, which then happens here
// rather than in the owner's next call.
constexpr size_t kMergeBlock = 96 * 1024;

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<FreeJob> jobs;
    std::thread thread;
    bool running = false;                  // the thread takes jobs
    std::atomic<bool> stop{false};         // the process ends: the thread stops between parts
    unsigned long long handed = 0;         // number of the last job handed over
    unsigned long long done = 0;           // number of the last job that has run
};

State& Shared();

// A child forked while the thread ran has no such thread: the forking thread
// holds the lock across the fork, and in the child the thread is forgotten
// (its jobs wait for a new one).
void BeforeFork() { Shared().mutex.lock(); }
void AfterForkInParent() { Shared().mutex.unlock(); }
void AfterForkInChild() {
    State& state = Shared();
    if (state.thread.joinable()) new (&state.thread) std::thread();  // the parent's, not joinable here
    new (&state.changed) std::condition_variable();  // no waiter of the parent is in the child
    state.running = false;
    state.mutex.unlock();
}

// Never destroyed: what the thread has not freed when the process ends stays
// reachable from here.
State& Shared() {
    static State* state = [] {
        State* made = new State;
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return made;
    }();
    return *state;
}

void Work(State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        if (state.stop || state.jobs.empty()) {
            state.running = false;
            state.changed.notify_all();
            return;
        }
        FreeJob job = std::move(state.jobs.front());
        state.jobs.pop_front();
        state.changed.notify_all();  // room for a waiting hand-over
        lock.unlock();
        const bool finished = job(state.stop);
        if (finished) {
            job = nullptr;
            std::make_unique_for_overwrite<char[]>(kMergeBlock).reset();
        }
        lock.lock();
        if (!finished) {
            // Stopped: the rest stays with the job, kept where it was.
            state.jobs.push_front(std::move(job));
            continue;
        }
        ++state.done;
        state.changed.notify_all();
    }
}

// At the end of the process: the thread stops between two parts and is joined.
struct EndOfProcess {
    ~EndOfProcess() {
        State& state = Shared();
        std::unique_lock<std::mutex> lock(state.mutex);
        state.stop = true;
        state.changed.notify_all();
        std::thread thread = std::move(state.thread);
        lock.unlock();
        if (thread.joinable()) thread.join();
        assert(!Shared().running);
    }
} g_endOfProcess;

}  // namespace

unsigned long long ModuleFreeing::Hand(FreeJob job) {
    State& state = Shared();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&] { return state.jobs.size() < kMaxPending || !state.running || state.stop; });
    if (state.stop) return state.handed;  // the process ends: nothing is freed any more
    const unsigned long long ticket = ++state.handed;
    state.jobs.push_back(std::move(job));
    if (!state.running) {
        // A thread that ended has no job left; it is joined before the next starts.
        if (state.thread.joinable()) state.thread.join();
        try {
            state.thread = std::thread(Work, std::ref(state));
            state.running = true;
        } catch (...) {
            // No thread: the job runs here.
            FreeJob here = std::move(state.jobs.back());
            state.jobs.pop_back();
            lock.unlock();
            here(state.stop);
            here = nullptr;
            lock.lock();
            ++state.done;
            state.changed.notify_all();
        }
    }
    assert(state.jobs.size() <= kMaxPending);
    return ticket;
}

void ModuleFreeing::WaitFor(unsigned long long ticket) {
    State& state = Shared();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&] { return state.done >= ticket || state.stop; });
}

}  // namespace rechnova::core
