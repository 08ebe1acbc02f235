// Hashes, signatures and key derivation: the only place that calls a
// cryptographic library, and nothing here is our own cryptography.
// Ed25519, BLAKE2b and scrypt come from libsodium, which minisign itself
// builds on (the same key derivation parameters, BLAKE2b of any length);
// SHA-256 comes from OpenSSL's libcrypto, already linked through libcurl,
// whose SHA-256 uses the processor's SHA instructions: every downloaded
// byte goes through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nym {

using Sha256Digest = std::array<uint8_t, 32>;
using Blake2b512Digest = std::array<uint8_t, 64>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519SecretKey = std::array<uint8_t, 64>; // seed followed by the public key
using Ed25519Signature = std::array<uint8_t, 64>;

// False when the library cannot start (no random source); every other call
// starts it itself.
bool CryptoInit();

// SHA-256 fed block by block.
class CSha256 {
public:
    CSha256();
    ~CSha256();
    CSha256(const CSha256&) = delete;
    CSha256& operator=(const CSha256&) = delete;
    // Starts over.
    void Reset();
    void Update(const void* data, size_t size);
    Sha256Digest Final();

private:
    void* m_context; // EVP_MD_CTX
};

// BLAKE2b with a 512-bit (or shorter) result, fed block by block.
class CBlake2b {
public:
    explicit CBlake2b(size_t digestSize = 64);
    void Update(const void* data, size_t size);
    // Writes DigestSize() bytes.
    void Final(uint8_t* out);
    size_t DigestSize() const { return m_size; }

private:
    alignas(64) unsigned char m_state[512];
    size_t m_size;
};

// The SHA-256 of a whole file, read in large blocks; nullopt when it cannot be read.
std::optional<Sha256Digest> Sha256File(const std::string& path, uint64_t* size = nullptr);

void Ed25519KeyPair(Ed25519PublicKey* publicKey, Ed25519SecretKey* secretKey);
Ed25519PublicKey Ed25519PublicOf(const Ed25519SecretKey& secretKey);
// Whether the public half stored in a secret key belongs to its seed.
bool Ed25519KeyConsistent(const Ed25519SecretKey& secretKey);
Ed25519Signature Ed25519Sign(const Ed25519SecretKey& secretKey, const void* message, size_t size);
bool Ed25519Verify(const Ed25519PublicKey& publicKey, const Ed25519Signature& signature,
                   const void* message, size_t size);

// scrypt (salsa20/8, SHA-256) with the library's choice of N, r and p for
// the given limits, as password-protected key files use it.
bool ScryptDerive(uint8_t* out, size_t outSize, std::string_view password, const uint8_t* salt32,
                  uint64_t opsLimit, uint64_t memLimit);

void RandomBytes(void* out, size_t size);
// Clears memory that held a secret, where the compiler cannot drop the store.
void Wipe(void* data, size_t size);
// Equal bytes, in time that does not depend on where they differ.
bool SameBytes(const void* a, const void* b, size_t size);

std::string Base64Encode(const void* data, size_t size);
// Standard alphabet with padding; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);
std::string HexEncode(const void* data, size_t size);
// Lower- or upper-case hex of exactly the expected length.
bool HexDecode(std::string_view text, uint8_t* out, size_t size);

} // namespace nym
