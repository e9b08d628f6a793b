/*
 * Calls map_large_buffers_apart before anything else, then returns run_program's result for the
 * arguments.
 */
#include "large_buffers.h"
#include "ui.h"

int main(int argc, char** argv) {
    map_large_buffers_apart();
    return run_program(argc, argv);
}
