#pragma once

#include "pocketsphinx_engine.h"

// Decoders take long to load, so every test of a program shares one engine.
const ruvasto_service::Engine& shared_engine();

// A stop flag that nothing sets.
inline const ruvasto_service::StopFlag not_stopping{false};
