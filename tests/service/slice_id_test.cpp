#include "transer_api.h"

#include <gtest/gtest.h>

namespace {

std::string nth_id(int n) {
    SliceIdGenerator generator;
    std::string id;
    for (int i = 0; i < n; ++i)
        id = generator.getNextSliceId();
    return id;
}

} // namespace

TEST(SliceIdGenerator, CountsLikeAnOdometerFromAllA) {
    SliceIdGenerator generator;
    EXPECT_EQ(generator.getNextSliceId(), "aaaaaaaaaa");
    EXPECT_EQ(generator.getNextSliceId(), "aaaaaaaaab");
    EXPECT_EQ(generator.getNextSliceId(), "aaaaaaaaac");
    EXPECT_EQ(nth_id(26), "aaaaaaaaaz");
    EXPECT_EQ(nth_id(27), "aaaaaaaaba");
    EXPECT_EQ(nth_id(26 * 26 + 1), "aaaaaaabaa");
}

TEST(SliceIdGenerator, CarriesAcrossPositionsAndWrapsAfterTheLastId) {
    const std::pair<const char*, const char*> cases[] = {
        {"aaaaaaaazz", "aaaaaaabaa"},
        {"azzzzzzzzz", "baaaaaaaaa"},
        {"zzzzzzzzzy", "zzzzzzzzzz"},
        {"zzzzzzzzzz", "aaaaaaaaaa"},
    };
    for (const auto& [last, next] : cases)
        EXPECT_EQ(SliceIdGenerator(last).getNextSliceId(), next) << last;
}

TEST(SliceIdGenerator, EachGeneratorStartsAgain) {
    SliceIdGenerator first;
    first.getNextSliceId();
    EXPECT_EQ(SliceIdGenerator().getNextSliceId(), "aaaaaaaaaa");
}
