// Temporary names in the working folder: the millisecond tick and a suffix,
// created exclusively.
#include "model/tempname.h"

#include <rechnova/sysutil.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace rechnova::core {

namespace {

constexpr int kMaxTmpAttempts = 100;

int32_t AbsTick() {
    int64_t tick = static_cast<int32_t>(sys::GetTickCount());
    return static_cast<int32_t>(tick < 0 ? -tick : tick);  // |INT32_MIN| wraps like the system's abs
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
    int32_t tick = AbsTick();
    for (int attempt = 0; attempt < kMaxTmpAttempts; ++attempt) {
        std::string name = workDir + std::to_string(tick) + suffix;
        const int error = create(name);
        if (error == 0) return name;
        if (error != EEXIST) return std::string();
        // The name of this millisecond is taken: the next tick gives a new one.
        tick = NextTick(tick);
    }
    // The emergency name is created exclusively as well; when even that fails
    // no name is handed out, so that no caller writes into a file it does not own.
    std::string name = workDir + std::to_string(AbsTick()) + "_" +
                       std::to_string(static_cast<long long>(::time(nullptr))) + suffix;
    if (emergency) *emergency = name;
    return create(name) == 0 ? name : std::string();
}

}  // namespace rechnova::core
