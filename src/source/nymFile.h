// File objects of the file library: disk files, memory-mapped disk files and
// whole files in memory, behind small interfaces.
#pragma once

#include "platform/File.h"
#include "platform/MappedFile.h"

#include <cstdint>
#include <memory>
#include <string>

namespace nymfile {

class IFile {
public:
    virtual ~IFile() = default;
};

class IFileRead : public IFile {
public:
    virtual bool Read(void* destination, uint32_t count) = 0;
    virtual bool Seek(int64_t offset, int origin) = 0;
    virtual uint32_t GetSize() = 0;
};

class IFileDsk : public IFileRead {
public:
    virtual bool OpenDisk(const std::string& path) = 0;
    virtual bool CloseDisk() = 0;
    virtual uint32_t Tell() = 0;
};

class IFileMem : public IFileRead {
public:
    virtual const char* GetData() = 0;
};

// Data common to the concrete file classes.
class CFileComm {
public:
    static constexpr size_t kMaxName = 259;
    uint32_t m_size = 0;
    std::string m_name;
    void SetName(const std::string& name) { m_name = name.substr(0, kMaxName); }
};

class CFileDsk : public IFileDsk, public CFileComm {
public:
    bool Read(void* destination, uint32_t count) override;
    bool Seek(int64_t offset, int origin) override;
    uint32_t GetSize() override { return m_size; }
    bool OpenDisk(const std::string& path) override;
    bool CloseDisk() override;
    uint32_t Tell() override;

    // Bytes the last Read delivered.
    uint32_t LastRead() const { return m_lastRead; }

private:
    nym::CFile m_file;
    uint32_t m_lastRead = 0;
};

class CMMF : public IFileDsk, public CFileComm {
public:
    // Reads are clamped to the bytes left; false when fewer than asked were there.
    bool Read(void* destination, uint32_t count) override;
    bool Seek(int64_t offset, int origin) override;
    uint32_t GetSize() override { return m_size; }
    bool OpenDisk(const std::string& path) override;
    bool CloseDisk() override;
    uint32_t Tell() override { return m_position; }

private:
    nym::CMappedFile m_map;
    uint32_t m_position = 0;
};

class CFileMem : public IFileMem, public CFileComm {
public:
    // Takes the block; size does not count an added zero byte.
    CFileMem(std::unique_ptr<char[]> data, uint32_t size, const std::string& name);
    // Reads are clamped to the bytes left; false when fewer than asked were there.
    bool Read(void* destination, uint32_t count) override;
    bool Seek(int64_t offset, int origin) override;
    uint32_t GetSize() override { return m_size; }
    const char* GetData() override { return m_data.get(); }
    uint32_t Tell() const { return m_cursor; }

private:
    std::unique_ptr<char[]> m_data;
    uint32_t m_cursor = 0;
};

} // namespace nymfile
