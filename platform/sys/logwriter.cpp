// The log writer: one thread that writes the log lines that threads deferring
// theirs (a server's calls) took, the lines of all of them waiting at that
// moment in one append per log; and the front of the lines' append road.
#include <rechnova/logappend.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <condition_variable>
#include <iterator>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace rechnova::sys {

namespace {

thread_local int t_deferring = 0;

struct TakenLine {
    LogLineAppender* log = nullptr;
    int fd = -1;
    std::string bytes;
};

class LogWriter;
std::atomic<LogWriter*> g_writer{nullptr};

class LogWriter {
public:
    // Lines numbered from `first` on (those before it count as written).
    explicit LogWriter(uint64_t first) : m_taken(first), m_takenSeen(first), m_written(first) {}

    static LogWriter& Instance() {
        if (LogWriter* writer = g_writer.load(std::memory_order_acquire)) return *writer;
        static std::once_flag made;
        std::call_once(made, [] {
            // Never destroyed: the logs of static objects drain into it up to the process's last exit handler.
            g_writer.store(new LogWriter(0), std::memory_order_release);
            std::atexit([] { Instance().Stop(); });
            pthread_atfork(nullptr, nullptr, &AfterFork);
        });
        return *g_writer.load(std::memory_order_acquire);
    }

    // The line taken, its number given; 0 when the writer cannot take it (it is
    // stopping, or no thread could be started): the caller writes it itself.
    uint64_t Take(LogLineAppender* log, int fd, const char* line, size_t size) {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_stopped || !Started()) return 0;
        if (m_count == m_queue.size()) m_queue.emplace_back();
        TakenLine& taken = m_queue[m_count++];
        taken.log = log;
        taken.fd = fd;
        taken.bytes.assign(line, size);
        const uint64_t number = ++m_taken;
        m_takenSeen.store(number, std::memory_order_release);
        const bool wake = m_idle;
        m_idle = false;
        guard.unlock();
        if (wake) m_work.notify_one();
        return number;
    }

    uint64_t Taken() const { return m_takenSeen.load(std::memory_order_acquire); }
    uint64_t Written() const { return m_written.load(std::memory_order_acquire); }

    void WhenWritten(uint64_t taken, std::function<void()> then) {
        if (Written() >= taken) return then();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (Written() < taken) {
                m_waiting.emplace_back(taken, std::move(then));
                return;
            }
        }
        then();
    }

    void Wait(uint64_t taken) {
        if (Written() >= taken) return;
        std::unique_lock<std::mutex> guard(m_lock);
        m_done.wait(guard, [&] { return Written() >= taken; });
    }

    // Writes every line taken and takes no more (they are written by their threads).
    void Stop() {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_stopped) return;
        m_stopped = true;
        const bool running = m_thread.joinable();
        guard.unlock();
        m_work.notify_one();
        if (running) m_thread.join();
    }

private:
    // A child of fork has a writer of its own; the lines its parent's writer took are the parent's to write.
    static void AfterFork() {
        static LogWriter* parents = nullptr;
        parents = g_writer.load(std::memory_order_relaxed);
        g_writer.store(new LogWriter(parents->m_takenSeen.load(std::memory_order_relaxed)), std::memory_order_release);
    }

    bool Started() {
        if (m_thread.joinable()) return true;
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    void Run() {
        std::vector<TakenLine> batch;
        std::vector<std::pair<uint64_t, std::function<void()>>> ready;
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            while (m_count == 0 && !m_stopped) {
                m_idle = true;
                m_work.wait(guard);
            }
            m_idle = false;
            if (m_count == 0) break;
            batch.swap(m_queue);
            const size_t count = m_count;
            m_count = 0;
            const uint64_t upTo = m_taken;
            guard.unlock();
            WriteOut(batch, count);
            guard.lock();
            m_written.store(upTo, std::memory_order_release);
            // The replies waiting for these lines are handed on, in the order they came.
            auto wrote = std::stable_partition(m_waiting.begin(), m_waiting.end(),
                                               [upTo](const auto& waiting) { return waiting.first > upTo; });
            std::move(wrote, m_waiting.end(), std::back_inserter(ready));
            m_waiting.erase(wrote, m_waiting.end());
            guard.unlock();
            m_done.notify_all();
            HandOn(ready);
            guard.lock();
        }
        // Stopped: a reply still waiting goes on (nothing more is written for it).
        m_written.store(m_taken, std::memory_order_release);
        auto waiting = std::move(m_waiting);
        guard.unlock();
        m_done.notify_all();
        HandOn(waiting);
    }

    static void HandOn(std::vector<std::pair<uint64_t, std::function<void()>>>& waiting) {
        for (auto& each : waiting) {
            try {
                each.second();
            } catch (...) {
                // The waiting party answers its own failures.
            }
        }
        waiting.clear();
    }

    // The lines of each log and file in their order, one append of all of them.
    static void WriteOut(std::vector<TakenLine>& batch, size_t count) {
        std::vector<iovec> lines;
        lines.reserve(count);
        std::vector<bool> done(count, false);
        for (size_t first = 0; first < count; ++first) {
            if (done[first]) continue;
            LogLineAppender* log = batch[first].log;
            const int fd = batch[first].fd;
            lines.clear();
            for (size_t i = first; i < count; ++i) {
                if (done[i] || batch[i].log != log || batch[i].fd != fd) continue;
                done[i] = true;
                lines.push_back(iovec{batch[i].bytes.data(), batch[i].bytes.size()});
            }
            log->AppendTaken(fd, lines.data(), lines.size());
            log->TakenDone();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_done;
    std::vector<TakenLine> m_queue;
    size_t m_count = 0;
    uint64_t m_taken = 0;
    std::atomic<uint64_t> m_takenSeen{0};
    std::atomic<uint64_t> m_written{0};
    std::vector<std::pair<uint64_t, std::function<void()>>> m_waiting;
    bool m_idle = false;
    bool m_stopped = false;
    std::thread m_thread;
};

}  // namespace

