/*
 * Checks the request signature helpers: md5_hex of appid plus timestamp, make_signa's Base64
 * HMAC-SHA1 of that digest keyed by the secret, and a comparison meant to take the same time
 * whatever the contents.
 */
#include "signing.h"

#include <gtest/gtest.h>

namespace {

// Vectors computed with the openssl command line:
//   printf %s "$appid$ts" | openssl md5 -r
//   printf %s "$md5" | openssl dgst -sha1 -hmac "$key" -binary | base64
struct SigningCase {
    const char* appid;
    const char* secret_key;
    const char* ts;
    const char* md5;
    const char* signa;
};

const SigningCase signing_cases[] = {
    {"appid", "secretkey", "1700000000", "eef0387c5aa142f4d8b725ecc2d63cf6",
     "3VUmpQJSkvHo9GAKR0iYwFzZJBU="},
    {"应用标识", "密钥ключ", "1700000123", "ad8351e0181d872a0d1a30bca5db03be",
     "Y0ML1v1HoaLSoqS+Xx5ADC0zzpM="},
};

} // namespace

TEST(Signing, MatchesIndependentlyComputedVectors) {
    for (const SigningCase& c : signing_cases) {
        SCOPED_TRACE(c.appid);
        EXPECT_EQ(md5_hex(std::string(c.appid) + c.ts), c.md5);
        EXPECT_EQ(make_signa(c.appid, c.secret_key, c.ts), c.signa);
    }
}

// HMAC-SHA1 yields 20 bytes, which Base64 writes as 28 characters ending in one '='. The keys
// cover an empty key, a one-byte key, and one longer than SHA-1's 64-byte block.
TEST(Signing, SignaIsAlwaysTwentyEightCharactersEndingInPadding) {
    for (const char* key :
         {"", "k", "a much longer secret key than the block size of sha1, surely!"}) {
        const std::string signa = make_signa("id", key, "1");
        EXPECT_EQ(signa.size(), 28u);
        EXPECT_EQ(signa.back(), '=');
    }
}

TEST(Signing, ConstantTimeComparisonTellsEqualFromUnequal) {
    EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
    EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
    // Differing lengths give false, not a match on the shared prefix.
    EXPECT_FALSE(equal_in_constant_time("abc", "abcd"));
    EXPECT_TRUE(equal_in_constant_time("", ""));
}
