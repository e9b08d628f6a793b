#pragma once

// glibc raises its mapping threshold to the largest block freed so far, so
// after one large result every later one is carved from the heap and its
// pages stay with the process once it is freed. A fixed threshold maps each
// large buffer apart and gives its pages back when it goes. Called first
// thing in main, before any thread starts.
void map_large_buffers_apart();
