/*
 * Wraps libsodium and OpenSSL's EVP interface: streaming SHA-256 and BLAKE2b, the SHA-256 of a
 * whole file, Ed25519 keys, signing and verification, scrypt derivation, random bytes, byte
 * comparison and wiping, and Base64 and hex conversion. Most libsodium calls go through Start
 * first, which runs sodium_init once per process through a function-local static; CryptoInit calls
 * sodium_init directly so that its result reaches the caller. CSha256 owns an EVP context for its
 * whole life, while CBlake2b keeps libsodium's hashing state inside its own aligned byte array,
 * with no allocation.
 */
#include "Crypto.h"

#include "File.h"
#include "Text.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <new>
#include <vector>

namespace nym {

namespace {

void Start() {
    // The static's initializer runs once even with several threads calling, and its result is not
    // checked here.
    static const bool started = sodium_init() >= 0;
    (void)started;
}

crypto_generichash_state& Blake(unsigned char* state) {
    // The state is placed in CBlake2b's 512-byte member; this fails the build if libsodium's state
    // ever outgrows it.
    static_assert(sizeof(crypto_generichash_state) <= 512);
    return *reinterpret_cast<crypto_generichash_state*>(state);
}

} // namespace

bool CryptoInit() {
    return sodium_init() >= 0;
}

// A context that cannot be allocated throws at once, so every other member can use m_context
// without checking it.
CSha256::CSha256() : m_context(EVP_MD_CTX_new()) {
    if (!m_context)
        throw std::bad_alloc();
    // The context must be set to SHA-256 before the first Update.
    Reset();
}

CSha256::~CSha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
}

void CSha256::Reset() {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_context), EVP_sha256(), nullptr);
}

void CSha256::Update(const void* data, size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data, size);
}

// Finishing leaves the context used up; Reset must come before hashing anything else with the same
// object.
Sha256Digest CSha256::Final() {
    Sha256Digest out;
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context), out.data(), &length);
    return out;
}

CBlake2b::CBlake2b(size_t digestSize) : m_size(digestSize) {
    Start();
    // No key is given, so this is the plain hash, producing m_size bytes.
    crypto_generichash_init(&Blake(m_state), nullptr, 0, m_size);
}

void CBlake2b::Update(const void* data, size_t size) {
    crypto_generichash_update(&Blake(m_state), static_cast<const unsigned char*>(data), size);
}

void CBlake2b::Final(uint8_t* out) {
    crypto_generichash_final(&Blake(m_state), out, m_size);
}

std::optional<Sha256Digest> Sha256File(const std::string& path, uint64_t* size) {
    CFile file;
    if (!file.TryOpen(path, CFile::modeRead))
        return std::nullopt;
    CSha256 hash;
    std::vector<char> buffer(nym::kCopyBufferSize);
    uint64_t total = 0;
    try {
        // CFile::Read returns 0 only at the end of the file, which ends the loop; a read error
        // throws and the whole result becomes nullopt.
        for (size_t n; (n = file.Read(buffer.data(), buffer.size())) > 0;) {
            hash.Update(buffer.data(), n);
            total += n;
        }
    } catch (const CFileException&) {
        return std::nullopt;
    }
    // The byte count is written only when the whole file was hashed.
    if (size)
        *size = total;
    return hash.Final();
}

void Ed25519KeyPair(Ed25519PublicKey* publicKey, Ed25519SecretKey* secretKey) {
    Start();
    crypto_sign_keypair(publicKey->data(), secretKey->data());
}

Ed25519PublicKey Ed25519PublicOf(const Ed25519SecretKey& secretKey) {
    Ed25519PublicKey out;
    // Copies the public half stored in the secret key's last 32 bytes; nothing is checked or
    // recomputed.
    crypto_sign_ed25519_sk_to_pk(out.data(), secretKey.data());
    return out;
}

bool Ed25519KeyConsistent(const Ed25519SecretKey& secretKey) {
    Start();
    Ed25519PublicKey publicKey;
    Ed25519SecretKey derived;
    // Only the first 32 bytes, the seed, are read; the full 64-byte key rebuilt from them is
    // compared with the stored one, so a public half that does not belong to the seed gives false.
    crypto_sign_seed_keypair(publicKey.data(), derived.data(), secretKey.data());
    const bool same = SameBytes(derived.data(), secretKey.data(), derived.size());
    // The rebuilt key holds the seed, so it is cleared before the stack frame is left.
    Wipe(derived.data(), derived.size());
    return same;
}

Ed25519Signature Ed25519Sign(const Ed25519SecretKey& secretKey, const void* message, size_t size) {
    Start();
    Ed25519Signature signature;
    crypto_sign_detached(signature.data(), nullptr, static_cast<const unsigned char*>(message),
                         size, secretKey.data());
    return signature;
}

bool Ed25519Verify(const Ed25519PublicKey& publicKey, const Ed25519Signature& signature,
                   const void* message, size_t size) {
    Start();
    return crypto_sign_verify_detached(signature.data(), static_cast<const unsigned char*>(message),
                                       size, publicKey.data()) == 0;
}

bool ScryptDerive(uint8_t* out, size_t outSize, std::string_view password, const uint8_t* salt32,
                  uint64_t opsLimit, uint64_t memLimit) {
    Start();
    // memLimit is narrowed to size_t, which is what the library takes.
    return crypto_pwhash_scryptsalsa208sha256(out, outSize, password.data(), password.size(),
                                              salt32, opsLimit, static_cast<size_t>(memLimit)) == 0;
}

void RandomBytes(void* out, size_t size) {
    Start();
    randombytes_buf(out, size);
}

void Wipe(void* data, size_t size) {
    sodium_memzero(data, size);
}

bool SameBytes(const void* a, const void* b, size_t size) {
    return sodium_memcmp(a, b, size) == 0;
}

std::string Base64Encode(const void* data, size_t size) {
    // The encoded length counts the terminating zero that sodium_bin2base64 writes, which is cut
    // off below.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    // Every 4 characters give at most 3 bytes, plus 3 spare: "QUJD" gets a 6-byte buffer and
    // decodes to 3 bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    // Decoding may stop early at a character it does not accept; the end check turns such partly
    // read text into a failure instead of a short result.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::string HexEncode(const void* data, size_t size) {
    // One extra byte for the zero that sodium_bin2hex writes, removed by pop_back.
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), static_cast<const unsigned char*>(data), size);
    out.pop_back();
    return out;
}

bool HexDecode(std::string_view text, uint8_t* out, size_t size) {
    size_t length = 0;
    const char* end = nullptr;
    // The length is checked first: for a 32-byte output only text of exactly 64 characters is
    // decoded, and the length and end checks then require every character to have been used.
    return text.size() == size * 2 &&
           sodium_hex2bin(out, size, text.data(), text.size(), nullptr, &length, &end) == 0 &&
           length == size && end == text.data() + text.size();
}

} // namespace nym
