#include "platform/TerminationSignals.h"

#include <QMetaObject>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};
// Set by the first stop signal; a second one finds it set.
std::atomic<bool> stopping{false};

void onSignal(int number) {
    const int saved = errno;
    if (number == SIGTERM || number == SIGINT) {
        if (stopping.exchange(true)) {
            // The second stop: the signal's own action, now. Blocked while this handler runs, it
            // is delivered as soon as the handler returns.
            ::signal(number, SIG_DFL);
            ::raise(number);
            errno = saved;
            return;
        }
        const unsigned char byte = static_cast<unsigned char>(number);
        [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    }
    // SIGHUP: nothing.
    errno = saved;
}

double monotonicSeconds() {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Blocks on the pipe until the first stop signal, hands it on, then waits out the deadline.
void watch(QObject* context, std::function<void(const char*)> onStop, double deadlineSeconds,
           std::function<void()> onDeadline, int deadlineStatus) {
    unsigned char number = 0;
    for (;;) {
        const ssize_t got = ::read(signalPipe[0], &number, 1);
        if (got == 1) break;
        if (got < 0 && errno == EINTR) continue;
        return;  // the pipe is gone: nothing more will come
    }
    const char* name = number == SIGINT ? "SIGINT" : "SIGTERM";
    if (context) {
        QMetaObject::invokeMethod(
            context, [onStop, name] { onStop(name); }, Qt::QueuedConnection);
    }
    const double deadline = monotonicSeconds() + deadlineSeconds;
    for (;;) {
        const double left = deadline - monotonicSeconds();
        if (left <= 0) break;
        pollfd waiting{signalPipe[0], POLLIN, 0};
        // Nothing more is written to the pipe (a second stop is the signal's own action); the
        // poll is only the wait.
        if (::poll(&waiting, 1, int(left * 1000) + 1) > 0) {
            unsigned char ignored = 0;
            [[maybe_unused]] const ssize_t drained = ::read(signalPipe[0], &ignored, 1);
        }
    }
    if (onDeadline) onDeadline();
    ::_exit(deadlineStatus);
}

}  // namespace

void TerminationSignals::install(QObject* context, std::function<void(const char*)> onStop, double deadlineSeconds,
                                 std::function<void()> onDeadline, int deadlineStatus) {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    // A full pipe must never hold the handler; one byte is all that is ever read.
    ::fcntl(signalPipe[1], F_SETFL, ::fcntl(signalPipe[1], F_GETFL) | O_NONBLOCK);

    // The watcher never takes the signals itself: a handler run on the thread that waits for the
    // handler's byte would wait behind its own read where a runtime defers signals until the
    // current call returns (as ThreadSanitizer's does). It starts with them blocked; the
    // thread that installs keeps its mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
    std::thread(watch, context, std::move(onStop), deadlineSeconds, std::move(onDeadline),
                deadlineStatus)
        .detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Both stop signals are held back while either handler runs.
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}
