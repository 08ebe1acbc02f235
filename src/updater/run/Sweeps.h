// Walks of the installation tree that find, count, delete, rename or restore
// files marked by a staging suffix. Every walk sees only the files of the
// staging record: a file the launcher did not stage is left alone, whatever
// its name (and logged once).
#pragma once

#include "updater/apply/Staging.h"
#include "updater/apply/StagingRecord.h"

#include <string>

class CRunPoster;

class CFileFinder {
public:
    explicit CFileFinder(CStagingRecord& record) : m_record(record) {}
    virtual ~CFileFinder() = default;
    // Walks the tree below folder: the files of a folder first, then its
    // subfolders; ".svn" is never visited. False when a callback stopped it.
    bool Find(const std::string& folder);

protected:
    // path is the full path; name the file name. Return false to stop.
    virtual bool OnFindFile(const std::string& path, const std::string& name) = 0;
    virtual bool OnFindFolder(const std::string&) { return true; }
    CStagingRecord& m_record;
};

class CDeleter : public CFileFinder {
public:
    using CFileFinder::CFileFinder;
    void Init(const std::string& suffix);

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override;
    std::string m_suffix;
};

class CRenamer : public CFileFinder {
public:
    using CFileFinder::CFileFinder;
    void Init();

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override;
};

// Puts every saved copy back over its file.
class CRepairer : public CFileFinder {
public:
    using CFileFinder::CFileFinder;
    void Init(CRunPoster& poster);

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override;
    CRunPoster* m_poster = nullptr;
    int m_total = 0;
    int m_done = 0;
};

class CFinder : public CFileFinder {
public:
    using CFileFinder::CFileFinder;
    bool Init(const std::string& suffix);

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override;
    std::string m_suffix;
    bool m_found = false;
};

class CCounter : public CFileFinder {
public:
    using CFileFinder::CFileFinder;
    int Init(const std::string& suffix);

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override;
    std::string m_suffix;
    int m_count = 0;
};
