// Copying an entry from one archive to another as it is stored (enciphered
// and compressed), with its contents checked on the side: the bytes are
// deciphered and inflated into scratch space and their CRC-32 and size
// compared with the header, so an entry that would not read never counts.
#pragma once

#include "ZipArchive.h"
#include "platform/Crypto.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <zlib.h>

// Checks an entry's stored bytes as they pass, in any pieces. A fault raises
// a CZipException on the archive the bytes came from, with the cause reading
// the entry would have raised: 17 for a check byte that does not fit the
// password, 4-9 from zlib, 11 for a CRC-32 that does not match, 10 for
// contents of another size or a method other than stored and deflated.
class CZipEntryVerifier {
public:
    CZipEntryVerifier(const CZipFileHeader& header, const CZipAutoBuffer& password,
                      std::string archivePath);
    ~CZipEntryVerifier();
    CZipEntryVerifier(const CZipEntryVerifier&) = delete;
    CZipEntryVerifier& operator=(const CZipEntryVerifier&) = delete;

    // Also takes the SHA-256 of the contents (before the first piece).
    void HashContents();
    void Feed(const char* stored, uint32_t size);
    // Feeds a piece to each of several verifiers, deciphering them
    // interleaved. A fault does not raise here: it stays with its verifier,
    // which takes no more pieces and raises it from Finish.
    static void FeedTogether(CZipEntryVerifier* const* verifiers, const char* const* stored,
                             const uint32_t* sizes, size_t count);
    // After the last piece: raises unless the contents were whole and right.
    void Finish();
    // A fault met while fed together (Finish raises it).
    bool Failed() const { return m_failure != 0; }
    // After Finish, with HashContents.
    nym::Sha256Digest ContentHash();

private:
    [[noreturn]] void Fail(int cause) const;
    // Takes the encryption header's bytes from the front of a piece.
    void TakeHeader(const char*& stored, uint32_t& size);
    void Take(char* plain, uint32_t size);

    const CZipFileHeader& m_header;
    std::string m_path;
    CZipCrypto m_crypto;
    uint32_t m_headerLeft; // bytes of the encryption header still to come
    char m_check[12] = {};
    z_stream m_stream{};
    bool m_inflating = false;
    bool m_ended = false;
    int m_failure = 0; // the cause of a fault met while fed together
    uint64_t m_produced = 0;
    uint32_t m_crc = 0;
    std::unique_ptr<nym::CSha256> m_hash;
    std::vector<char> m_plain;
    std::vector<unsigned char> m_out;
};

enum class RawCopy { done, cancelled, refused };

// Copies the entry opened with source.OpenRawEntry (header: its header) onto
// the end of target, or with no target only checks it, in pieces of the
// buffer's size; stop is asked before every piece and ends the copy when it
// says so. The entry is closed on the source when done. Without check, the
// caller checks the entry by other means before the copy counts; storedCrc,
// when given, takes the CRC-32 of the stored bytes as they were copied, for
// the caller to hold against the bytes it checked.
RawCopy CopyRawEntry(CZipArchive& source, const CZipFileHeader& header, CZipArchive* target,
                     std::vector<char>& buffer, const std::function<bool()>& stop,
                     bool check = true, uint32_t* storedCrc = nullptr);
