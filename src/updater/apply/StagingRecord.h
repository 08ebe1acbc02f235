// The record of the staging files the launcher makes: each name is written
// to it, durably, before its file is made, and the record goes once the
// revision that made them is recorded. The start-up sweeps and restores act
// on recorded names only: a file that merely looks like a staging file (a
// player's, a patch's, a planted one) is never deleted, restored or put back.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

class CStagingRecord {
public:
    // root: the installation folder (with its trailing "/"), read at each
    // use; name: the record's file in it.
    CStagingRecord(const std::string& root, const char* name) : m_root(root), m_name(name) {}
    CStagingRecord(const CStagingRecord&) = delete;
    CStagingRecord& operator=(const CStagingRecord&) = delete;

    // Records full paths below the root before their files are made (a
    // saved copy's ".backup" with its committed ".arrange"); on the disk
    // when it returns. Throws CFileException.
    void Add(const std::vector<std::string>& paths);
    // A merge into a pack archive is done: what (the patch and entry that
    // brought it) and the archive's length after it are recorded, so that
    // applying the same patch again after an interruption does not append
    // the same entries once more. Throws CFileException.
    void AddMerged(const std::string& archivePath, const std::string& what);
    // Whether that merge is recorded and the archive is as it left it.
    bool Merged(const std::string& archivePath, const std::string& what) const;
    // Reads what an earlier run recorded (nothing when there is no record).
    void Load();
    // Whether the full path was recorded.
    bool Holds(const std::string& path) const;
    // Removes the record once the revision is recorded.
    void Clear();
    // Forgets the staging names once none is left, keeping the merges done
    // for a revision not recorded yet.
    void ClearStaged();
    // True the first time a path is asked about: what is left alone is
    // logged once.
    bool FirstMention(const std::string& path) { return m_mentioned.insert(path).second; }

private:
    std::string Relative(const std::string& path) const;
    void Save(); // throws CFileException
    std::string FilePath() const { return m_root + m_name; }

    const std::string& m_root;
    const char* m_name;
    std::set<std::string> m_names;               // relative to the root
    std::map<std::string, std::string> m_merged; // archive: what, tab, length
    std::set<std::string> m_mentioned;
};
