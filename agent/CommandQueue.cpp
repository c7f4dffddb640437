/*
 * Keeps an ordered list of commands in memory and mirrors it to a state file. Additions and
 * removals change the list under the queue lock, release it, and then call save(), which takes the
 * save lock first and the queue lock second; keeping that order prevents a deadlock. State changes
 * and removeAllCommands() touch memory only and reach the file with the next save. Loading builds
 * a separate list and swaps it in at the end, so other threads see either the old queue or the new
 * one.
 */
#include "agent/CommandQueue.h"

#include <QFile>
#include <exception>

#include "foundation/KeyedArchive.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"

namespace {

const QString kDefaultFileName = QStringLiteral("queuedCommands.dat");

// The class names the reader is told to accept: the list, dictionary, text and number kinds that a
// saved queue is built from.
const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSArray"), QStringLiteral("NSDictionary"),
                                          QStringLiteral("NSString"), QStringLiteral("NSNumber")};
    return classes;
}

// For log lines, which are written before the null check; a null command gives no name.
std::optional<QString> nameOf(const std::shared_ptr<Command>& command) {
    return command ? command->command() : std::nullopt;
}

// The key of the first text of a command's dictionary form that the state file cannot hold
// ("context.uuid" for one of its context's); nullopt when every text can be stored.
std::optional<QString> unstorableField(const QVariantMap& dictionary, const QString& prefix = QString()) {
    for (auto it = dictionary.constBegin(); it != dictionary.constEnd(); ++it) {
        const QString key = prefix + it.key();
        if (it.value().typeId() == QMetaType::QString && !KeyedArchive::canArchiveText(it.value().toString())) return key;
        if (it.value().typeId() == QMetaType::QVariantMap) {
            // Descends with the path so far as the prefix: under "context" the inner call gets
            // "context.", so its key "uuid" comes back as "context.uuid". The first hit ends the
            // whole walk.
            if (auto inner = unstorableField(it.value().toMap(), key + QLatin1Char('.'))) return inner;
        }
    }
    return std::nullopt;
}

}  // namespace

CommandQueue& CommandQueue::instance() {
    // The initialisation of a local static runs once, and other threads wait for it, so nobody
    // sees the queue before it is loaded. It is never deleted, so it stays usable while the
    // process shuts down.
    static CommandQueue* queue = [] {
        auto* created = new CommandQueue;
        created->load();
        return created;
    }();
    return *queue;
}

std::optional<QString> CommandQueue::queueName() const {
    std::lock_guard lock(mutex_);
    return queueName_;
}

void CommandQueue::setQueueName(const std::optional<QString>& queueName) {
    std::lock_guard lock(mutex_);
    queueName_ = queueName;
}

QString CommandQueue::commandQueueFilePath() const {
    // Reads the name through the locking getter. A name "jobs" gives "jobs.dat"; a missing or
    // empty name gives the default file.
    const std::optional<QString> name = queueName();
    return StateFile::dataFilePath(name && !name->isEmpty() ? *name + QStringLiteral(".dat") : kDefaultFileName);
}

void CommandQueue::load() {
    SystemLogger& log = SystemLogger::instance();
    // Declared outside the try block so that commands read before an exception survive it. The
    // disk is read without the queue lock.
    QList<std::shared_ptr<Command>> loaded;
    try {
        log.debug(QStringLiteral("CommandQueue: load"));
        const StateFile::Contents contents = StateFile::read(commandQueueFilePath(), allowedClasses());
        // A status that is neither Failed nor ok passes all three branches: the queue ends up
        // empty and nothing is logged as an exception.
        if (contents.status == StateFile::Status::Failed) {
            log.exception(QStringLiteral("CommandQueue: load: exception: %1"), contents.reason);
        } else if (contents.ok() && contents.root.typeId() != QMetaType::QVariantList) {
            log.exception(QStringLiteral("CommandQueue: load: exception: %1"), QStringLiteral("the root is not a list"));
        } else if (contents.ok()) {
            const QVariantList array = contents.root.toList();
            if (!array.isEmpty()) log.debug(QStringLiteral("Loading queued commands: %1"), array.size());
            for (const QVariant& entry : array) {
                if (entry.typeId() != QMetaType::QVariantMap) {
                    log.exception(QStringLiteral("CommandQueue: load: exception: %1"),
                                  QStringLiteral("a queued command is not a dictionary"));
                    // Stops at the first bad entry, keeping those before it: with a bad third
                    // entry, two commands are loaded.
                    break;
                }
                const QVariantMap dictionary = entry.toMap();
                log.debug(QStringLiteral("CommandQueue: command: %1"), dictionary);
                auto command = std::make_shared<Command>(dictionary);
                // The run that this state describes is not carried on by the loaded object, and
                // left as processing it would look like one under way.
                if (command->state() == CommandStateProcessing) {
                    log.debug(QStringLiteral("CommandQueue: Resetting processing command: %1 to failed."), command->command());
                    command->setState(CommandStateFailed);
                }
                loaded.append(std::move(command));
            }
        }
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("CommandQueue: load: exception: %1"), e.what());
    }
    // Replaces the whole list, also after a failure, so commands queued before load() are dropped
    // from memory.
    std::lock_guard lock(mutex_);
    commandArray_ = std::move(loaded);
}

