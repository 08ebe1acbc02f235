// Keys and signatures in the minisign file format (Ed25519, key id, the
// BLAKE2b-512 prehashed and the legacy form, untrusted and trusted comments,
// the global signature over signature and trusted comment), so that
// publishers can use either our tool or minisign itself.
#pragma once

#include "platform/Crypto.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nymSign {

using KeyId = std::array<uint8_t, 8>;

// The key id as minisign shows it: 16 upper-case hex digits, little-endian.
std::string KeyIdText(const KeyId& id);

struct CPublicKey {
    KeyId id{};
    nym::Ed25519PublicKey key{};

    // The base64 line of a public key file ("Ed", key id, key).
    static std::optional<CPublicKey> FromBase64(std::string_view line);
    // A whole public key file: an untrusted comment line, then the base64 line.
    static std::optional<CPublicKey> FromFile(const std::string& text);
    std::string Base64() const;
    std::string FileText() const;
};

// The configured release keys: one or more base64 lines of public keys (the
// current key and the next while keys change), separated as list values
// are; nullopt when the value holds no key, or anything that is not one.
std::optional<std::vector<CPublicKey>> ParseReleaseKeys(const std::string& value);

class CSecretKey {
public:
    CSecretKey() = default;
    ~CSecretKey();
    CSecretKey(const CSecretKey&) = delete;
    CSecretKey& operator=(const CSecretKey&) = delete;

    enum class Load { ok, malformed, needsPassword, wrongPassword };
    // A password is used only when the file says the key is encrypted.
    Load Parse(const std::string& fileText, const std::string* password);
    static bool IsEncrypted(const std::string& fileText);
    // A new key pair.
    void Generate();
    // The file text; a key with a password is encrypted with scrypt at
    // minisign's own limits unless the limits are given.
    std::string FileText(const std::string* password, uint64_t opsLimit = 0,
                         uint64_t memLimit = 0) const;
    CPublicKey PublicKey() const;
    const KeyId& Id() const { return m_id; }
    const nym::Ed25519SecretKey& Key() const { return m_key; }

private:
    KeyId m_id{};
    nym::Ed25519SecretKey m_key{};
};

struct CSignature {
    bool prehashed = true; // "ED": the signature is over the BLAKE2b-512 of the message
    KeyId id{};
    nym::Ed25519Signature signature{};
    std::string untrustedComment;
    std::string trustedComment;
    nym::Ed25519Signature global{};

    static std::optional<CSignature> Parse(const std::string& fileText);
    std::string FileText() const;
};

// Signs a message; the trusted comment is covered by the global signature.
CSignature Sign(const CSecretKey& key, std::string_view message, const std::string& trusted,
                const std::string& untrusted, bool prehashed = true);

enum class Verdict { ok, malformed, otherKey, badSignature };
Verdict Verify(const CPublicKey& key, const std::string& signatureFile, std::string_view message,
               std::string* trustedComment = nullptr);

} // namespace nymSign
