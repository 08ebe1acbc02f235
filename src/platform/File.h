// File access over POSIX descriptors: the file classes the rest of the
// launcher uses in place of the framework's CFile family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nym {

// A failed file operation: the cause, the system's error number and its text.
class CFileException {
public:
    enum Cause {
        none = 0,
        genericException,
        fileNotFound,
        badPath,
        tooManyOpenFiles,
        accessDenied,
        invalidFile,
        removeCurrentDir,
        directoryFull,
        badSeek,
        hardIO,
        sharingViolation,
        lockViolation,
        diskFull,
        endOfFile,
    };

    CFileException(Cause cause, int osError, std::string fileName);

    Cause m_cause;
    int m_osError;
    std::string m_fileName;

    // The system's text for the error, followed by the file's name.
    std::string GetErrorMessage() const;

    static Cause CauseFromErrno(int err);
};

class CFile {
public:
    enum OpenFlags : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareDenyWrite = 0x0020, // advisory flock while open: exclusive for writers
        modeNoTruncate = 0x1000,
        modeCreate = 0x2000,
        // A name the launcher chose (a download, a scratch copy): a link
        // planted there is refused, never followed, and so is anything but a
        // plain file.
        plainFileOnly = 0x4000,
        // With plainFileOnly and modeCreate, for files that can be made
        // anew: a link planted there is removed, itself, and the file made,
        // so that the link does not fail every later run too.
        replaceLink = 0x8000,
    };
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    CFile() = default;
    CFile(const std::string& path, unsigned flags) { Open(path, flags); }
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    CFile(CFile&& other) noexcept;
    CFile& operator=(CFile&& other) noexcept;

    // Throws CFileException on failure.
    void Open(const std::string& path, unsigned flags);
    // Returns false and fills *error instead of throwing.
    bool TryOpen(const std::string& path, unsigned flags, CFileException* error = nullptr);
    // Takes over an open descriptor of path.
    void Attach(int fd, const std::string& path) {
        Abort();
        m_fd = fd;
        m_path = path;
    }

    size_t Read(void* buffer, size_t count);
    // Reads at a position without moving the file's own: several threads may
    // read one open file side by side this way.
    size_t ReadAt(uint64_t position, void* buffer, size_t count) const;
    void Write(const void* buffer, size_t count);
    uint64_t Seek(int64_t offset, SeekPosition from);
    uint64_t GetPosition() const;
    uint64_t GetLength() const;
    void SetLength(uint64_t length);
    void Flush(); // fsync
    void Close();
    void Abort() noexcept; // close, ignoring errors

    bool IsOpen() const { return m_fd >= 0; }
    int Handle() const { return m_fd; }
    const std::string& GetFilePath() const { return m_path; }

private:
    [[noreturn]] void Throw(int err) const;

    int m_fd = -1;
    std::string m_path;
};

// Reads a whole file; throws CFileException.
std::vector<char> ReadWholeFile(const std::string& path);
// The same, as text.
std::string ReadWholeText(const std::string& path);

// Reads a file in text mode line by line (CR LF and LF end a line; the line
// ends are removed) and joins the lines with nothing in between.
// Throws CFileException when the file cannot be read.
std::string ReadJoinedTextLines(const std::string& path);

// Reads the first line of a file in text mode; returns false when the file is empty.
bool ReadFirstTextLine(const std::string& path, std::string* line);

// Converts LF to CR LF, as a text-mode write does.
std::string ToTextMode(const std::string& text);

// A file replaced whole and durably: the bytes go to a temporary file in the
// same folder; Commit flushes it, renames it over the target and flushes the
// folder. Destroyed without Commit, the temporary file is removed and the
// target is untouched.
class CAtomicFile {
public:
    // Endings of the temporary name. Files of the game's tree use ".copying",
    // which the sweeps delete after an interruption. The launcher's own small
    // files (options, revision, registry store) use ".saving", which no sweep
    // matches, because a save from the window may run during a sweep;
    // RemoveTemporaries clears their leftovers at start-up.
    static constexpr const char* kSwept = ".copying";
    static constexpr const char* kOwn = ".saving";

