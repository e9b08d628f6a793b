#pragma once

#include <functional>

// Keeps SIGINT, and with `terminations` SIGTERM too, from every thread started
// after this, so that only the watch below sees them. Call first thing in
// main, and again before any thread starts for SIGTERM.
void hold_interrupts(bool terminations = false);

// From now on a SIGINT (or a held SIGTERM) runs `on_interrupt` on a thread of
// its own, which is to end the process; should it return, the process ends
// with status 130.
void watch_interrupts(std::function<void()> on_interrupt);

// Once everything is written an interrupt has nothing left to cut short; the
// watch's reaction may refer to what is about to go.
void ignore_interrupts();
