/*
 * Fixes glibc's mmap threshold at 1 MiB for later allocations.
 */
#include "large_buffers.h"

#include <malloc.h>

namespace {

constexpr int mapped_from_bytes = 1 << 20;

} // namespace

void map_large_buffers_apart() {
    mallopt(M_MMAP_THRESHOLD, mapped_from_bytes);
}
