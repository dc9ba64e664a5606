// Output files of the renderer: written under a temporary name beside the target, then
// moved onto it in one step, so that a reader never sees half a file.
#include "render.h"

#include <rechnova/sysutil.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace rechnova::reportview {

namespace {

std::string Failure(const char* what, const std::string& file, int error) {
    return std::string(what) + " " + FileForMessage(file) + ": " + std::strerror(error);
}

// The temporary name beside `file`: its own name shortened on a character boundary where it and
// the dot and six letters added to it would pass the longest name of a folder.
std::string TemporaryStem(const std::string& file) { return rechnova::sys::FittedStem(file, 7); }

// Moves `from` onto `to` unless `to` exists. Filesystems without RENAME_NOREPLACE take a
// hard link (which never replaces) and drop the old name.
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

}  // namespace

std::string FileForMessage(const std::string& file) { return rechnova::sys::PathForMessage(file); }

OutputFile::~OutputFile() {
    if (m_stream) fclose(m_stream);
    if (!m_temporary.empty()) unlink(m_temporary.c_str());
}

bool OutputFile::Open(const std::string& file, std::string* error, OutputKind kind) {
    m_file = file;
    m_kind = kind;
    // A user's document gets the mode every other tool gives a new file: the kernel takes the
    // umask off 0666.
    const mode_t mode = kind == OutputKind::Private ? 0600 : 0666;
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    int fd = -1;
    const std::string stem = TemporaryStem(file);
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string name = stem + ".";
        for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) m_temporary = name;
        else if (errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = Failure("cannot create", file, errno);
        return false;
    }
    m_stream = fdopen(fd, "wb");
    if (!m_stream) {
        *error = Failure("cannot write", file, errno);
        close(fd);
        return false;
    }
    return true;
}

bool OutputFile::Commit(std::string* error) {
    bool ok = fflush(m_stream) == 0 && !ferror(m_stream);
    ok = fclose(m_stream) == 0 && ok;
    m_stream = nullptr;
    if (!ok) {
        *error = Failure("cannot write", m_file, errno);
        return false;
    }
    const int failed = m_kind == OutputKind::NewDocument ? RenameNoReplace(m_temporary, m_file)
                                                         : (rename(m_temporary.c_str(), m_file.c_str()) == 0 ? 0 : errno);
    if (failed == EEXIST) {
        *error = "the file " + FileForMessage(m_file) + " exists";
        return false;
    }
    if (failed != 0) {
        *error = Failure("cannot write", m_file, failed);
        return false;
    }
    m_temporary.clear();
    return true;
}

}  // namespace rechnova::reportview
