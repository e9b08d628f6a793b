#pragma once

#include <functional>

// Keeps SIGINT from every thread started after this, so that only the watch
// below sees it. Call first thing in main.
void hold_interrupts();

// From now on a SIGINT runs `on_interrupt` on a thread of its own, which is
// to end the process; should it return, the process ends with status 130.
void watch_interrupts(std::function<void()> on_interrupt);

// Once everything is written an interrupt has nothing left to cut short; the
// watch's reaction may refer to what is about to go.
void ignore_interrupts();
