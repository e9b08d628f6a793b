#include "shared_engine.h"

using namespace ruvasto_service;

namespace {

constexpr unsigned test_decoders = 2;
// One file at a time, so each runs on both decoders.
constexpr unsigned test_tasks = 1;

} // namespace

const Engine& shared_engine() {
    static const Engine engine = make_pocketsphinx_engine(test_decoders, test_tasks);
    return engine;
}
