// One diagnostics run: the daemon's state files, settings, logs and crash reports gathered into a
// zip package (FilePackager) in the Diagnostics folder, an upload address asked of the console, the
// package uploaded there, and the outcome reported: to the console as the command's success or
// failure event, and to the delegate (the agent controller, which tells the user agent).
//
// The agent controller makes a command for each run, sets its interface, delegate and user name,
// calls exec and keeps no reference: the command is held by its pending steps and released after
// its last report. Commands are therefore made by `create` only.
//
// Threads: exec is called on the main thread. Collection and packaging run on a serial worker of
// high priority shared by every command, so builds come one after the other. The events go
// through the interface from whichever thread the step runs on; the delegate is only ever called
// on the main thread, on a later turn of its event loop. After each build only the five newest
// packages stay in the Diagnostics folder (mode 0700); the packages themselves are 0600.
#pragma once

#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/DiagnosticCmdDelegate.h"
#include "foundation/AgentClock.h"
#include "foundation/UnownedPointer.h"

class CommandContext;
class FilePackager;
class OrvestaAgentInterface;
class OrvestaWebService;

class DiagnosticCmd : public std::enable_shared_from_this<DiagnosticCmd> {
public:
    // How many packages the Diagnostics folder keeps after a build.
    static constexpr int kKeptPackages = 5;

    // A command asking the shared console client and naming its package by the system clock.
    static std::shared_ptr<DiagnosticCmd> create();
    // A command asking the given console client (which must outlive the run) and naming its
    // package by the clock.
    static std::shared_ptr<DiagnosticCmd> create(OrvestaWebService& webService, std::shared_ptr<AgentClock> clock);

    DiagnosticCmd(const DiagnosticCmd&) = delete;
    DiagnosticCmd& operator=(const DiagnosticCmd&) = delete;

    // Starts the run with the context (used for its events): logs, reports the start and queues
    // the collection. False, doing nothing, when this command has run already.
    bool exec(const std::shared_ptr<CommandContext>& context);
    // The upload step: the package to the address the console gave, then the event and the
    // report. An address the upload refuses ("" included) ends the run as a failed upload.
    void uploadDiagnostics(const QString& url, const QString& filePath);
    // Hands the start and the result to the delegate, when there is one, on the main thread.
    void notifyDiagnosticCmdStarted();
    void notifyDiagnosticCmdSuccess(bool success);

    bool busy() const;
    std::optional<QString> packageFilePath() const;
    void setPackageFilePath(const std::optional<QString>& path);
    std::shared_ptr<CommandContext> context() const;
    void setContext(const std::shared_ptr<CommandContext>& context);
    // Not owned (see UnownedPointer).
    OrvestaAgentInterface* orvestaAgentInterface() const;
    void setOrvestaAgentInterface(OrvestaAgentInterface* interface);
    DiagnosticCmdDelegate* delegate() const;
    void setDelegate(DiagnosticCmdDelegate* delegate);
    std::optional<QString> username() const;
    void setUsername(const std::optional<QString>& username);
    // The package being uploaded; nothing until the upload starts.
    std::optional<QString> diagnosticsFilePath() const;
    void setDiagnosticsFilePath(const std::optional<QString>& path);

private:
    DiagnosticCmd(OrvestaWebService& webService, std::shared_ptr<AgentClock> clock);

    // The worker's part: the package built, then the address asked for.
    void collect();
    // The entries of a package, in their order; the queues are written in their file form into
    // `queuesFolder` first.
    static void addEntries(FilePackager& packager, const QString& queuesFolder);
    // The upload address's answer, on the main thread.
    void diagnosticsURLReceived(qint64 status, const std::optional<QVariant>& response, const QString& packagePath);
    // The end of a run after the upload began: the event and the report, on the main thread.
    void finishUpload(bool success);
    void sendEvent(bool success);

    OrvestaWebService& webService_;
    const std::shared_ptr<AgentClock> clock_;

    mutable std::mutex mutex_;
    bool busy_ = false;
    std::optional<QString> packageFilePath_;
    std::shared_ptr<CommandContext> context_;
    UnownedPointer<OrvestaAgentInterface> orvestaAgentInterface_;
    UnownedPointer<DiagnosticCmdDelegate> delegate_;
    std::optional<QString> username_;
    std::optional<QString> diagnosticsFilePath_;
};
