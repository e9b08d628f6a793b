#pragma once

#include "pocketsphinx_engine.h"

// Decoders take long to load, so every test of a program shares one engine.
const ruvasto_service::Engine& shared_engine();
