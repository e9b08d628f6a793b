/*
 * Builds the request signature on OpenSSL. md5_hex and hmac_sha1_base64 throw std::runtime_error
 * when the library fails, and make_signa chains them: the hex MD5 of appid followed by ts is the
 * message, and the secret key is the HMAC key.
 */
#include "signing.h"

#include <array>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdexcept>

std::string md5_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest failed");
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{length} * 2);
    // Each byte gives two digits, high nibble first, so 0x3f becomes "3f".
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(hex_digits[digest[i] >> 4]);
        hex.push_back(hex_digits[digest[i] & 0x0f]);
    }
    return hex;
}

std::string hmac_sha1_base64(std::string_view key, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_length = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
             &mac_length) == nullptr)
        throw std::runtime_error("HMAC-SHA1 failed");
    // Base64 takes four characters per three bytes, rounded up. SHA-1's 20 bytes give 28
    // characters, the last being one '=' of padding; the string is then cut to the count written.
    std::string base64(std::size_t{4} * ((mac_length + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), mac.data(),
                                        static_cast<int>(mac_length));
    base64.resize(static_cast<std::size_t>(written));
    return base64;
}

std::string make_signa(std::string_view appid, std::string_view secret_key, std::string_view ts) {
    std::string base(appid);
    base.append(ts);
    return hmac_sha1_base64(secret_key, md5_hex(base));
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    // Lengths are compared first and can return at once; only contents of equal length go through
    // CRYPTO_memcmp.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
