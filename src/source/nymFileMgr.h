// The file manager: one way to read files from disk or from pack archives.
#pragma once

#include "nymFile.h"
#include "nymPakZip.h"

#include <map>
#include <memory>
#include <string>

namespace nymfile {

// The file manager's abstract surface; CFileMgr is its implementation here, and FileMgr() returns
// the shared instance.
class IFileMgr {
public:
    virtual ~IFileMgr() = default;
    virtual std::unique_ptr<IFileDsk> OpenDiskFile(const std::string& path) = 0;
    // CFileMgr implements this as a call that does nothing.
    virtual void Reserved() = 0;
    virtual bool IsFileInPak(const std::string& path) = 0;
    virtual bool IsFileOnDisk(const std::string& path) = 0;
    virtual bool IsFileInRegisteredPak(const std::string& path) = 0;
    virtual IPakFile* FindPakHolding(const std::string& entry, const std::string& archive) = 0;
    virtual IPakFile* GetPakFile(const std::string& archive) = 0;
    virtual bool AddPakFile(const std::string& path, bool mapped, bool checkAll) = 0;
    virtual void RemovePakFiles(const std::string& name) = 0;
    virtual std::unique_ptr<CFileMem> LoadFile(const std::string& path, bool addZero) = 0;
    virtual std::unique_ptr<CFileMem> LoadDiskFile(const std::string& path, bool addZero) = 0;
    virtual void GetFileName(const std::string& path, std::string* archive, std::string* entry,
                             std::string* fullPath) = 0;
    // In CFileMgr this forwards unchanged to GetFileName.
    virtual void GetFileName2(const std::string& path, std::string* archive, std::string* entry,
                              std::string* fullPath) = 0;
    // When false, LoadFile reads from disk and IsFileInPak is always false.
    virtual void SetUsePak(bool use) = 0;
    // Selects which folder Root() resolves archive names in.
    virtual void SetSecondOption(bool option) = 0;
    virtual void Init(bool multipleArchives) = 0;
    virtual bool IsInit() const = 0;
    // Maps virtual path to archive path; AddPakFile fills it and Init clears it.
    virtual FileIndex& Index() = 0;
};

// The state is not guarded by any lock, so adding and removing archives must not overlap lookups.
class CFileMgr : public IFileMgr {
public:
    std::unique_ptr<IFileDsk> OpenDiskFile(const std::string& path) override;
    void Reserved() override {}
    bool IsFileInPak(const std::string& path) override;
    bool IsFileOnDisk(const std::string& path) override;
    bool IsFileInRegisteredPak(const std::string& path) override;
    IPakFile* FindPakHolding(const std::string& entry, const std::string& archive) override;
    IPakFile* GetPakFile(const std::string& archive) override;
    bool AddPakFile(const std::string& path, bool mapped, bool checkAll) override;
    void RemovePakFiles(const std::string& name) override;
    std::unique_ptr<CFileMem> LoadFile(const std::string& path, bool addZero) override;
    std::unique_ptr<CFileMem> LoadDiskFile(const std::string& path, bool addZero) override;
    void GetFileName(const std::string& path, std::string* archive, std::string* entry,
                     std::string* fullPath) override;
    void GetFileName2(const std::string& path, std::string* archive, std::string* entry,
                      std::string* fullPath) override {
        GetFileName(path, archive, entry, fullPath);
    }
    void SetUsePak(bool use) override { m_usePak = use; }
    void SetSecondOption(bool option) override { m_secondOption = option; }
    void Init(bool multipleArchives) override;
    bool IsInit() const override { return m_init; }
    FileIndex& Index() override { return m_index; }

private:
    // The folder pack archive names are resolved in (lower case, "\\").
    std::string Root() const;
    // Archives are consulted by default until SetUsePak(false).
    bool m_usePak = true;
    bool m_secondOption = false;
    // Passed to each archive's RegisterFiles as its stripNumber argument.
    bool m_multipleArchives = false;
    // Set only by Init; AddPakFile and GetFileName refuse to work while it is false.
    bool m_init = false;
    FileIndex m_index;
    // Owns the readers; a pointer from GetPakFile or FindPakHolding stays valid until that key is
    // removed, replaced, or Init runs.
    std::map<std::string, std::unique_ptr<IPakFile>> m_paks;
};

// The launcher's one file manager.
CFileMgr& FileMgr();
// The file system's name of a relative name written with "\".
std::string SystemPath(std::string path);

} // namespace nymfile
