// Shared main of every test program: a QCoreApplication on the main thread (the system's main
// run loop), a temporary root folder for the whole run, then GoogleTest.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#if defined(__SANITIZE_THREAD__)
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <sched.h>
#endif

#include "foundation/ProcessExit.h"
#include "support/TestSupport.h"

#if defined(__SANITIZE_THREAD__)
// Qt starts a process with clone(CLONE_VM | CLONE_VFORK): until the exec, the child runs in the
// memory of the thread that started it, its thread-local storage included. ThreadSanitizer's clone
// wrapper does its after-fork work in that child, and in a process with threads that work turns
// off, for good, its watch of the calling thread's interceptors and synchronisation: in the
// parent, from then on, no lock of that thread (the test's main thread, which starts the peers
// and buses) is seen, and each access it makes under a lock is reported against another thread's
// under the same lock. Here the child gets a copy of the memory instead, as after fork(); Qt hears
// how the exec went through a pipe either way. Buffered output is written first, or the copy
// would write it again at its _exit.
extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list more;
    va_start(more, arg);
    void* parentTid = va_arg(more, void*);
    void* tls = va_arg(more, void*);
    void* childTid = va_arg(more, void*);
    va_end(more);
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto next = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
    if ((flags & CLONE_VM) && !(flags & CLONE_THREAD)) {
        std::fflush(nullptr);
        flags &= ~CLONE_VM;
    }
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    umask(077);
    // Every absolute path of the system resolves under this folder; nothing of the machine's own
    // is touched. It is set before the first use of FolderPaths.
    QTemporaryDir root(QDir::tempPath() + "/kelvora-test-root-XXXXXX");
    if (!root.isValid()) return 1;
    qputenv("KELVORA_ROOT", root.path().toUtf8());
    // No test reaches the machine's system bus (its login manager could restart the machine): a
    // test that needs a bus starts a private one.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.path() + "/no-system-bus").toUtf8());
    QCoreApplication app(argc, argv);
    TestSupport::setRunRoot(root.path());
    const int status = RUN_ALL_TESTS();
    // Watches and workers that tests started may still run: end the way the daemon ends.
    TestSupport::removeTree(root.path());
    root.remove();
    ProcessExit::exitProcess(status);
}
