// One command the daemon has accepted and not yet finished: its name, its data text, the context
// it was accepted with (a plugin's start-up commands have none) and its state in the queue.
//
// Commands are shared between threads (std::shared_ptr): every field is guarded by the record's
// lock on its own, and getters give copies. The queue finds a command by identity (the same
// object); isEqualToCommand is the separate test for duplicate console jobs.
#pragma once

#include <QString>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/shared/CommandContext.h"

enum CommandState : qint64 {
    CommandStatePending = 0,     // waiting for its plugin
    CommandStateProcessing = 1,  // its plugin runs it
    CommandStateFailed = 2,      // was running when the daemon stopped
};

class Command {
public:
    Command(const std::optional<QString>& command, std::shared_ptr<CommandContext> context,
            const std::optional<QString>& data, qint64 state = CommandStatePending);
    // The dictionary form. "command" and "data" as texts (a number or boolean as its text, any
    // other value absent); the context is always made, from the "context" dictionary, so a
    // missing one gives a context whose texts are all absent; "state" read as an integer, 0 when
    // missing.
    explicit Command(const QVariantMap& dictionary);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // "command", "context" (the context's dictionary form), "data", "state" (always); an absent
    // text or context has no key. Kept until this command or its context changes: a queue asks
    // for the dictionary form of every command at each save.
    QVariantMap dictionary() const;

    // Equal names, and both contexts carry the same non-empty job id. A command without a context
    // or with an empty job id equals no other command.
    bool isEqualToCommand(const Command& other) const;

    std::optional<QString> command() const { return locked(command_); }
    void setCommand(const std::optional<QString>& value) { setLocked(command_, value); }
    std::optional<QString> data() const { return locked(data_); }
    void setData(const std::optional<QString>& value) { setLocked(data_, value); }
    std::shared_ptr<CommandContext> context() const { return locked(context_); }
    void setContext(const std::shared_ptr<CommandContext>& value) { setLocked(context_, value); }
    qint64 state() const { return locked(state_); }
    void setState(qint64 value) { setLocked(state_, value); }

private:
    template <typename T>
    T locked(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    template <typename T>
    void setLocked(T& field, const T& value) {
        std::lock_guard lock(mutex_);
        field = value;
        dictionary_.reset();
    }

    mutable std::mutex mutex_;
    // The dictionary form made last, and the context's form it holds (its own cached form, so a
    // change of the context shows as a form that is no longer shared with it).
    mutable std::optional<QVariantMap> dictionary_;
    mutable QVariantMap contextDictionary_;
    std::optional<QString> command_;
    std::shared_ptr<CommandContext> context_;
    std::optional<QString> data_;
    qint64 state_ = CommandStatePending;
};
