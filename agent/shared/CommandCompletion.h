// How a command ended: an error code and a message, with ready-made values for plugins. Each
// ready-made value is a new record.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class CommandCompletion {
public:
    CommandCompletion() = default;
    CommandCompletion(const CommandCompletion&) = delete;
    CommandCompletion& operator=(const CommandCompletion&) = delete;

    // Code 0, no message.
    static std::shared_ptr<CommandCompletion> success();
    // Code -2, "Plugin busy.  Please try again later."
    static std::shared_ptr<CommandCompletion> busy();
    // Code -1, "Unknown command."
    static std::shared_ptr<CommandCompletion> unknown();
    // Code -1, every text followed by "\r\n" ("" for an empty list).
    static std::shared_ptr<CommandCompletion> errors(const QStringList& errors);

    // 0 for success, negative for the ready-made failures. Not guarded: set it before sharing the
    // record.
    int32_t errorCode() const { return errorCode_; }
    void setErrorCode(int32_t code) { errorCode_ = code; }

    std::optional<QString> message() const;
    void setMessage(const std::optional<QString>& message);

private:
    static std::shared_ptr<CommandCompletion> make(int32_t code, const std::optional<QString>& message);

    int32_t errorCode_ = 0;
    mutable std::mutex mutex_;
    std::optional<QString> message_;
};