// Must not be called with the queue lock held, as the save lock has to come first. Failures are
// logged, not returned, and leave the queue in memory as it is.
void CommandQueue::save() {
    SystemLogger& log = SystemLogger::instance();
    try {
        // The save lock spans the snapshot and the write, so saves reach the file in the order
        // of their snapshots and the last one holds the newest queue; the queue's own lock is held
        // for the snapshot alone, so that readers never wait on the disk.
        std::lock_guard saveLock(saveMutex_);
        log.debug(QStringLiteral("CommandQueue: save"));
        const QString path = commandQueueFilePath();
        QVariantList array;
        {
            std::lock_guard lock(mutex_);
            array.reserve(commandArray_.size());
            // Converted to plain dictionaries under the lock, so a later change to a command
            // cannot alter what is being written.
            for (const std::shared_ptr<Command>& command : commandArray_) array.append(command->dictionary());
        }
        if (array.isEmpty()) {
            // An absent file already stands for an empty queue, so the result of the removal is
            // not needed.
            QFile::remove(path);
            return;
        }
        log.info(QStringLiteral("CommandQueue: Saving command queue contents."));
        // The save lock is held here and is not re-entrant: a hook that saves, adds or removes on
        // this queue would block itself. An empty queue returns earlier and never reaches the
        // hook.
        if (saveHook_) saveHook_();
        if (!StateFile::write(path, array)) log.error(QStringLiteral("CommandQueue: Failed to save the command queue."));
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("CommandQueue: save: exception: %1"), e.what());
    }
}

void CommandQueue::setSaveHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(saveMutex_);
    saveHook_ = std::move(hook);
}

bool CommandQueue::append(const std::shared_ptr<Command>& command) {
    SystemLogger& log = SystemLogger::instance();
    log.info(QStringLiteral("CommandQueue: addCommand: %1"), nameOf(command));
    if (!command) return false;
    // What the file cannot hold never enters the queue: every later save would fail on it.
    if (const std::optional<QString> field = unstorableField(command->dictionary())) {
        log.error(QStringLiteral("CommandQueue: addCommand: the command's %1 cannot be stored; the command is not queued."), *field);
        return false;
    }
    // Only a console job (a non-empty job id) can equal a queued command: its texts are read once,
    // and each queued command's job id before its name.
    const std::optional<QString> name = command->command();
    const std::shared_ptr<CommandContext> context = command->context();
    const std::optional<QString> jobId = context ? context->jobId() : std::nullopt;
    const bool mayEqual = name && jobId && !jobId->isEmpty();
    // One lock spans the search and the append, so two threads adding equal commands cannot both
    // find the queue free of them.
    std::lock_guard lock(mutex_);
    for (qsizetype i = 0; mayEqual && i < commandArray_.size(); ++i) {
        const std::shared_ptr<CommandContext> queuedContext = commandArray_[i]->context();
        // With "scan" queued for job "7", another "scan" for "7" is refused, while "scan" for "8"
        // is appended. Two "scan" commands without a job id are both queued.
        if (queuedContext && queuedContext->jobId() == jobId && commandArray_[i]->command() == name) return false;
    }
    commandArray_.append(command);
    return true;
}

bool CommandQueue::addCommand(const std::shared_ptr<Command>& command) {
    const bool added = append(command);
    // append() has released the queue lock by now, as save() requires.
    if (added) save();
    return added;
}

bool CommandQueue::addCommand(const std::optional<QString>& command, const std::shared_ptr<CommandContext>& context,
                              const std::optional<QString>& data, qint64 state) {
    SystemLogger::instance().info(QStringLiteral("CommandQueue: addCommand: %1"), command);
    return addCommand(std::make_shared<Command>(command, context, data, state));
}

bool CommandQueue::addCommand(const std::optional<QString>& command, const std::shared_ptr<CommandContext>& context,
                              const std::optional<QString>& data) {
    SystemLogger::instance().info(QStringLiteral("CommandQueue: addCommand: %1"), command);
    // One save whatever the result: an added command is saved by it.
    const bool added = append(std::make_shared<Command>(command, context, data, CommandStatePending));
    save();
    return added;
}

