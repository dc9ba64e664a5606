#pragma once

// A lowered file-size limit for this process while the object lives, a full disk alike: a write
// past the limit fails with EFBIG (SIGXFSZ is ignored meanwhile). The limit and the signal's
// handling are restored when it ends.
#include <csignal>
#include <sys/resource.h>

namespace rechnova::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0 || ::sigaction(SIGXFSZ, &ignore, &m_savedAction) != 0) return;
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        m_active = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
        if (!m_active) ::sigaction(SIGXFSZ, &m_savedAction, nullptr);
    }
    ~FileSizeLimit() {
        if (!m_active) return;
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        ::sigaction(SIGXFSZ, &m_savedAction, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the limit is in force.
    bool Active() const { return m_active; }

private:
    rlimit m_saved{};
    struct sigaction m_savedAction {};
    bool m_active = false;
};

}  // namespace rechnova::test
