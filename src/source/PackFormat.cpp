/*
 * Enciphers and deciphers pack entry names with the zip cipher under the format's fixed password,
 * and gives the normalised form used to compare names.
 */
#include "PackFormat.h"

#include "zip/ZipCrypto.h"

namespace nymfile {

namespace {
std::string Cipher(std::string_view text, bool encipher) {
    // A fresh cipher object per name means every name starts from the same key state, so
    // deciphering a name undoes enciphering it regardless of the order names are processed.
    CZipCrypto crypto;
    crypto.Init(kPackPassword, kPackPasswordLength);
    std::string out(text);
    if (encipher)
        crypto.Encode(out.data(), out.size());
    else
        crypto.Decode(out.data(), out.size());
    return out;
}
} // namespace

std::string EncipherName(std::string_view plain) {
    return Cipher(plain, true);
}
std::string DecipherName(std::string_view stored) {
    return Cipher(stored, false);
}
std::string RebuiltComment() {
    return EncipherName("0");
}

bool IsPackArchiveName(std::string_view name) {
    return nym::EndsWithNoCase(name, kPackArchiveExtension);
}

// "Data/Tex.DDS" becomes "data\tex.dds"; only ASCII letters change case.
std::string NormaliseName(std::string_view name) {
    std::string out = ToLower(name);
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

} // namespace nymfile
