/*
 * Builds one engine with two decoders on first use and returns that instance to every caller.
 */
#include "shared_engine.h"

using namespace ruvasto_service;

namespace {

constexpr unsigned test_decoders = 2;

} // namespace

// A function-local static is built once, on the first call, and C++ makes that first build
// thread-safe; later calls return the same object.
const Engine& shared_engine() {
    static const Engine engine = make_pocketsphinx_engine(test_decoders);
    return engine;
}
