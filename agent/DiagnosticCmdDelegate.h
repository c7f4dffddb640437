// Where a diagnostics run reports its start and its result, on the main thread: the agent
// controller, which tells the user agent about the runs that a user asked for.
#pragma once

#include <QString>
#include <optional>

class DiagnosticCmdDelegate {
public:
    virtual ~DiagnosticCmdDelegate() = default;
    // The run has started, for the user who asked for it (none for a console job).
    virtual void diagnosticCmdStarted(const std::optional<QString>& username) = 0;
    // The run's outcome, with the package's path once the upload had begun.
    virtual void diagnosticCmdResult(bool success, const std::optional<QString>& username,
                                     const std::optional<QString>& filePath) = 0;
};