bool CommandQueue::isCommandInQueue(const Command& command) const {
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<Command>& queued : commandArray_) {
        if (queued->isEqualToCommand(command)) return true;
    }
    return false;
}

bool CommandQueue::removeCommand(const std::shared_ptr<Command>& command) {
    SystemLogger::instance().info(QStringLiteral("CommandQueue: removeCommand: %1"), nameOf(command));
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        // Pointers are compared, so an equal but separate Command object is not removed.
        removed = command && commandArray_.removeAll(command) > 0;
    }
    if (!removed) {
        SystemLogger::instance().error(QStringLiteral("CommandQueue: removeCommand: Unable to remove command from queue."));
        return false;
    }
    save();
    return true;
}

bool CommandQueue::removeCommandAtIndex(qint64 index) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        // The range test and the removal share one lock, so the index cannot go stale between
        // them. It can still refer to another command than the caller saw earlier; removal by
        // object avoids that.
        removed = index >= 0 && index < commandArray_.size();
        if (removed) commandArray_.removeAt(index);
    }
    if (!removed) {
        SystemLogger::instance().error(
            QStringLiteral("CommandQueue: removeCommand: Unable to remove command from queue at index: %1."), index);
        return false;
    }
    save();
    return true;
}

bool CommandQueue::removeCommands(const QList<std::shared_ptr<Command>>& commands) {
    if (commands.isEmpty()) return false;
    {
        std::lock_guard lock(mutex_);
        // Objects that are not queued are skipped, and the save follows even when none was found.
        for (const std::shared_ptr<Command>& command : commands) commandArray_.removeAll(command);
    }
    save();
    return true;
}

// The file keeps its old contents until the next save, which deletes it if the queue is still
// empty.
void CommandQueue::removeAllCommands() {
    std::lock_guard lock(mutex_);
    commandArray_.clear();
}

bool CommandQueue::setCommandState(const std::shared_ptr<Command>& command, qint64 state) {
    if (!command) return false;
    std::lock_guard lock(mutex_);
    if (!commandArray_.contains(command)) {
        SystemLogger::instance().error(QStringLiteral("CommandQueue: setCommandState: Unable to set the command state!"));
        return false;
    }
    // Holders of the same object see the new state too, since the lists handed out share it. The
    // file gets it with the next save.
    command->setState(state);
    return true;
}

std::shared_ptr<Command> CommandQueue::commandAtIndex(qint64 index) const {
    std::lock_guard lock(mutex_);
    // With three commands, 0 to 2 are valid; -1 and 3 give null.
    return index >= 0 && index < commandArray_.size() ? commandArray_.at(index) : nullptr;
}

// Null on an empty queue, through the range test of commandAtIndex. The command stays queued.
std::shared_ptr<Command> CommandQueue::nextCommand() const { return commandAtIndex(0); }

std::shared_ptr<Command> CommandQueue::lastCommand() const {
    std::lock_guard lock(mutex_);
    return commandArray_.isEmpty() ? nullptr : commandArray_.last();
}

// Later additions and removals don't show in the returned list, but state changes do, because the
// Command objects are shared.
QList<std::shared_ptr<Command>> CommandQueue::commands() const {
    std::lock_guard lock(mutex_);
    return commandArray_;
}

QList<std::shared_ptr<Command>> CommandQueue::commandsForState(qint64 state) const {
    std::lock_guard lock(mutex_);
    QList<std::shared_ptr<Command>> matching;
    for (const std::shared_ptr<Command>& command : commandArray_) {
        if (command->state() == state) matching.append(command);
    }
    return matching;
}

std::shared_ptr<Command> CommandQueue::nextCommandForName(const QString& name, qint64 state) const {
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<Command>& command : commandArray_) {
        // Returns the oldest match. A command without a name never matches, not even an empty
        // name.
        if (command->command() == name && command->state() == state) return command;
    }
    return nullptr;
}

qint64 CommandQueue::count() const {
    std::lock_guard lock(mutex_);
    return commandArray_.size();
}

// Builds the matching list just to count it, so the number describes one moment under the lock.
qint64 CommandQueue::countForState(qint64 state) const { return commandsForState(state).size(); }

bool CommandQueue::isTaskQueued(const ScheduledTaskIdentity& task) const {
    const std::optional<QString> name = task.command();
    const std::optional<QString> taskID = task.taskID();
    // A console job carries an empty schedule id: an empty task id names no run.
    if (!name || !taskID || taskID->isEmpty()) return false;
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<Command>& command : commandArray_) {
        const std::shared_ptr<CommandContext> context = command->context();
        // Both name and schedule id must match, in whatever state the command is: a finished or
        // failed entry counts until it is removed.
        if (command->command() == name && context && context->scheduleId() == taskID) return true;
    }
    return false;
}
