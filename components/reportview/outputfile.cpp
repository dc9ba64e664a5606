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

// Moves `from` onto `to` in the folder unless `to` exists. Filesystems without RENAME_NOREPLACE
// take a hard link (which never replaces) and drop the old name.
int RenameNoReplace(int folder, const std::string& from, const std::string& to) {
    if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
    unlinkat(folder, from.c_str(), 0);
    return 0;
}

}  // namespace

std::string FileForMessage(const std::string& file) { return rechnova::sys::PathForMessage(file); }

OutputFile::~OutputFile() {
    if (m_stream) fclose(m_stream);
    if (!m_temporary.empty()) unlinkat(m_folder, m_temporary.c_str(), 0);
    if (m_folder >= 0) close(m_folder);
}

bool OutputFile::Open(const std::string& file, std::string* error, OutputKind kind) {
    m_file = file;
    m_kind = kind;
    // The temporary file and the move onto the file are made in the file's folder through its
    // descriptor, under a short name: no path the engine makes is longer than the caller's.
    const size_t slash = file.rfind('/');
    m_name = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    m_folder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_folder < 0 || m_name.empty()) {
        *error = Failure("cannot create", file, m_folder < 0 ? errno : EISDIR);
        return false;
    }
    // A user's document gets the mode every other tool gives a new file: the kernel takes the
    // umask off 0666.
    const mode_t mode = kind == OutputKind::Private ? 0600 : 0666;
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string name = ".rnv";
        for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
        fd = openat(m_folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
    const int flushed = ok ? 0 : errno;
    ok = fclose(m_stream) == 0 && ok;
    const int closed = errno;
    m_stream = nullptr;
    if (!ok) {
        *error = Failure("cannot write", m_file, flushed ? flushed : closed ? closed : EIO);
        return false;
    }
    const int failed = m_kind == OutputKind::NewDocument
                           ? RenameNoReplace(m_folder, m_temporary, m_name)
                           : (renameat(m_folder, m_temporary.c_str(), m_folder, m_name.c_str()) == 0 ? 0 : errno);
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
