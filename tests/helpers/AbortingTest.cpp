// Started by the ProcessTie tests: a test program that starts a helper process the way tests do
// ("bus": a private bus; "peer": a peer process; "nobody-peer": a peer run as user 65534 through
// setpriv), says "started", and aborts as a failing test does when it reads a line, with no chance
// to stop the helper itself.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "support/PeerProcess.h"
#include "support/PrivateBus.h"
#include "support/ProcessTie.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) return 2;
    TestSupport::PrivateBus bus(QString::fromLocal8Bit(argv[2]));
    TestSupport::PeerProcess peer;
    const QStringList sleeper{QStringLiteral("-c"), QStringLiteral("echo ready; exec sleep 600")};
    bool started = false;
    if (std::strcmp(argv[1], "bus") == 0) {
        started = bus.start();
    } else if (std::strcmp(argv[1], "peer") == 0) {
        started = peer.startUntilLine(QStringLiteral("sh"), sleeper, "ready");
    } else if (std::strcmp(argv[1], "nobody-peer") == 0) {
        const auto command = TestSupport::asUser(65534, QStringLiteral("sh"), sleeper);
        started = peer.startUntilLine(command.first, command.second, "ready");
    }
    if (!started) return 3;
    std::printf("started\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    std::abort();
}
