/*
 * Checks the two sources of slice ids. SliceIdGenerator hands out ten-letter lowercase ids, one
 * per call, counting in base 26 from all 'a'. lfasr::slice_id_at computes the id for an index
 * directly. Both must wrap to all 'a' after all 'z' and agree id for id.
 */
#include "lfasr_contract.h"
#include "transer_api.h"

#include <gtest/gtest.h>

namespace {

// 26 to the power of the id's length: the ids there are before they start again.
constexpr std::int64_t ids_in_a_round = 141167095653376;

// Calls a fresh generator n times, so nth_id(1) is aaaaaaaaaa; an n of 0 returns an empty string.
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
    // The 677th id is index 676, which is 26 squared, so the third letter from the end becomes b.
    EXPECT_EQ(nth_id(26 * 26 + 1), "aaaaaaabaa");
}

TEST(SliceIdGenerator, CarriesAcrossPositionsAndWrapsAfterTheLastId) {
    const std::pair<const char*, const char*> cases[] = {
        {"aaaaaaaazz", "aaaaaaabaa"},
        {"azzzzzzzzz", "baaaaaaaaa"},
        {"zzzzzzzzzy", "zzzzzzzzzz"},
        {"zzzzzzzzzz", "aaaaaaaaaa"},
    };
    // A generator built from a last id continues after it; the final pair shows the wrap.
    for (const auto& [last, next] : cases)
        EXPECT_EQ(SliceIdGenerator(last).getNextSliceId(), next) << last;
}

TEST(SliceIdGenerator, EachGeneratorStartsAgain) {
    SliceIdGenerator first;
    first.getNextSliceId();
    EXPECT_EQ(SliceIdGenerator().getNextSliceId(), "aaaaaaaaaa");
}

TEST(SliceIdAt, CountsLikeAnOdometerFromAllA) {
    const struct {
        std::int64_t index;
        const char* id;
    } cases[] = {
        {0, "aaaaaaaaaa"},
        {1, "aaaaaaaaab"},
        {25, "aaaaaaaaaz"},
        {26, "aaaaaaaaba"},
        {26 * 26, "aaaaaaabaa"},
        {ids_in_a_round - 1, "zzzzzzzzzz"},
        {ids_in_a_round, "aaaaaaaaaa"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lfasr::slice_id_at(c.index), c.id) << c.index;
}

// The service checks each slice's id by its index; the client hands them out in turn.
TEST(SliceIdAt, EqualsTheClientGeneratorsSequence) {
    SliceIdGenerator from_start;
    for (std::int64_t index = 0; index < 26 * 26 * 3; ++index)
        ASSERT_EQ(lfasr::slice_id_at(index), from_start.getNextSliceId()) << index;

    // Starting after zzzzzzzzyv, the first id is zzzzzzzzyw. Counting back from zzzzzzzzzz at
    // ids_in_a_round - 1, that id is index ids_in_a_round - 30, where the loop begins.
    SliceIdGenerator across_wrap("zzzzzzzzyv");
    for (std::int64_t index = ids_in_a_round - 30; index < ids_in_a_round + 30; ++index)
        ASSERT_EQ(lfasr::slice_id_at(index), across_wrap.getNextSliceId()) << index;
}