    CAtomicFile() = default;
    ~CAtomicFile();
    CAtomicFile(const CAtomicFile&) = delete;
    CAtomicFile& operator=(const CAtomicFile&) = delete;

    // Refuses a target that exists and may not be written; nothing is left behind.
    bool Open(const std::string& path, CFileException* error = nullptr,
              const char* ending = kSwept);
    void Write(const void* buffer, size_t count); // throws CFileException
    void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }
    void Commit(); // throws CFileException

private:
    CFile m_file;
    std::string m_target;
    std::string m_temp;
};

// Replaces a file's content so that an interruption at any moment leaves
// either the old or the new content: temporary file in the same folder,
// fsync, rename over the target, fsync of the folder. Throws CFileException.
void WriteFileAtomic(const std::string& path, const std::string& bytes,
                     const char* ending = CAtomicFile::kSwept);
// Deletes the temporary files that interrupted writes of path with this
// ending left behind. Only for a file no other process writes at the time.
void RemoveTemporaries(const std::string& path, const char* ending);

// Flushes a folder's entries (after creating, renaming or deleting in it).
void SyncFolder(const std::string& folder);

bool FileExists(const std::string& path);
// The size of a file in bytes; 0 when there is none (or it cannot be asked).
uint64_t FileLength(const std::string& path);
bool IsDirectory(const std::string& path);
// A plain file itself, not a symbolic link to one.
bool IsRegularFile(const std::string& path);
bool DeleteFile(const std::string& path);
bool MoveFile(const std::string& from, const std::string& to);
bool CreateDirectory(const std::string& path);
// Removes a folder with everything in it (or a file); true when nothing is
// left. A link, at the top or anywhere below, is removed itself: what it
// points to is never touched. A trailing separator changes nothing.
bool DeleteTree(const std::string& path);
// A folder of the launcher's own made anew, private to the user: whatever
// stands at path (a link, a file, an old folder) is removed first, and a
// folder that appears meanwhile is not taken. False when it cannot be made.
bool MakeFreshFolder(const std::string& path);
// Creates every missing folder of a path; returns false when one cannot be made.
bool CreateDirectories(const std::string& path);
bool SetCurrentDirectory(const std::string& path);
std::string GetCurrentDirectory();
// Gives to the permission bits of from (false when either is missing).
bool CopyPermissions(const std::string& from, const std::string& to);
// Gives a file or folder the permissions the launcher's own new files get
// (what the user's file mask lets through of read and write for all), with
// execute for a folder or when executable is set: never a mode a zip entry
// carries. A symbolic link is left as it is.
bool SetDefaultPermissions(const std::string& path, bool executable);
// Whether a file has an execute bit.
bool IsExecutableFile(const std::string& path);
// Makes a file writable by its owner, as clearing Windows attributes does; a
// symbolic link is left as it is (true), never followed.
bool MakeWritable(const std::string& path);

struct DirEntry {
    std::string name;
    bool isFolder; // a real folder, not a link to one
};
// The entries of a folder in the order the system gives them, without "."
// and "..". False with errno set when the folder cannot be read.
// opened, when given, tells whether the folder could be opened at all.
bool ListDirectory(const std::string& folder, std::vector<DirEntry>* entries,
                   bool* opened = nullptr);

// Resolves a relative name ("/" separators) below base without regard to
// letter case, component by component: an existing "kx/a.qar" is the target
// of "KX/A.QAR". Components that match nothing keep their own spelling.
// Returns the relative name as found on disk; *exists tells whether the whole
// path exists.
std::string ResolveCaseBlind(const std::string& base, const std::string& relative, bool* exists);

// Flushes the whole file system that holds path to the disk (one call for
// every file and folder a step touched).
void SyncFileSystem(const std::string& path);

// The folder part of a path, with a trailing separator ("a/b/c" gives "a/b/").
std::string FolderOf(const std::string& path);
// The name after the last separator.
std::string BaseName(const std::string& path);
// The absolute form of an existing path, without links, "." or ".."
// components; none when it cannot be resolved.
std::optional<std::string> RealPath(const std::string& path);

// The system's text for an error number.
std::string SystemErrorText(int err);

} // namespace nym
