// The daemon's process entry: root only; the controller runs the daemon and the process ends
// with status 0.
#include <QCoreApplication>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/OrvestaAgent.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/ProcessExit.h"
#include "foundation/Utility.h"

int main(int argc, char** argv) {
    umask(077);
    if (!Utility::isCurrentUserRoot()) {
        // Before any logger or folder is touched.
        FileSystemCalls::writeAll(STDERR_FILENO, QByteArrayLiteral("Must be run under root.\n"));
        return 0;
    }
    // The arguments as given: the application object may take some out of argv.
    const std::vector<const char*> arguments(argv, argv + argc);
    QCoreApplication app(argc, argv);
    OrvestaAgent::instance().run(int(arguments.size()), arguments.data());
    ProcessExit::exitProcess(0);
}
