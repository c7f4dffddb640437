// The commands the daemon has accepted and not yet finished, oldest first: those a plugin runs,
// those waiting until their plugin is free, and those that were running when the daemon last
// stopped.
//
// The queue is the "commands" table of the queues' database (QueueDatabase, "queues.db" in the
// Data folder): one row per command, the encrypted keyed archive of its dictionary form, under the
// queue's name ("" for the controller's queue), with its job id and state beside it, in the order
// of the rows' ids. Memory holds the queue's counts (in all and by state) and what the database has
// not committed yet, never the whole queue: every query reads the rows it needs, through the
// indexes of job ids and states, and a command is decoded when it is handed out. A command handed
// out stays the same object while anyone holds it, so the removal and state operations find a
// command by identity.
//
// Every change is on the disk when it returns (an add, a removal, a state change: a command that
// its plugin took is running after a kill, and is reported failed at the next start, never run
// twice), or, when the disk refuses it, kept by the database and stored with the next change that
// can be stored, in order; the queue goes on as if it had been stored. While the database cannot
// be opened at all, the commands are kept in memory and stored after its rows once it opens.
// Changes take their write turn under the queue's lock (re-entrant) and write outside it, in the
// turns' order. A command with a text the archive cannot hold (U+0000, a lone surrogate) is
// refused where it enters. Adding a console job's command takes the job off the jobs in hand: the
// queue answers for it from then on.
//
// The older file form ("queuedCommands.dat", or "<queueName>.dat", the encrypted keyed archive of
// the whole queue) is taken over once at load and removed after its rows commit; `writeFileForm`
// writes the queue in that form (for diagnostic packages).
#pragma once

#include <QHash>
#include <chrono>
#include <set>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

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
    // The first command in that state, in queue order, that `matches` (asked outside the queue's
    // lock, of a few commands read at a time); nullptr when none does.
    std::shared_ptr<Command> firstCommandForState(qint64 state, const std::function<bool(const Command&)>& matches) const;
    qint64 count() const;
    qint64 countForState(qint64 state) const;
    // A queued command runs the task's command with the task's id as its schedule id.
    bool isTaskQueued(const ScheduledTaskIdentity& task) const;
    // The commands left running or failed at the last stop whose rows could not be read yet, for a
    // cause outside them (the file key): the queue's operations read them again every few seconds,
    // and each joins the failed ones once it reads.
    qsizetype unreadInHand() const;

    // Writes the commands of the named queue ("" for the controller's) held in the database of
    // `databasePath` to `target` in the older file form; false when there is nothing to write or
    // the write failed. Any thread.
    static bool writeFileForm(const QString& databasePath, const QString& target, const QString& queueName = QString());

    // Closes the queue's hold on the database (at shutdown); changes after it are kept in memory.
    void close();

    // Runs inside each write, before it commits.
    void setSaveHookForTesting(std::function<void()> hook);

