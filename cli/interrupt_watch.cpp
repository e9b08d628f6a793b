#include "interrupt_watch.h"

#include "batch.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> terminations_held{false};

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    if (terminations_held)
        sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void hold_interrupts(bool terminations) {
    if (terminations)
        terminations_held = true;
    const sigset_t set = interrupt_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_interrupts(std::function<void()> on_interrupt) {
    std::thread([on_interrupt = std::move(on_interrupt)] {
        const sigset_t set = interrupt_set();
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        on_interrupt();
        // The jobs' threads are blocked in calls that cannot be cut short;
        // the service keeps their tasks, which is what the lines said.
        ::_exit(exit_interrupted);
    }).detach();
}

void ignore_interrupts() {
    std::signal(SIGINT, SIG_IGN);
}
