// Walks of the installation tree that find, count, delete, rename or restore
// files marked by a staging suffix.
#pragma once

#include <string>

class CUpdateRun;

class CFileFinder {
public:
    virtual ~CFileFinder() = default;
    // Walks the tree below folder: the files of a folder first, then its
    // subfolders; ".svn" is never visited. False when a callback stopped it.
    bool Find(const std::string& folder);

protected:
    // path is the full path; name the file name. Return false to stop.
    virtual bool OnFindFile(const std::string& path, const std::string& name) = 0;
    virtual bool OnFindFolder(const std::string&) { return true; }
};

// A name is marked when it ends with the staging suffix, in any case, after a
// plain name of at least one character: every name the launcher and the game
// make is NAME followed by it, and a game file such as ui.template.xml,
// config.backup.ini or a hidden ".backup" is never taken for one.
bool HasSuffix(const std::string& name, const std::string& suffix);
// The name with its ending from (any case) replaced by to; unchanged when it
// does not end so.
std::string ReplaceSuffix(const std::string& name, const std::string& from, const std::string& to);

class CDeleter : public CFileFinder {
public:
    void Init(const std::string& suffix);

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override;
    std::string m_suffix;
};

class CRenamer : public CFileFinder {
public:
    void Init();

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override;
};

class CRepairer : public CFileFinder {
public:
    void Init(CUpdateRun& run);

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override;
    CUpdateRun* m_run = nullptr;
    int m_total = 0;
    int m_done = 0;
};

class CFinder : public CFileFinder {
public:
    bool Init(const std::string& suffix);

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override;
    std::string m_suffix;
    bool m_found = false;
};

class CCounter : public CFileFinder {
public:
    int Init(const std::string& suffix);

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override;
    std::string m_suffix;
    int m_count = 0;
};
