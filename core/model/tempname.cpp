// Temporary names in the working folder: the millisecond tick and a suffix,
// created exclusively.
#include "model/tempname.h"

#include <rechnova/sysutil.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace rechnova::core {

namespace {

constexpr int kMaxTmpAttempts = 100;
// How far the names of a quick run may get ahead of the clock.
constexpr int64_t kMaxAheadMs = 10000;

int32_t AbsTick() {
    int64_t tick = static_cast<int32_t>(sys::GetTickCount());
    return static_cast<int32_t>(tick < 0 ? -tick : tick);  // |INT32_MIN| wraps like the system's abs
}

// The tick of the last name this process made: the next name starts after it
// rather than trying the taken ones again.
std::atomic<int32_t> g_lastTick{-1};

int32_t FollowingTick(int32_t tick) { return tick == INT32_MAX ? 0 : tick + 1; }

// The first tick to try: the clock's, or the one after the last name made
// while that lies ahead of the clock.
int32_t FirstTick() {
    const int32_t now = AbsTick();
    const int32_t last = g_lastTick.load(std::memory_order_relaxed);
    if (last < 0) return now;
    const int64_t ahead = int64_t(last) - int64_t(now);
    return ahead >= 0 && ahead < kMaxAheadMs ? FollowingTick(last) : now;
}

}  // namespace

int32_t NextTick(int32_t taken) {
    int32_t tick = AbsTick();
    while (tick == taken) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        tick = AbsTick();
    }
    return tick;
}

std::string CreateTickName(const std::string& workDir, const std::string& suffix, std::string* emergency) {
    if (emergency) emergency->clear();
    // 0 when the name is now ours, else the error of the exclusive create.
    auto create = [](const std::string& name) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    };
    int32_t tick = FirstTick();
    for (int attempt = 0; attempt < kMaxTmpAttempts; ++attempt) {
        std::string name = workDir + std::to_string(tick) + suffix;
        const int error = create(name);
        if (error == 0) {
            g_lastTick.store(tick, std::memory_order_relaxed);
            return name;
        }
        if (error != EEXIST) return std::string();
        // The name of this tick is taken: the next tick number gives a new
        // one, without waiting for the clock to reach it.
        tick = FollowingTick(tick);
    }
    // The emergency name is created exclusively as well; when even that fails
    // no name is handed out, so that no caller writes into a file it does not own.
    std::string name = workDir + std::to_string(AbsTick()) + "_" +
                       std::to_string(static_cast<long long>(::time(nullptr))) + suffix;
    if (emergency) *emergency = name;
    return create(name) == 0 ? name : std::string();
}

std::string CanonicalFolder(const std::string& folder) {
    if (folder.empty()) return std::string();
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved) return std::string();
    std::string result(resolved);
    std::free(resolved);
    return result;
}

}  // namespace rechnova::core
