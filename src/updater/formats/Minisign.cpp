/*
 * Reads and writes minisign public keys, secret keys and signatures, and signs and verifies with
 * them. Parsing goes through SplitLines and base64 decoding, then fixed byte offsets: a public key
 * is "Ed", an 8-byte id and 32 key bytes, and a signature is a 2-byte algorithm, the id and 64
 * signature bytes, followed by a global signature. Sign and Verify share Prehash and
 * GlobalMessage, so both build the same bytes for a given message and comment. Secret key bytes
 * and decoded copies of them are wiped once used.
 */
#include "updater/formats/Minisign.h"

#include "platform/Endian.h"
#include "updater/formats/Lines.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace nymSign {

namespace {

constexpr char kUntrusted[] = "untrusted comment: ";
constexpr char kTrusted[] = "trusted comment: ";
// Key file layout: algorithm, kdf, checksum algorithm, salt, limits, then
// the part that a password encrypts: key id, secret key, checksum.
constexpr size_t kSaltSize = 32;
// The encrypted part is 104 bytes (8 id, 64 secret key, 32 checksum), and the decoded key file is
// 158 bytes: the part starts at offset 54, after the 2-byte algorithm, kdf and checksum algorithm
// fields, the 32-byte salt and the two 8-byte limits.
constexpr size_t kSecretPart = 8 + 64 + 32;
constexpr size_t kSecretFile = 2 + 2 + 2 + kSaltSize + 8 + 8 + kSecretPart;
// minisign's limits for a password-protected key.
constexpr uint64_t kOpsLimit = 33554432;
constexpr uint64_t kMemLimit = 1073741824;

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// BLAKE2b-256 over the algorithm, the key id and the secret key.
std::array<uint8_t, 32> SecretChecksum(const KeyId& id, const nym::Ed25519SecretKey& key) {
    nym::CBlake2b hash(32);
    hash.Update("Ed", 2);
    hash.Update(id.data(), id.size());
    hash.Update(key.data(), key.size());
    std::array<uint8_t, 32> out;
    hash.Final(out.data());
    return out;
}

nym::Blake2b512Digest Prehash(std::string_view message) {
    nym::CBlake2b hash(64);
    hash.Update(message.data(), message.size());
    nym::Blake2b512Digest out;
    hash.Final(out.data());
    return out;
}

// The global signature covers the 64 signature bytes followed by the trusted comment, so a changed
// comment breaks it even though the message signature still holds.
std::vector<uint8_t> GlobalMessage(const nym::Ed25519Signature& signature,
                                   const std::string& trusted) {
    std::vector<uint8_t> out(signature.begin(), signature.end());
    out.insert(out.end(), trusted.begin(), trusted.end());
    return out;
}

} // namespace

std::string KeyIdText(const KeyId& id) {
    char text[17];
    // The id's 8 bytes are read as a little-endian number and printed as 16 hex digits; text has
    // room for them and the terminating zero.
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(nym::ReadLe64(id.data())));
    return text;
}

