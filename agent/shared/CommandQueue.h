// The commands the daemon has accepted and not yet finished, oldest first: those a plugin runs,
// those waiting until their plugin is free, and those that were running when the daemon last
// stopped. The queue survives restarts as one row per command in the queues' database
// (QueueDatabase, "queues.db" in the Data folder), each row the encrypted keyed archive of the
// command's dictionary form, under the queue's name ("" for the controller's queue) and with its
// state beside it.
//
// Every operation holds the queue's lock (re-entrant) while it reads or changes the list; a change
// takes its write turn under that lock and commits its rows outside it, in the turns' order, so the
// rows keep the queue's order, readers never wait on the disk, and every change is on the disk
// when it returns: an add, a removal and a state change (a command that its plugin took is running
// after a kill, and is reported failed at the next start, never run twice). Lists
// handed out are copies that hold the same Command objects; the removal and state operations find
// a command by identity. A command with a text the archive cannot hold (U+0000, a lone surrogate)
// is refused where it enters. Adding a console job's command takes the job off the jobs in hand:
// the queue answers for it from then on.
//
// The older file form ("queuedCommands.dat", or "<queueName>.dat", the encrypted keyed archive of
// the whole queue) is taken over once at load and removed after its rows commit; `writeFileForm`
// writes the queue in that form (for diagnostic packages).
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/shared/Command.h"
#include "agent/shared/ScheduledTaskIdentity.h"
#include "foundation/QueueDatabase.h"
#include "foundation/WriteTurns.h"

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

    // Replaces the queue with the stored commands (taking over an older file first); one that was
    // processing comes back failed. A row that cannot be read is logged by its id and removed; an
    // older file that cannot be read keeps the commands read before the failure and logs it.
    void load();
    // Rewrites the queue's rows from the list, in its order.
    void save();

    // Appends the command and commits its row; false, with nothing changed, when an equal command is
    // queued (isEqualToCommand), there is no command, or a text of it cannot be stored (an error
    // line names the field, never its value).
    bool addCommand(const std::shared_ptr<Command>& command);
    bool addCommand(const std::optional<QString>& command, const std::shared_ptr<CommandContext>& context,
                    const std::optional<QString>& data, qint64 state);
    // In the pending state.
    bool addCommand(const std::optional<QString>& command, const std::shared_ptr<CommandContext>& context,
                    const std::optional<QString>& data);
    bool isCommandInQueue(const Command& command) const;
    // Removes that very object and its row; false (and an error line) when it is not queued.
    bool removeCommand(const std::shared_ptr<Command>& command);
    bool removeCommandAtIndex(qint64 index);
    // Removes each listed object that is queued, in one transaction; false only for an empty list.
    bool removeCommands(const QList<std::shared_ptr<Command>>& commands);
    // Empties the queue in memory; the rows go with the next change or save.
    void removeAllCommands();
    // Sets the state of that very object and of its row; false when it is not queued.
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

    // Writes the commands of the named queue ("" for the controller's) held in the database of
    // `databasePath` to `target` in the older file form; false when there is nothing to write or
    // the write failed. Any thread.
    static bool writeFileForm(const QString& databasePath, const QString& target, const QString& queueName = QString());

    // Closes the queue's hold on the database (at shutdown); changes after it are kept in memory.
    void close();

    // Runs inside each write, before it commits.
    void setSaveHookForTesting(std::function<void()> hook);

private:
    // Appends, then commits the row in its turn.
    bool append(const std::shared_ptr<Command>& command);
    WriteTurns::Turn takeTurn();
    QString queueKey() const;
    static QByteArray recordOf(const Command& command);
    // In a write turn: the database, opened at first use (nullptr when none can be had); a write
    // with the removals left by removeAllCommands first (a failure is logged); the rows of removed
    // commands deleted; the older file taken over (the commands it adds).
    QueueDatabase* databaseInTurn();
    bool writeInTurn(const std::function<bool(QueueDatabase::Transaction&)>& body);
    void deleteRowsInTurn(const QList<std::shared_ptr<Command>>& removed);
    QList<std::shared_ptr<Command>> takeOverFileInTurn(const QString& path);

    mutable std::recursive_mutex mutex_;
    QList<std::shared_ptr<Command>> commandArray_;
    std::optional<QString> queueName_;

    // The writes, one turn at a time; what follows is used in a turn only.
    WriteTurns turns_;
    std::function<void()> saveHook_;
    std::shared_ptr<QueueDatabase> database_;
    bool databaseTried_ = false;
    QHash<const Command*, qint64> rows_;
    QList<qint64> unsavedRemovals_;
};