private:
    // A command whose row may differ from what the database has committed: its insert, or its
    // return to the pending state, is on its way (`number` 0 while its write runs, then the
    // write's number).
    struct Unsaved {
        std::shared_ptr<Command> command;
        quint64 number = 0;
    };
    // The writes of one change, made in its turn after the lock is released. Each list names the
    // overlay entries that the write settles once it commits.
    struct Write {
        QueueDatabase::Body body;
        QList<qint64> inserted;
        QList<qint64> toPending;
        QList<qint64> fromPending;
        QList<qint64> deleted;
        bool clears = false;
    };
    struct Changes {
        std::optional<WriteTurns::Turn> turn;
        std::shared_ptr<QueueDatabase> database;
        std::vector<Write> writes;
    };
    void beginChangesLocked(Changes& changes) const;
    void apply(Changes& changes) const;
    // Runs `change` under the lock with the view brought up to date, then makes the writes it
    // left, in their turn, outside the lock; its result.
    template <typename Change>
    auto changing(Change&& change) const {
        return changeInTurn<decltype(mutex_), Changes>(
            mutex_, turns_, [this](Changes& changes) { beginChangesLocked(changes); }, std::forward<Change>(change),
            [this](Changes& changes) { apply(changes); });
    }
    void syncLocked(Changes& changes) const;
    void resyncLocked(Changes& changes) const;
    std::shared_ptr<QueueDatabase> databaseLocked() const;
    // The pending commands (of the job id, when given), in order, each handed to `visit` until it
    // returns false. A row that does not decode is logged by its id and removed.
    void forEachPendingLocked(const std::optional<QString>& jobId,
                              const std::function<bool(qint64, const std::shared_ptr<Command>&)>& visit, Changes& changes,
                              qint64 after = 0) const;
    // Every queued command, in order.
    void forEachLocked(const std::function<bool(qint64, const std::shared_ptr<Command>&)>& visit, Changes& changes) const;
    // The object of a pending row: the one handed out before while anyone holds it, else decoded.
    std::shared_ptr<Command> objectOfRowLocked(qint64 id, const QByteArray& record, QString* reason, bool* ownFault) const;
    // A running or failed row read at load: held in memory, removed when its own bytes do not
    // read, or read again later when something outside it failed (the file key).
    void takeInHandLocked(qint64 id, qint64 state, const QByteArray& record, Changes& changes) const;
    void readUnreadInHandLocked(Changes& changes) const;
    void registerLocked(qint64 id, const std::shared_ptr<Command>& command) const;
    // The id of a queued command, found by identity.
    std::optional<qint64> idOfLocked(const std::shared_ptr<Command>& command) const;
    void removeIdsLocked(const QList<qint64>& ids, Changes& changes) const;
    // Empties the queue in memory (its rows stay as they are).
    void forgetCommandsLocked() const;
    void issueClearLocked(Changes& changes) const;
    // Whether a queued console job has the same name and job id.
    bool hasEqualLocked(const Command& command, Changes& changes) const;
    bool isMemoryId(qint64 id) const;
    // Appends, then commits the row in its turn.
    bool append(const std::shared_ptr<Command>& command);
    QString queueKey() const;
    static QByteArray recordOf(const Command& command);
    Write insertOf(qint64 id, const Command& command, const QByteArray& record) const;
    // Takes over the older file at the path, if there is one: its commands are stored after the
    // rows and join the queue.
    void takeOverFile(const QString& path) const;
    // An older file not taken over yet, tried again once the database takes writes.
    mutable QString olderFile_;
    mutable bool olderFileLogged_ = false;

    mutable std::recursive_mutex mutex_;
    std::optional<QString> queueName_;

    mutable std::shared_ptr<QueueDatabase> database_;
    mutable bool databaseTried_ = false;
    bool loaded_ = false;
    mutable quint64 generation_ = 0;
    mutable quint64 prunedThrough_ = 0;
    // The pending commands: their number; the queue's other commands (running or failed, few)
    // are held in memory, in order.
    mutable qint64 pendingCount_ = 0;
    mutable std::map<qint64, std::shared_ptr<Command>> nonPending_;
    // Pending commands handed out, while anyone holds them; the id of every object handed out.
    mutable QHash<qint64, std::weak_ptr<Command>> live_;
    mutable std::unordered_map<const Command*, qint64> ids_;
    mutable qsizetype livePruneAt_ = 64;
    // What the database has not committed: pending inserts, returns to pending, moves out of
    // pending (by id, with the write's number) and deletions.
    mutable std::map<qint64, Unsaved> unsaved_;
    mutable std::map<qint64, Unsaved> toPending_;
    mutable std::map<qint64, quint64> fromPending_;
    mutable std::map<qint64, quint64> removing_;
    // removeAllCommands: every row up to this id has left the queue; their deletion is deferred
    // until the next change or save.
    mutable qint64 clearedThrough_ = 0;
    mutable bool clearDeferred_ = false;
    // The largest id handed out or read; ids of commands kept in memory while there has never been
    // a database count from kMemoryIds.
    mutable qint64 lastId_ = 0;
    // The largest id when the rows were first read: rows past it were added by this process.
    mutable qint64 loadedThrough_ = 0;
    mutable qint64 memorySerial_ = 0;
    // Rows that could not be read for a cause outside them: running or failed ones to read again
    // (at most every few seconds); whether pending ones were named in the log since rows last read.
    mutable std::set<qint64> unreadInHand_;
    mutable std::chrono::steady_clock::time_point unreadRetryAt_{};
    mutable bool unreadLogged_ = false;

    mutable WriteTurns turns_;
    std::function<void()> saveHook_;
};
