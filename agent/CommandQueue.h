// The commands the daemon has accepted and not yet finished, oldest first: those a plugin runs,
// those waiting until their plugin is free, and those that were running when the daemon last
// stopped. The queue survives restarts in the encrypted state file "queuedCommands.dat" (or
// "<queueName>.dat") in the Data folder, which exists only while the queue holds something.
//
// Every operation holds the queue's lock (re-entrant) while it reads or changes the list. A save
// takes its snapshot under that lock and writes under a save lock of its own, so readers never
// wait on the disk, saves reach the file in the order of their snapshots and the file always
// ends equal to the queue. Lists handed out are copies that hold the same Command objects; the
// removal and state operations find a command by identity. Adding, removing and saving rewrite
// the file; a state change alone does not. A command with a text the file cannot hold (U+0000,
// a lone surrogate) is refused where it enters, so that no save ever fails on it.
#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/Command.h"
#include "agent/ScheduledTaskIdentity.h"

class CommandQueue {
public:
    // The shared queue, made and loaded at first use.
    static CommandQueue& instance();

    CommandQueue() = default;
    explicit CommandQueue(const std::optional<QString>& queueName) : queueName_(queueName) {}
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    std::optional<QString> queueName() const;
    void setQueueName(const std::optional<QString>& queueName);
    QString commandQueueFilePath() const;

    // Replaces the queue with the file's commands; one that was processing comes back failed. The
    // file is not rewritten. A file that cannot be read keeps the commands read before the
    // failure and logs it.
    void load();
    // Writes the queue to the file, or deletes the file when the queue is empty.
    void save();

    // Appends the command and saves; false, with nothing changed, when an equal command is
    // queued (isEqualToCommand), there is no command, or a text of it cannot be stored (an error
    // line names the field, never its value).
    bool addCommand(const std::shared_ptr<Command>& command);
    bool addCommand(const std::optional<QString>& command, const std::shared_ptr<CommandContext>& context,
                    const std::optional<QString>& data, qint64 state);
    // In the pending state; saves once more whatever the result.
    bool addCommand(const std::optional<QString>& command, const std::shared_ptr<CommandContext>& context,
                    const std::optional<QString>& data);
    bool isCommandInQueue(const Command& command) const;
    // Removes that very object and saves; false (and an error line) when it is not queued.
    bool removeCommand(const std::shared_ptr<Command>& command);
    bool removeCommandAtIndex(qint64 index);
    // Removes each listed object that is queued and saves once; false only for an empty list.
    bool removeCommands(const QList<std::shared_ptr<Command>>& commands);
    // Empties the queue in memory only.
    void removeAllCommands();
    // Sets the state of that very object, in memory only; false when it is not queued.
    bool setCommandState(const std::shared_ptr<Command>& command, qint64 state);

    std::shared_ptr<Command> commandAtIndex(qint64 index) const;
    std::shared_ptr<Command> nextCommand() const;
    std::shared_ptr<Command> lastCommand() const;
    QList<std::shared_ptr<Command>> commands() const;
    QList<std::shared_ptr<Command>> commandsForState(qint64 state) const;
    std::shared_ptr<Command> nextCommandForName(const QString& name, qint64 state) const;
    qint64 count() const;
    qint64 countForState(qint64 state) const;
    // A queued command runs the task's command with the task's id as its schedule id.
    bool isTaskQueued(const ScheduledTaskIdentity& task) const;

    // Runs inside a save, after its snapshot and before its write.
    void setSaveHookForTesting(std::function<void()> hook);

private:
    // Appends without saving; the addCommand forms save.
    bool append(const std::shared_ptr<Command>& command);

    mutable std::recursive_mutex mutex_;
    // Held by a save from its snapshot to the end of its write; taken before mutex_, never after.
    std::mutex saveMutex_;
    QList<std::shared_ptr<Command>> commandArray_;
    std::optional<QString> queueName_;
    std::function<void()> saveHook_;
};
