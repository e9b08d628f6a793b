/*
 * Writes the position in base 26 from the right, with 'a' as zero, keeping only its last ten
 * digits; for example, 27 gives "aaaaaaaabb".
 */
#include "slice_order.h"

std::string slice_id_at(std::int64_t position) {
    std::string id(slice_id_length, 'a');
    for (int place = slice_id_length - 1; place >= 0 && position > 0; --place) {
        id[place] = static_cast<char>('a' + position % 26);
        position /= 26;
    }
    return id;
}
