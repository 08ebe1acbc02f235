/*
 * Handles files and folders through POSIX calls. CFile wraps one descriptor opened by mode flags,
 * with optional regular-file-only opening and advisory locking; its reads and writes retry
 * interrupted calls and loop over partial transfers, and failures are thrown as CFileException
 * with a cause mapped from errno. CAtomicFile writes through a CFile to a hidden temporary beside
 * the target; Commit flushes, closes and renames it over the target and then syncs the folder,
 * while destroying it uncommitted removes the temporary. Free functions read whole files or their
 * text lines and query, create, list, resolve and delete paths and permissions.
 */
#include "File.h"

#include <filesystem>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nym {

CFileException::CFileException(Cause cause, int osError, std::string fileName)
    : m_cause(cause), m_osError(osError), m_fileName(std::move(fileName)) {}

// An error number of 0 is how a short read is reported, hence the end-of-file text.
std::string CFileException::GetErrorMessage() const {
    std::string text = m_osError ? SystemErrorText(m_osError) : "Unexpected end of file";
    if (!m_fileName.empty())
        text += ": " + m_fileName;
    return text;
}

// Anything not listed becomes genericException; EWOULDBLOCK is what a non-blocking flock gives
// when another process holds the lock, hence sharingViolation.
CFileException::Cause CFileException::CauseFromErrno(int err) {
    switch (err) {
    case ENOENT:
        return fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return badPath;
    case EMFILE:
    case ENFILE:
        return tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return accessDenied;
    case EBADF:
        return invalidFile;
    case EINVAL:
    case ESPIPE:
        return badSeek;
    case EIO:
        return hardIO;
    case EWOULDBLOCK:
        return sharingViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return diskFull;
    default:
        return genericException;
    }
}

// The returned char* is copied into the std::string before buffer goes out of scope; it may point
// into buffer or at a static message.
std::string SystemErrorText(int err) {
    char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);
}

// Closes without reporting errors; Close is the way to see a failed close.
CFile::~CFile() {
    Abort();
}

// The moved-from object gets -1, so its destructor closes nothing.
CFile::CFile(CFile&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path)) {
    other.m_fd = -1;
}

