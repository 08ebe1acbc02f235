// Walks of the installation tree that find, count, delete, rename or restore
// files marked by a staging suffix.
#pragma once

#include "updater/apply/Staging.h"

#include <string>

class CRunPoster;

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

// Puts every saved copy back over its file.
class CRepairer : public CFileFinder {
public:
    void Init(CRunPoster& poster);

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override;
    CRunPoster* m_poster = nullptr;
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