std::optional<CPublicKey> CPublicKey::FromBase64(std::string_view line) {
    // Trailing blanks and a carriage return are cut before decoding, so they do not reach the
    // decoder.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.remove_suffix(1);
    auto bytes = nym::Base64Decode(line);
    if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0)
        return std::nullopt;
    CPublicKey key;
    std::memcpy(key.id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::optional<CPublicKey> CPublicKey::FromFile(const std::string& text) {
    const auto lines = SplitLines(text);
    // Only the first line's untrusted comment prefix is checked; the comment's text is ignored and
    // lines after the second are not read.
    if (lines.size() < 2 || !StartsWith(lines[0], kUntrusted))
        return std::nullopt;
    return FromBase64(lines[1]);
}

std::optional<std::vector<CPublicKey>> ParseReleaseKeys(const std::string& value) {
    std::vector<CPublicKey> keys;
    for (const std::string& item : SplitListValue(value)) {
        auto key = CPublicKey::FromBase64(item);
        // One item that is not a key fails the whole value instead of being skipped, so no
        // configured key is dropped without notice.
        if (!key)
            return std::nullopt;
        keys.push_back(*key);
    }
    if (keys.empty())
        return std::nullopt;
    return keys;
}

std::string CPublicKey::Base64() const {
    std::string bytes = "Ed";
    bytes.append(reinterpret_cast<const char*>(id.data()), id.size());
    bytes.append(reinterpret_cast<const char*>(key.data()), key.size());
    return nym::Base64Encode(bytes.data(), bytes.size());
}

std::string CPublicKey::FileText() const {
    return std::string(kUntrusted) + "minisign public key " + KeyIdText(id) + "\n" + Base64() +
           "\n";
}

CSecretKey::~CSecretKey() {
    nym::Wipe(m_key.data(), m_key.size());
}

bool CSecretKey::IsEncrypted(const std::string& fileText) {
    const auto lines = SplitLines(fileText);
    if (lines.size() < 2)
        return false;
    auto bytes = nym::Base64Decode(lines[1]);
    // Only the length and the kdf field ("Sc" at offset 2) are looked at; the decoded bytes are
    // wiped either way.
    const bool encrypted = bytes && bytes->size() == kSecretFile && bytes->compare(2, 2, "Sc") == 0;
    if (bytes)
        nym::Wipe(bytes->data(), bytes->size());
    return encrypted;
}

CSecretKey::Load CSecretKey::Parse(const std::string& fileText, const std::string* password) {
    const auto lines = SplitLines(fileText);
    if (lines.size() < 2 || !StartsWith(lines[0], kUntrusted))
        return Load::malformed;
    auto decoded = nym::Base64Decode(lines[1]);
    if (!decoded)
        return Load::malformed;
    std::vector<uint8_t> bytes(decoded->begin(), decoded->end());
    nym::Wipe(decoded->data(), decoded->size());
    Load result = Load::ok;
    // A key file is encrypted when its kdf field holds "Sc" and plain when it holds two zero
    // bytes; any other kdf value, a wrong length, algorithm or checksum algorithm is malformed.
    const bool encrypted = bytes.size() == kSecretFile && std::memcmp(&bytes[2], "Sc", 2) == 0;
    const bool plain = bytes.size() == kSecretFile && bytes[2] == 0 && bytes[3] == 0;
    uint8_t* part = bytes.data() + kSecretFile - kSecretPart;
    if (bytes.size() != kSecretFile || std::memcmp(bytes.data(), "Ed", 2) != 0 ||
        std::memcmp(&bytes[4], "B2", 2) != 0 || (!encrypted && !plain)) {
        result = Load::malformed;
    } else if (encrypted) {
        // Without a password the result is needsPassword and nothing is loaded, so the caller can
        // ask for one and call Parse again.
        if (!password) {
            result = Load::needsPassword;
        } else {
            std::array<uint8_t, kSecretPart> stream;
            const uint8_t* salt = bytes.data() + 6;
            // The salt and both limits come from the file itself, so a key written by FileText
            // with custom limits decrypts with those same limits.
            if (!nym::ScryptDerive(stream.data(), stream.size(), *password, salt,
                                   nym::ReadLe64(salt + kSaltSize),
                                   nym::ReadLe64(salt + kSaltSize + 8)))
                result = Load::malformed;
            // Decryption is an XOR with the scrypt stream, so a wrong password does not fail here;
            // it yields wrong bytes that the checksum check below reports as wrongPassword.
            for (size_t i = 0; i < kSecretPart; ++i)
                part[i] ^= stream[i];
            nym::Wipe(stream.data(), stream.size());
        }
    }
    if (result == Load::ok) {
        std::memcpy(m_id.data(), part, 8);
        std::memcpy(m_key.data(), part + 8, 64);
        // minisign leaves the checksum of an unencrypted key empty.
        const std::array<uint8_t, 32> none{};
        const bool unchecked = plain && nym::SameBytes(none.data(), part + 72, 32);
        const auto checksum = SecretChecksum(m_id, m_key);
        // The key must match its checksum (unless unchecked) and be a consistent Ed25519 key; on
        // failure the loaded secret key is wiped so a failed Parse leaves no partial key.
        if ((!unchecked && !nym::SameBytes(checksum.data(), part + 72, 32)) ||
            !nym::Ed25519KeyConsistent(m_key)) {
            nym::Wipe(m_key.data(), m_key.size());
            result = encrypted ? Load::wrongPassword : Load::malformed;
        }
    }
    nym::Wipe(bytes.data(), bytes.size());
    return result;
}

void CSecretKey::Generate() {
    nym::Ed25519PublicKey publicKey;
    // The public half is discarded, as PublicKey derives it from the secret key; the id is random,
    // not derived from the key.
    nym::Ed25519KeyPair(&publicKey, &m_key);
    nym::RandomBytes(m_id.data(), m_id.size());
}

std::string CSecretKey::FileText(const std::string* password, uint64_t opsLimit,
                                 uint64_t memLimit) const {
    // Zero-initialised, so a plain key keeps a zero kdf field and a zero checksum, which Parse
    // accepts as unchecked.
    std::array<uint8_t, kSecretFile> bytes{};
    std::memcpy(bytes.data(), "Ed", 2);
    std::memcpy(&bytes[4], "B2", 2);
    uint8_t* part = bytes.data() + kSecretFile - kSecretPart;
    std::memcpy(part, m_id.data(), 8);
    std::memcpy(part + 8, m_key.data(), 64);
    if (password) {
        // The checksum is written before the XOR, so it is encrypted with the id and key, matching
        // Parse, which decrypts the whole part before checking it.
        const auto checksum = SecretChecksum(m_id, m_key);
        std::memcpy(part + 72, checksum.data(), 32);
        std::memcpy(&bytes[2], "Sc", 2);
        uint8_t* salt = bytes.data() + 6;
        nym::RandomBytes(salt, kSaltSize);
        // Zero limits select minisign's defaults; the limits stored in the file are read back for
        // derivation, so Parse later uses exactly what was stored.
        nym::WriteLe64(salt + kSaltSize, opsLimit ? opsLimit : kOpsLimit);
        nym::WriteLe64(salt + kSaltSize + 8, memLimit ? memLimit : kMemLimit);
        std::array<uint8_t, kSecretPart> stream;
        if (!nym::ScryptDerive(stream.data(), stream.size(), *password, salt,
                               nym::ReadLe64(salt + kSaltSize),
                               nym::ReadLe64(salt + kSaltSize + 8))) {
            // On a failed derivation the key bytes are wiped and an empty text is returned, which
            // a caller can tell apart from a real key file text.
            nym::Wipe(bytes.data(), bytes.size());
            return {};
        }
        for (size_t i = 0; i < kSecretPart; ++i)
            part[i] ^= stream[i];
        nym::Wipe(stream.data(), stream.size());
    }
    std::string text = std::string(kUntrusted) + "minisign " + (password ? "encrypted " : "") +
                       "secret key\n" + nym::Base64Encode(bytes.data(), bytes.size()) + "\n";
    nym::Wipe(bytes.data(), bytes.size());
    return text;
}

CPublicKey CSecretKey::PublicKey() const {
    CPublicKey key;
    key.id = m_id;
    key.key = nym::Ed25519PublicOf(m_key);
    return key;
}

std::optional<CSignature> CSignature::Parse(const std::string& fileText) {
    const auto lines = SplitLines(fileText);
    // A signature file has four lines: untrusted comment, base64 signature line, trusted comment,
    // base64 global signature; further lines are ignored.
    if (lines.size() < 4 || !StartsWith(lines[0], kUntrusted) || !StartsWith(lines[2], kTrusted))
        return std::nullopt;
    auto first = nym::Base64Decode(lines[1]);
    auto global = nym::Base64Decode(lines[3]);
    if (!first || first->size() != 74 || !global || global->size() != 64)
        return std::nullopt;
    CSignature out;
    // "ED" marks a signature over the BLAKE2b-512 digest of the message, "Ed" one over the message
    // itself; any other algorithm is refused.
    if (first->compare(0, 2, "ED") == 0)
        out.prehashed = true;
    else if (first->compare(0, 2, "Ed") == 0)
        out.prehashed = false;
    else
        return std::nullopt;
    std::memcpy(out.id.data(), first->data() + 2, 8);
    std::memcpy(out.signature.data(), first->data() + 10, 64);
    std::memcpy(out.global.data(), global->data(), 64);
    out.untrustedComment = lines[0].substr(std::strlen(kUntrusted));
    out.trustedComment = lines[2].substr(std::strlen(kTrusted));
    return out;
}

std::string CSignature::FileText() const {
    std::string first = prehashed ? "ED" : "Ed";
    first.append(reinterpret_cast<const char*>(id.data()), id.size());
    first.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    return std::string(kUntrusted) + untrustedComment + "\n" +
           nym::Base64Encode(first.data(), first.size()) + "\n" + kTrusted + trustedComment + "\n" +
           nym::Base64Encode(global.data(), global.size()) + "\n";
}

CSignature Sign(const CSecretKey& key, std::string_view message, const std::string& trusted,
                const std::string& untrusted, bool prehashed) {
    CSignature out;
    out.prehashed = prehashed;
    out.id = key.Id();
    out.untrustedComment = untrusted;
    out.trustedComment = trusted;
    if (prehashed) {
        const auto digest = Prehash(message);
        out.signature = nym::Ed25519Sign(key.Key(), digest.data(), digest.size());
    } else {
        out.signature = nym::Ed25519Sign(key.Key(), message.data(), message.size());
    }
    const auto global = GlobalMessage(out.signature, trusted);
    out.global = nym::Ed25519Sign(key.Key(), global.data(), global.size());
    return out;
}

Verdict Verify(const CPublicKey& key, const std::string& signatureFile, std::string_view message,
               std::string* trustedComment) {
    const auto signature = CSignature::Parse(signatureFile);
    if (!signature)
        return Verdict::malformed;
    // A signature by another key is reported before any verification, so a caller holding several
    // release keys can try the next one.
    if (signature->id != key.id)
        return Verdict::otherKey;
    bool good;
    if (signature->prehashed) {
        const auto digest = Prehash(message);
        good = nym::Ed25519Verify(key.key, signature->signature, digest.data(), digest.size());
    } else {
        good = nym::Ed25519Verify(key.key, signature->signature, message.data(), message.size());
    }
    const auto global = GlobalMessage(signature->signature, signature->trustedComment);
    // Both the message signature and the global signature over it and the trusted comment must
    // verify; the comment is handed out only after both do.
    if (!good || !nym::Ed25519Verify(key.key, signature->global, global.data(), global.size()))
        return Verdict::badSignature;
    if (trustedComment)
        *trustedComment = signature->trustedComment;
    return Verdict::ok;
}

} // namespace nymSign