DeferLogLines::DeferLogLines() { ++t_deferring; }
DeferLogLines::~DeferLogLines() { --t_deferring; }
bool DeferLogLines::Active() { return t_deferring > 0; }

uint64_t LogLinesTaken() { return LogWriter::Instance().Taken(); }
uint64_t LogLinesWritten() { return LogWriter::Instance().Written(); }
void WhenLogLinesWritten(uint64_t taken, std::function<void()> then) {
    LogWriter::Instance().WhenWritten(taken, std::move(then));
}
void WaitForLogLines(uint64_t taken) { LogWriter::Instance().Wait(taken); }

bool LogLineAppender::Append(int fd, const char* line, size_t size, bool head) {
    if (!head && DeferLogLines::Active()) {
        // Counted before it is taken: the owner's Drain, which follows any Append that returned, waits for it.
        m_inWriter.fetch_add(1, std::memory_order_acq_rel);
        if (const uint64_t number = LogWriter::Instance().Take(this, fd, line, size)) {
            uint64_t last = m_lastTaken.load(std::memory_order_relaxed);
            while (last < number && !m_lastTaken.compare_exchange_weak(last, number, std::memory_order_acq_rel)) {
            }
            return true;
        }
        TakenDone();
    }
    // This log's lines that the writer took go out before this one.
    if (m_inWriter.load(std::memory_order_acquire) > 0) Drain();
    return AppendNow(fd, line, size, head);
}

void LogLineAppender::TakenDone() { m_inWriter.fetch_sub(1, std::memory_order_acq_rel); }

void LogLineAppender::Drain() {
    if (m_inWriter.load(std::memory_order_acquire) == 0) return;
    LogWriter::Instance().Wait(m_lastTaken.load(std::memory_order_acquire));
}

void LogLineAppender::AppendTaken(int fd, const iovec* lines, size_t count) {
    int64_t total = 0;
    for (size_t i = 0; i < count; ++i) total += static_cast<int64_t>(lines[i].iov_len);
    size_t whole = 0;  // lines that went out whole
    // While there is room for all of them, they go out in one append (as a line at once would).
    if (!m_losing.load(std::memory_order_acquire) && m_room.fetch_sub(total, std::memory_order_relaxed) >= total) {
        size_t written = 0;
        int error = 0;
        for (size_t first = 0; first < count;) {
            const size_t pieces = std::min<size_t>(count - first, IOV_MAX);
            size_t out = 0;
            if (!AppendLinesToFile(fd, lines + first, pieces, &out)) {
                error = errno;
                written += out;
                break;
            }
            first += pieces;
            written += out;
        }
        for (; whole < count && written >= lines[whole].iov_len; ++whole) {
            written -= lines[whole].iov_len;
            Wrote(lines[whole].iov_len);
        }
        if (whole == count) return;
        if (m_failedWriteHook) m_failedWriteHook();
        std::lock_guard<std::mutex> guard(m_lock);
        m_room.store(0, std::memory_order_relaxed);
        // Others' lines may have gone out beside these: a piece cannot be cut, it is marked.
        Failed(error, written > 0);
        for (size_t i = whole + 1; i < count; ++i) Failed(error, false);
        m_deferredError.store(error, std::memory_order_release);
        return;
    }
    // Near the end of the room, and after a loss, one at a time as the threads' own lines go.
    for (size_t i = 0; i < count; ++i)
        if (!AppendNow(fd, static_cast<const char*>(lines[i].iov_base), lines[i].iov_len, false))
            m_deferredError.store(errno, std::memory_order_release);
}

}  // namespace rechnova::sys
