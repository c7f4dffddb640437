/*
 * Runs one socket server for the user agents. The first start makes it for the path fixed at
 * construction, hands it the delegate and then opens it; flushPeerLines and stop act on that same
 * object and do nothing before it exists. The delegate must be set before start, which passes it
 * on once.
 */
#include "useragent/UserAgentController.h"

#include <QUrl>
#include <exception>

#include "foundation/ExceptionText.h"
#include "foundation/FolderPaths.h"
#include "foundation/SystemLogger.h"
#include "useragent/CommSocketServer.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

UserAgentController& UserAgentController::instance() {
    static UserAgentController* const controller = new UserAgentController(socketPath());
    return *controller;
}

QString UserAgentController::socketPath() {
    return FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QStringLiteral("/commsocket");
}

UserAgentController::UserAgentController(QString socketPath) : socketPath_(std::move(socketPath)) {}

// Defined here, where CommSocketServer is a complete type: the unique_ptr needs that to delete it,
// and the header only declares the class.
UserAgentController::~UserAgentController() = default;

void UserAgentController::start() {
    if (socketServer_) return;
    logger().info(QStringLiteral("UserAgentController: Starting..."));
    logger().info(QStringLiteral("UserAgentController: Starting socket server"));
    try {
        // If the constructor throws, socketServer_ stays null and a later start tries again; once
        // assigned, it makes later calls return at the top.
        socketServer_ = std::make_unique<CommSocketServer>(QUrl::fromLocalFile(socketPath_));
        socketServer_->setDelegate(orvestaAgentInstance_.get());
        if (socketServer_->startServer())
            logger().info(QStringLiteral("UserAgentController: Socket server has started."));
        else
            logger().info(QStringLiteral("UserAgentController: Socket server failed to start."));
    } catch (...) {
        logger().exception(QStringLiteral("UserAgentController: Starting socket server : %1"), ExceptionText::current());
    }
}

void UserAgentController::flushPeerLines() {
    if (socketServer_) socketServer_->flushPeerLines();
}

void UserAgentController::stop() {
    if (!socketServer_) return;
    logger().info(QStringLiteral("UserAgentController: Stopping socket server."));
    socketServer_->stopServer();
}