CFile& CFile::operator=(CFile&& other) noexcept {
    if (this != &other) {
        // The current descriptor is closed before taking the other one; the self-check keeps it
        // from closing its own file.
        Abort();
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

bool CFile::TryOpen(const std::string& path, unsigned flags, CFileException* error) {
    // Any file already open is closed first, also when this open then fails.
    Abort();
    int oflags = O_CLOEXEC;
    // Read-write takes precedence over write-only when both flags are given.
    if (flags & modeReadWrite)
        oflags |= O_RDWR;
    else if (flags & modeWrite)
        oflags |= O_WRONLY;
    else
        oflags |= O_RDONLY;
    const bool plainOnly = flags & plainFileOnly;
    // No truncation before the check: a fifo or device there is refused
    // without being opened for long or written to.
    if (plainOnly)
        oflags |= O_NOFOLLOW | O_NONBLOCK;
    if (flags & modeCreate) {
        oflags |= O_CREAT;
        // With plainFileOnly the truncation is left to ftruncate below, after the file has been
        // shown to be regular.
        if (!(flags & modeNoTruncate) && !plainOnly)
            oflags |= O_TRUNC;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), oflags, 0666);
    } while (fd < 0 && errno == EINTR);
    struct stat planted;
    // With replaceLink, a link standing where a new plain file is to be created is removed and the
    // open repeated, so the file is made in the link's place instead of through it.
    if (fd < 0 && errno == ELOOP && plainOnly && (flags & modeCreate) && (flags & replaceLink) &&
        ::lstat(path.c_str(), &planted) == 0 && S_ISLNK(planted.st_mode) &&
        ::unlink(path.c_str()) == 0) {
        do {
            fd = ::open(path.c_str(), oflags, 0666);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        int err = errno;
        if (error)
            *error = CFileException(CFileException::CauseFromErrno(err), err, path);
        return false;
    }
    struct stat st;
    const bool statted = fstat(fd, &st) == 0;
    // A folder is refused in every mode; plainFileOnly also refuses anything that is not a regular
    // file or could not be examined, reported as EISDIR or EINVAL.
    if ((statted && S_ISDIR(st.st_mode)) || (plainOnly && (!statted || !S_ISREG(st.st_mode)))) {
        ::close(fd);
        if (error)
            *error = CFileException(CFileException::accessDenied,
                                    statted && S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
        return false;
    }
    if (plainOnly) {
        // Reads and writes on the kept descriptor should wait normally, so the non-blocking flag
        // used only for opening is cleared.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if ((flags & modeCreate) && !(flags & modeNoTruncate) && ftruncate(fd, 0) != 0) {
            int err = errno;
            ::close(fd);
            if (error)
                *error = CFileException(CFileException::CauseFromErrno(err), err, path);
            return false;
        }
    }
    // Other writers denied: a writer holds the file alone, readers share it.
    const int lock = (flags & (modeWrite | modeReadWrite)) ? LOCK_EX : LOCK_SH;
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting; without shareDenyWrite
    // no lock is taken, and the lock goes away with the descriptor.
    if ((flags & shareDenyWrite) && flock(fd, lock | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (error)
            *error = CFileException(CFileException::sharingViolation, err, path);
        return false;
    }
    m_fd = fd;
    m_path = path;
    return true;
}

void CFile::Open(const std::string& path, unsigned flags) {
    CFileException error(CFileException::none, 0, path);
    if (!TryOpen(path, flags, &error))
        throw error;
}

// Builds the exception from the path kept at open time, so error messages name the file.
void CFile::Throw(int err) const {
    throw CFileException(CFileException::CauseFromErrno(err), err, m_path);
}

namespace {

// Reads until count bytes are in or the file ends, making an interrupted
// call again; the bytes read, or minus the error number.
template <typename Call> ssize_t ReadAll(void* buffer, size_t count, Call call) {
    // done is passed to the call so a positioned read can advance its offset between partial
    // reads.
    size_t done = 0;
    char* out = static_cast<char*>(buffer);
    while (done < count) {
        const ssize_t n = call(out + done, count - done, done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // A zero-byte read means end of file; the count so far is returned, short of what was
        // asked.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

// Returns fewer bytes than asked only at the end of the file, and 0 once there.
size_t CFile::Read(void* buffer, size_t count) {
    const ssize_t n = ReadAll(
        buffer, count, [this](char* out, size_t size, size_t) { return ::read(m_fd, out, size); });
    if (n < 0)
        Throw(static_cast<int>(-n));
    return static_cast<size_t>(n);
}

// pread leaves the file position untouched, which is why this can be const and Read's position is
// unaffected.
size_t CFile::ReadAt(uint64_t position, void* buffer, size_t count) const {
    const ssize_t n = ReadAll(buffer, count, [this, position](char* out, size_t size, size_t done) {
        return ::pread(m_fd, out, size, static_cast<off_t>(position + done));
    });
    if (n < 0)
        Throw(static_cast<int>(-n));
    return static_cast<size_t>(n);
}

// Loops until every byte is written, repeating interrupted calls and throwing on any other error.
void CFile::Write(const void* buffer, size_t count) {
    const char* in = static_cast<const char*>(buffer);
    while (count > 0) {
        ssize_t n = ::write(m_fd, in, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Throw(errno);
        }
        in += n;
        count -= static_cast<size_t>(n);
    }
}

uint64_t CFile::Seek(int64_t offset, SeekPosition from) {
    // begin, current and any other value map to SEEK_SET, SEEK_CUR and SEEK_END.
    int whence = from == begin ? SEEK_SET : from == current ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(m_fd, offset, whence);
    if (r < 0)
        Throw(errno);
    return static_cast<uint64_t>(r);
}

uint64_t CFile::GetPosition() const {
    off_t r = ::lseek(m_fd, 0, SEEK_CUR);
    if (r < 0)
        Throw(errno);
    return static_cast<uint64_t>(r);
}

uint64_t CFile::GetLength() const {
    struct stat st;
    if (fstat(m_fd, &st) != 0)
        Throw(errno);
    return static_cast<uint64_t>(st.st_size);
}

void CFile::SetLength(uint64_t length) {
    if (ftruncate(m_fd, static_cast<off_t>(length)) != 0)
        Throw(errno);
}

void CFile::Flush() {
    if (fsync(m_fd) != 0)
        Throw(errno);
}

// m_fd is cleared before closing, so a throw leaves the object closed and the destructor does not
// close the number again; EINTR counts as closed.
void CFile::Close() {
    if (m_fd < 0)
        return;
    int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        throw CFileException(CFileException::CauseFromErrno(errno), errno, m_path);
}

// Errors are ignored and nothing throws, which lets destructors and move assignment use it.
void CFile::Abort() noexcept {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Bytes are copied as they are, carriage returns and zero bytes included.
std::string ReadWholeText(const std::string& path) {
    const std::vector<char> data = ReadWholeFile(path);
    return std::string(data.begin(), data.end());
}

// Reads in 64 KiB blocks until Read returns 0; opening or reading errors throw CFileException.
std::vector<char> ReadWholeFile(const std::string& path) {
    CFile file(path, CFile::modeRead);
    std::vector<char> data;
    char block[65536];
    for (;;) {
        size_t n = file.Read(block, sizeof block);
        if (n == 0)
            break;
        data.insert(data.end(), block, block + n);
    }
    return data;
}

namespace {

// Splits text-mode content into lines: LF ends a line, a CR right before the
// LF belongs to the line end.
template <typename OnLine> void ForEachTextLine(const std::vector<char>& data, OnLine onLine) {
    // Calls nothing for empty data and stops as soon as onLine returns false. "a\r\nb\n" gives "a"
    // and "b"; a final LF adds no empty line, and "a\nb" also gives "a" and "b".
    size_t start = 0;
    const size_t size = data.size();
    while (start < size) {
        const void* found = std::memchr(data.data() + start, '\n', size - start);
        size_t stop =
            found ? static_cast<size_t>(static_cast<const char*>(found) - data.data()) : size;
        size_t lineEnd = stop;
        // The lineEnd > start test keeps an empty line from reaching back into the previous one.
        if (found && lineEnd > start && data[lineEnd - 1] == '\r')
            --lineEnd;
        if (!onLine(std::string_view(data.data() + start, lineEnd - start)))
            return;
        start = stop + 1;
    }
}

} // namespace

// Lines are joined with nothing between them: "ab\r\ncd\n" gives "abcd".
std::string ReadJoinedTextLines(const std::string& path) {
    std::vector<char> data = ReadWholeFile(path);
    std::string joined;
    joined.reserve(data.size());
    ForEachTextLine(data, [&](std::string_view line) {
        joined.append(line);
        return true;
    });
    return joined;
}

// False only for an empty file; a file holding just "\n" gives true with an empty line.
bool ReadFirstTextLine(const std::string& path, std::string* line) {
    std::vector<char> data = ReadWholeFile(path);
    if (data.empty())
        return false;
    ForEachTextLine(data, [&](std::string_view first) {
        line->assign(first);
        return false;
    });
    return true;
}

// Puts a CR before every LF, so "a\nb" becomes "a\r\nb"; the reserve allows for about one line end
// per 16 characters.
std::string ToTextMode(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// fsync on the folder itself makes names created or renamed in it durable; an empty folder means
// the current one, and failures are ignored.
void SyncFolder(const std::string& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

// Reached without Commit, the temporary is closed and deleted and the target stays as it was;
// after Commit the file is closed and nothing is removed.
CAtomicFile::~CAtomicFile() {
    if (m_file.IsOpen()) {
        m_file.Abort();
        ::unlink(m_temp.c_str());
    }
}

namespace {

// "." NAME "." six characters of mkostemps, then the ending.
std::string TemporaryPattern(const std::string& path, const char* ending) {
    // "/d/app.cfg" with ending ".tmp" gives "/d/.app.cfg.XXXXXX.tmp": hidden, and in the target's
    // folder so the final rename does not cross file systems.
    return FolderOf(path) + "." + BaseName(path) + ".XXXXXX" + ending;
}

} // namespace

bool CAtomicFile::Open(const std::string& path, CFileException* error, const char* ending) {
    m_target = path;
    auto fail = [&](int err) {
        if (error)
            *error = CFileException(CFileException::CauseFromErrno(err), err, path);
        return false;
    };
    // A target that may not be written, or a folder in its place, is refused
    // as opening it for writing would be.
    if (::access(path.c_str(), W_OK) != 0 && errno != ENOENT)
        return fail(errno);
    if (IsDirectory(path))
        return fail(EISDIR);
    m_temp = TemporaryPattern(path, ending);
    // mkostemps replaces the six X characters while keeping the ending's length of suffix, and
    // creates the file exclusively, so an existing name is never reused.
    int fd = mkostemps(m_temp.data(), static_cast<int>(std::strlen(ending)), O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    // Keep the permissions of the file being replaced; a new file gets the
    // usual ones. They are set on the open descriptor, which stays the one
    // written: a read-only mode never locks the writer out.
    struct stat st;
    mode_t mode = 0666;
    // An existing target passes on its permission bits; otherwise 0666 is masked by the umask,
    // read by setting it and putting it back, so umask 022 gives 0644.
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 0777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode &= ~mask;
    }
    fchmod(fd, mode);
    m_file.Attach(fd, m_temp);
    return true;
}

// Deletes leftovers from earlier CAtomicFile runs on this path whose commit never happened.
void RemoveTemporaries(const std::string& path, const char* ending) {
    const std::string pattern = BaseName(TemporaryPattern(path, ending));
    // head is the length before the six random characters: for ".app.cfg.XXXXXX.tmp" and ".tmp" it
    // is 19 - 4 - 6 = 9.
    const size_t head = pattern.size() - std::strlen(ending) - 6;
    std::vector<DirEntry> entries;
    const std::string folder = FolderOf(path);
    if (!ListDirectory(folder.empty() ? "." : folder, &entries))
        return;
    // A match has the pattern's length and its text before and after the six random characters;
    // those six may be anything.
    for (const DirEntry& e : entries) {
        if (!e.isFolder && e.name.size() == pattern.size() &&
            e.name.compare(0, head, pattern, 0, head) == 0 &&
            e.name.compare(head + 6, std::string::npos, pattern, head + 6) == 0)
            ::unlink((folder + e.name).c_str());
    }
}

// The error is renamed to the target, so messages name the file the user knows rather than the
// temporary.
void CAtomicFile::Write(const void* buffer, size_t count) {
    try {
        m_file.Write(buffer, count);
    } catch (CFileException& e) {
        e.m_fileName = m_target;
        throw;
    }
}

// The data reaches the disk before the close and the rename, so the target is never replaced by a
// file whose contents are still only in memory; on any failure the temporary is deleted and the
// target left alone.
void CAtomicFile::Commit() {
    try {
        m_file.Flush();
        m_file.Close();
    } catch (CFileException& e) {
        m_file.Abort();
        ::unlink(m_temp.c_str());
        e.m_fileName = m_target;
        throw;
    }
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
        int err = errno;
        ::unlink(m_temp.c_str());
        throw CFileException(CFileException::CauseFromErrno(err), err, m_target);
    }
    // Makes the rename itself durable.
    SyncFolder(FolderOf(m_target));
}

// If Write or Commit throws, the temporary is removed by Commit or by the destructor.
void WriteFileAtomic(const std::string& path, const std::string& bytes, const char* ending) {
    CAtomicFile file;
    CFileException error(CFileException::none, 0, path);
    if (!file.Open(path, &error, ending))
        throw error;
    file.Write(bytes);
    file.Commit();
}

// Follows links and is true for folders as well as files.
bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// lstat does not follow links, so a link to a regular file gives false.
bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Missing paths and non-regular files both give 0, the same as an empty file.
uint64_t FileLength(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                                                 : 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool MoveFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool CreateDirectory(const std::string& path) {
    // An existing folder counts as success; an existing file of that name does not.
    return ::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && IsDirectory(path));
}

// Creates each prefix that ends before a slash, then the whole path: "a/b/c" tries "a", "a/b" and
// "a/b/c". Starting at 1 skips the empty prefix of an absolute path.
bool CreateDirectories(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (!part.empty() && !IsDirectory(part) && !CreateDirectory(part))
                return false;
        }
    }
    return true;
}

bool SetCurrentDirectory(const std::string& path) {
    return ::chdir(path.c_str()) == 0;
}

std::string GetCurrentDirectory() {
    // A path longer than the buffer, or any getcwd failure, gives an empty string.
    char buffer[8192];
    if (!getcwd(buffer, sizeof buffer))
        return {};
    return buffer;
}

// Copies only the 0777 bits; set-user, set-group and sticky bits are not carried over.
bool CopyPermissions(const std::string& from, const std::string& to) {
    struct stat st;
    return ::stat(from.c_str(), &st) == 0 && ::chmod(to.c_str(), st.st_mode & 0777) == 0;
}

namespace {

// The umask can only be read by setting it, so 022 is set for a moment and the old mask put back;
// later umask changes are not seen.
mode_t FileMask() {
    // Read once: reading it means setting it for a moment.
    static const mode_t mask = [] {
        const mode_t m = umask(022);
        umask(m);
        return m;
    }();
    return mask;
}

} // namespace

// Links are left as they are and count as success. With mask 077, a file gets 0600 and a folder
// 0700; with mask 0277 a file still gets 0400 | 0600 = 0600.
bool SetDefaultPermissions(const std::string& path, bool executable) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return true;
    // The owner keeps what it needs whatever the mask: a folder it can fill,
    // a file it can replace.
    const mode_t mode = S_ISDIR(st.st_mode)
                            ? (0777 & ~FileMask()) | S_IRWXU
                            : ((executable ? 0777 : 0666) & ~FileMask()) | S_IRUSR | S_IWUSR;
    return ::chmod(path.c_str(), mode) == 0;
}

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool MakeWritable(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    // A link is replaced or deleted as it is; what it points to, maybe
    // outside the installation, is never changed.
    if (S_ISLNK(st.st_mode))
        return true;
    // All existing bits, including set-user, set-group and sticky, are kept, and owner write is
    // added.
    return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

// Entries are appended to what the vector already holds. opened, when given, tells a folder that
// could not be opened from a failure while reading it.
bool ListDirectory(const std::string& folder, std::vector<DirEntry>* entries, bool* opened) {
    DIR* dir = opendir(folder.c_str());
    if (opened)
        *opened = dir != nullptr;
    if (!dir)
        return false;
    // readdir returns null both at the end and on error; errno, cleared before each call, tells
    // the two apart.
    errno = 0;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        bool isFolder = e->d_type == DT_DIR;
        // Some file systems leave the type unknown, so it is looked up; lstat means a link to a
        // folder counts as no folder.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            isFolder = lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries->push_back({name, isFolder});
        errno = 0;
    }
    const int err = errno;
    closedir(dir);
    // closedir may change errno, so the reading error is put back for the caller.
    errno = err;
    return err == 0;
}

// Walks relative component by component, keeping each name as written when it exists, otherwise
// taking the first entry of that folder equal to it ignoring case. Once a component has no match
// the rest is copied unchanged. base is joined without a separator, so it should end with a slash
// or be empty. With base "/g/", "Data/maps/X.pak" and "/g/data/Maps/x.pak" on disk, the result is
// "data/Maps/x.pak".
std::string ResolveCaseBlind(const std::string& base, const std::string& relative, bool* exists) {
    std::string resolved;
    bool found = true;
    size_t start = 0;
    while (start < relative.size()) {
        size_t stop = relative.find('/', start);
        if (stop == std::string::npos)
            stop = relative.size();
        std::string component = relative.substr(start, stop - start);
        start = stop + 1;
        // Empty components from doubled slashes are dropped: "a//b" resolves as "a/b".
        if (component.empty())
            continue;
        if (found) {
            const std::string folder = base + resolved;
            struct stat st;
            if (lstat((folder + component).c_str(), &st) != 0) {
                std::vector<DirEntry> entries;
                bool matched = false;
                if (ListDirectory(folder.empty() ? "." : folder, &entries)) {
                    for (const DirEntry& e : entries) {
                        // When several entries differ only in case, the first one readdir returns
                        // wins.
                        if (strcasecmp(e.name.c_str(), component.c_str()) == 0) {
                            component = e.name;
                            matched = true;
                            break;
                        }
                    }
                }
                found = matched;
            }
        }
        resolved += component;
        // A slash follows a component only when one followed it in relative, so "a/b/" keeps its
        // trailing slash.
        if (start <= relative.size() && stop < relative.size())
            resolved += '/';
    }
    if (exists)
        *exists = found && FileExists(base + resolved);
    return resolved;
}

// syncfs flushes the whole file system that holds path, not just that file; failures are ignored.
void SyncFileSystem(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        ::close(fd);
    }
}

// The folder keeps its trailing slash, so a name can be appended directly; a path without a slash
// gives an empty folder.
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// realpath allocates the result when given no buffer; it is copied and freed. Any missing
// component gives nullopt.
std::optional<std::string> RealPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return std::nullopt;
    std::string resolved = real;
    std::free(real);
    return resolved;
}

bool DeleteTree(const std::string& path) {
    // "name/" would make the system look through a link of that name.
    std::string name = path;
    // The size check keeps "/" itself from being stripped to an empty name.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0)
        return errno == ENOENT;
    // Files and links are unlinked as they are; a link to a folder is removed without touching the
    // folder.
    if (!S_ISDIR(st.st_mode))
        return ::unlink(name.c_str()) == 0;
    // remove_all removes links below as links.
    std::error_code error;
    std::filesystem::remove_all(name, error);
    return !error;
}

bool MakeFreshFolder(const std::string& path) {
    std::string name = path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    // The folder is made anew with mode 0700, so only the owner can use it; the parent must
    // already exist.
    return DeleteTree(name) && ::mkdir(name.c_str(), 0700) == 0;
}

} // namespace nym
