/*
 * Builds command results, with make() filling a new record before it is handed out; that order
 * matters because the code is set without the lock. The message is read and written under it.
 */
#include "agent/shared/CommandCompletion.h"

std::shared_ptr<CommandCompletion> CommandCompletion::make(int32_t code, const std::optional<QString>& message) {
    auto completion = std::make_shared<CommandCompletion>();
    completion->setErrorCode(code);
    completion->setMessage(message);
    return completion;
}

std::shared_ptr<CommandCompletion> CommandCompletion::success() { return make(0, std::nullopt); }

std::shared_ptr<CommandCompletion> CommandCompletion::busy() {
    return make(-2, QStringLiteral("Plugin busy.  Please try again later."));
}

std::shared_ptr<CommandCompletion> CommandCompletion::unknown() { return make(-1, QStringLiteral("Unknown command.")); }

std::shared_ptr<CommandCompletion> CommandCompletion::errors(const QStringList& errors) {
    QString message("");
    // The line end follows the last text too: "a" and "b" give "a\r\nb\r\n".
    for (const QString& error : errors) message += error + QStringLiteral("\r\n");
    return make(-1, message);
}

std::optional<QString> CommandCompletion::message() const {
    std::lock_guard lock(mutex_);
    return message_;
}

void CommandCompletion::setMessage(const std::optional<QString>& message) {
    std::lock_guard lock(mutex_);
    message_ = message;
}
