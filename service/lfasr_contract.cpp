/*
 * Rounds a length up to whole slices and names slices in base 26.
 */
#include "lfasr_contract.h"

namespace lfasr {

namespace {

constexpr int letters = 'z' - 'a' + 1;

} // namespace

std::int64_t slice_count(std::int64_t file_len) {
    return file_len / slice_bytes + (file_len % slice_bytes != 0 ? 1 : 0);
}

std::string slice_id_at(std::int64_t index) {
    std::string id(slice_id_length, 'a');
    // Index 28 gives "aaaaaaaabc": 28 mod 26 is 2 ("c"), leaving 1 ("b").
    for (int place = slice_id_length - 1; place >= 0 && index > 0; --place) {
        id[place] = static_cast<char>('a' + index % letters);
        index /= letters;
    }
    return id;
}

} // namespace lfasr
