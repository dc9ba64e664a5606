// Output files of the renderer: written under a temporary name beside the target, then
// moved onto it in one step, so that a reader never sees half a file.
#include "render.h"
#include "rendertext.h"

#include <rechnova/sysutil.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rechnova::reportview {

namespace {

// The refusal `what` (a row naming the file and the reason) for the system error `error`.
std::string Failure(int32_t language, ErrorId what, const std::string& file, int error) {
    return RenderText(language, what, FileForMessage(file), RenderSystemReason(language, error));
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
    const int opened = rechnova::sys::OpenFolderOf(file, &m_folder, &m_name);
    if (opened != 0) {
        *error = Failure(m_language, ErrorId::RenderOutputNotCreated, file, opened);
        return false;
    }
    // A user's document gets the mode every other tool gives a new file: the kernel takes the
    // umask off 0666.
    const unsigned mode = kind == OutputKind::Private ? 0600 : 0666;
    int fd = -1;
    if (const int failed = rechnova::sys::CreateUniqueAt(m_folder, ".rnv", "", mode, &fd, &m_temporary)) {
        *error = Failure(m_language, ErrorId::RenderOutputNotCreated, file, failed);
        return false;
    }
    m_stream = fdopen(fd, "wb");
    if (!m_stream) {
        *error = Failure(m_language, ErrorId::RenderOutputNotWritten, file, errno);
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
        *error = Failure(m_language, ErrorId::RenderOutputNotWritten, m_file, flushed ? flushed : closed ? closed : EIO);
        return false;
    }
    const int failed = m_kind == OutputKind::NewDocument
                           ? RenameNoReplace(m_folder, m_temporary, m_name)
                           : (renameat(m_folder, m_temporary.c_str(), m_folder, m_name.c_str()) == 0 ? 0 : errno);
    if (failed == EEXIST) {
        *error = RenderText(m_language, ErrorId::RenderOutputExists, FileForMessage(m_file));
        return false;
    }
    if (failed != 0) {
        *error = Failure(m_language, ErrorId::RenderOutputNotWritten, m_file, failed);
        return false;
    }
    m_temporary.clear();
    return true;
}

}  // namespace rechnova::reportview
