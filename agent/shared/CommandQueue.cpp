#include "agent/shared/CommandQueue.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <exception>

#include "foundation/FileEncryption.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KeyedArchive.h"
#include "foundation/PathCodec.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"

namespace {

const QString kDefaultFileName = QStringLiteral("queuedCommands.dat");

const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSArray"), QStringLiteral("NSDictionary"),
                                          QStringLiteral("NSString"), QStringLiteral("NSNumber")};
    return classes;
}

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
            if (auto inner = unstorableField(it.value().toMap(), key + QLatin1Char('.'))) return inner;
        }
    }
    return std::nullopt;
}

}  // namespace

CommandQueue& CommandQueue::instance() {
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
    const std::optional<QString> name = queueName();
    return StateFile::dataFilePath(name && !name->isEmpty() ? *name + QStringLiteral(".dat") : kDefaultFileName);
}

QueueDatabase* CommandQueue::databaseInTurn() {
    if (!databaseTried_) {
        databaseTried_ = true;
        std::shared_ptr<QueueDatabase> database = QueueDatabase::openInFolder(QFileInfo(commandQueueFilePath()).path());
        if (database->isOpen()) database_ = std::move(database);
    }
    return database_.get();
}

QString CommandQueue::queueKey() const { return queueName().value_or(QString()); }

QByteArray CommandQueue::recordOf(const Command& command) {
    const QByteArray archive = KeyedArchive::archivedData(command.dictionary());
    if (archive.isEmpty()) return {};
    return FileEncryption::encryptData(archive).value_or(QByteArray());
}

WriteTurns::Turn CommandQueue::takeTurn() {
    std::lock_guard lock(mutex_);
    return turns_.take();
}

bool CommandQueue::writeInTurn(const std::function<bool(QueueDatabase::Transaction&)>& body) {
    QueueDatabase* database = databaseInTurn();
    if (!database) return false;
    const QList<qint64> removals = unsavedRemovals_;
    QString error;
    const bool written = database->write(
        [&](QueueDatabase::Transaction& transaction) {
            for (qint64 row : removals) transaction.exec("DELETE FROM commands WHERE id = ?", {row});
            const bool wanted = body(transaction);
            if (saveHook_) saveHook_();
            return wanted;
        },
        &error);
    if (written) {
        unsavedRemovals_.clear();
    } else {
        SystemLogger::instance().error(QStringLiteral("CommandQueue: Failed to save the command queue."));
        SystemLogger::instance().exception(QStringLiteral("CommandQueue: save: exception: %1"), error);
    }
    return written;
}

void CommandQueue::load() {
    SystemLogger& log = SystemLogger::instance();
    log.debug(QStringLiteral("CommandQueue: load"));
    WriteTurns::Turn turn = [&] {
        std::lock_guard lock(mutex_);
        commandArray_.clear();
        return turns_.take();
    }();
    turn.begin();
    rows_.clear();
    unsavedRemovals_.clear();
    database_.reset();
    databaseTried_ = false;
    QList<std::shared_ptr<Command>> loaded;
    if (QueueDatabase* database = databaseInTurn()) {
        QList<qint64> unreadable;
        database->read([&](QueueDatabase::Transaction& transaction) {
            const QList<QueueDatabase::Row> rows =
                transaction.query("SELECT id, state, record FROM commands WHERE queue = ? ORDER BY id", {queueKey()});
            if (!rows.isEmpty()) log.debug(QStringLiteral("Loading queued commands: %1"), rows.size());
            for (const QueueDatabase::Row& row : rows) {
                const qint64 id = row.value(0).toLongLong();
                const std::optional<QByteArray> archive = FileEncryption::decryptData(row.value(2).toByteArray());
                QString reason = QStringLiteral("cannot be decrypted");
                std::optional<QVariant> value;
                if (archive) value = KeyedArchive::unarchivedObject(*archive, allowedClasses(), &reason);
                if (!value || value->typeId() != QMetaType::QVariantMap) {
                    if (value) reason = QStringLiteral("not a dictionary");
                    log.error(QStringLiteral("CommandQueue: load: the stored command %1 cannot be read (%2); it is removed."), id,
                              reason);
                    unreadable.append(id);
                    continue;
                }
                const QVariantMap dictionary = value->toMap();
                log.debug(QStringLiteral("CommandQueue: command: %1"), dictionary);
                auto command = std::make_shared<Command>(dictionary);
                // The row's state is the one saved last.
                command->setState(row.value(1).toLongLong());
                if (command->state() == CommandStateProcessing) {
                    log.debug(QStringLiteral("CommandQueue: Resetting processing command: %1 to failed."), command->command());
                    command->setState(CommandStateFailed);
                }
                rows_.insert(command.get(), id);
                loaded.append(std::move(command));
            }
        });
        unsavedRemovals_ = unreadable;
        if (!unreadable.isEmpty()) writeInTurn([](QueueDatabase::Transaction&) { return true; });
    }
    loaded.append(takeOverFileInTurn(commandQueueFilePath()));
    std::lock_guard lock(mutex_);
    commandArray_ = std::move(loaded);
}

QList<std::shared_ptr<Command>> CommandQueue::takeOverFileInTurn(const QString& path) {
    SystemLogger& log = SystemLogger::instance();
    if (!FileSystemCalls::targetStatus(path)) return {};
    QFile file;
    QByteArray bytes;
    if (FileSystemCalls::openRegularFile(path, file)) bytes = file.readAll();
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    const QString key = QStringLiteral("taken-over:") + QFileInfo(path).fileName();
    QueueDatabase* database = databaseInTurn();
    if (database && database->metaValue(key) == digest) {
        // Written into the database before; only its removal was cut short.
        StateFile::remove(path);
        return {};
    }
    QList<std::shared_ptr<Command>> loaded;
    bool readable = true;
    try {
        const StateFile::Contents contents = StateFile::read(path, allowedClasses());
        if (contents.status == StateFile::Status::Failed) {
            log.exception(QStringLiteral("CommandQueue: load: exception: %1"), contents.reason);
            readable = false;
        } else if (contents.ok() && contents.root.typeId() != QMetaType::QVariantList) {
            log.exception(QStringLiteral("CommandQueue: load: exception: %1"), QStringLiteral("the root is not a list"));
            readable = false;
        } else if (contents.ok()) {
            const QVariantList array = contents.root.toList();
            if (!array.isEmpty()) log.debug(QStringLiteral("Loading queued commands: %1"), array.size());
            for (const QVariant& entry : array) {
                if (entry.typeId() != QMetaType::QVariantMap) {
                    log.exception(QStringLiteral("CommandQueue: load: exception: %1"),
                                  QStringLiteral("a queued command is not a dictionary"));
                    readable = false;
                    break;
                }
                const QVariantMap dictionary = entry.toMap();
                log.debug(QStringLiteral("CommandQueue: command: %1"), dictionary);
                auto command = std::make_shared<Command>(dictionary);
                if (command->state() == CommandStateProcessing) {
                    log.debug(QStringLiteral("CommandQueue: Resetting processing command: %1 to failed."), command->command());
                    command->setState(CommandStateFailed);
                }
                loaded.append(std::move(command));
            }
        }
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("CommandQueue: load: exception: %1"), e.what());
        readable = false;
    }
    // An unreadable file with nothing read from it stays where it is, as it always did.
    if (!readable && loaded.isEmpty()) return {};
    QHash<const Command*, qint64> stored;
    const bool committed = writeInTurn([&](QueueDatabase::Transaction& transaction) {
        stored.clear();
        for (const std::shared_ptr<Command>& command : loaded) {
            const QByteArray record = recordOf(*command);
            if (record.isEmpty()) continue;
            const std::shared_ptr<CommandContext> context = command->context();
            const std::optional<qint64> row =
                transaction.insert("INSERT INTO commands(queue, job_id, state, record) VALUES(?, ?, ?, ?)",
                                   {queueKey(), context ? context->jobId().value_or(QString()) : QString(), command->state(), record});
            if (row) stored.insert(command.get(), *row);
        }
        return transaction.exec("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)", {key, digest});
    });
    if (committed) {
        log.info(QStringLiteral("CommandQueue: took over %1 commands of %2"), loaded.size(), PathCodec::display(path));
        StateFile::remove(path);
        for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) rows_.insert(it.key(), it.value());
    }
    return loaded;
}

void CommandQueue::save() {
    SystemLogger& log = SystemLogger::instance();
    log.debug(QStringLiteral("CommandQueue: save"));
    QList<std::shared_ptr<Command>> snapshot;
    WriteTurns::Turn turn = [&] {
        std::lock_guard lock(mutex_);
        snapshot = commandArray_;
        return turns_.take();
    }();
    turn.begin();
    if (!snapshot.isEmpty()) log.info(QStringLiteral("CommandQueue: Saving command queue contents."));
    QHash<const Command*, qint64> stored;
    const bool saved = writeInTurn([&](QueueDatabase::Transaction& transaction) {
        stored.clear();
        transaction.exec("DELETE FROM commands WHERE queue = ?", {queueKey()});
        for (const std::shared_ptr<Command>& command : snapshot) {
            const std::shared_ptr<CommandContext> context = command->context();
            const std::optional<qint64> row =
                transaction.insert("INSERT INTO commands(queue, job_id, state, record) VALUES(?, ?, ?, ?)",
                                   {queueKey(), context ? context->jobId().value_or(QString()) : QString(), command->state(),
                                    recordOf(*command)});
            if (row) stored.insert(command.get(), *row);
        }
        return true;
    });
    if (saved) rows_ = stored;
}

void CommandQueue::setSaveHookForTesting(std::function<void()> hook) {
    WriteTurns::Turn turn = takeTurn();
    turn.begin();
    saveHook_ = std::move(hook);
}

bool CommandQueue::append(const std::shared_ptr<Command>& command) {
    SystemLogger& log = SystemLogger::instance();
    log.info(QStringLiteral("CommandQueue: addCommand: %1"), nameOf(command));
    if (!command) return false;
    // What the archive cannot hold never enters the queue.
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
    const QByteArray record = recordOf(*command);
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        for (qsizetype i = 0; mayEqual && i < commandArray_.size(); ++i) {
            const std::shared_ptr<CommandContext> queuedContext = commandArray_[i]->context();
            if (queuedContext && queuedContext->jobId() == jobId && commandArray_[i]->command() == name) return false;
        }
        commandArray_.append(command);
        turn.emplace(turns_.take());
    }
    turn->begin();
    std::optional<qint64> row;
    writeInTurn([&](QueueDatabase::Transaction& transaction) {
        row = transaction.insert("INSERT INTO commands(queue, job_id, state, record) VALUES(?, ?, ?, ?)",
                                 {queueKey(), jobId.value_or(QString()), command->state(), record});
        QueueDatabase::jobHandedToQueue(transaction, jobId.value_or(QString()));
        return bool(row);
    });
    if (row) rows_.insert(command.get(), *row);
    return true;
}

bool CommandQueue::addCommand(const std::shared_ptr<Command>& command) { return append(command); }

bool CommandQueue::addCommand(const std::optional<QString>& command, const std::shared_ptr<CommandContext>& context,
                              const std::optional<QString>& data, qint64 state) {
    SystemLogger::instance().info(QStringLiteral("CommandQueue: addCommand: %1"), command);
    return addCommand(std::make_shared<Command>(command, context, data, state));
}

bool CommandQueue::addCommand(const std::optional<QString>& command, const std::shared_ptr<CommandContext>& context,
                              const std::optional<QString>& data) {
    SystemLogger::instance().info(QStringLiteral("CommandQueue: addCommand: %1"), command);
    return append(std::make_shared<Command>(command, context, data, CommandStatePending));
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
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        if (command && commandArray_.removeAll(command) > 0) turn.emplace(turns_.take());
    }
    if (!turn) {
        SystemLogger::instance().error(QStringLiteral("CommandQueue: removeCommand: Unable to remove command from queue."));
        return false;
    }
    turn->begin();
    deleteRowsInTurn({command});
    return true;
}

bool CommandQueue::removeCommandAtIndex(qint64 index) {
    std::shared_ptr<Command> command;
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        if (index >= 0 && index < commandArray_.size()) {
            command = commandArray_.takeAt(index);
            turn.emplace(turns_.take());
        }
    }
    if (!turn) {
        SystemLogger::instance().error(
            QStringLiteral("CommandQueue: removeCommand: Unable to remove command from queue at index: %1."), index);
        return false;
    }
    turn->begin();
    deleteRowsInTurn({command});
    return true;
}

bool CommandQueue::removeCommands(const QList<std::shared_ptr<Command>>& commands) {
    if (commands.isEmpty()) return false;
    QList<std::shared_ptr<Command>> removed;
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        for (const std::shared_ptr<Command>& command : commands) {
            if (commandArray_.removeAll(command) > 0) removed.append(command);
        }
        turn.emplace(turns_.take());
    }
    turn->begin();
    deleteRowsInTurn(removed);
    return true;
}

void CommandQueue::deleteRowsInTurn(const QList<std::shared_ptr<Command>>& removed) {
    QList<qint64> rows;
    for (const std::shared_ptr<Command>& command : removed) {
        if (rows_.contains(command.get())) rows.append(rows_.take(command.get()));
    }
    if (rows.isEmpty() && unsavedRemovals_.isEmpty()) return;
    writeInTurn([&](QueueDatabase::Transaction& transaction) {
        for (qint64 row : rows) transaction.exec("DELETE FROM commands WHERE id = ?", {row});
        return true;
    });
}

void CommandQueue::removeAllCommands() {
    QList<std::shared_ptr<Command>> removed;
    WriteTurns::Turn turn = [&] {
        std::lock_guard lock(mutex_);
        removed = std::move(commandArray_);
        commandArray_.clear();
        return turns_.take();
    }();
    turn.begin();
    for (const std::shared_ptr<Command>& command : removed) {
        if (rows_.contains(command.get())) unsavedRemovals_.append(rows_.take(command.get()));
    }
}

bool CommandQueue::setCommandState(const std::shared_ptr<Command>& command, qint64 state) {
    if (!command) return false;
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        if (!commandArray_.contains(command)) {
            SystemLogger::instance().error(QStringLiteral("CommandQueue: setCommandState: Unable to set the command state!"));
            return false;
        }
        command->setState(state);
        turn.emplace(turns_.take());
    }
    // Saved at once: a command its plugin took is running, not pending, after a kill.
    turn->begin();
    if (const auto row = rows_.constFind(command.get()); row != rows_.constEnd()) {
        const qint64 id = *row;
        writeInTurn([&](QueueDatabase::Transaction& transaction) {
            return transaction.exec("UPDATE commands SET state = ? WHERE id = ?", {state, id});
        });
    }
    return true;
}

std::shared_ptr<Command> CommandQueue::commandAtIndex(qint64 index) const {
    std::lock_guard lock(mutex_);
    return index >= 0 && index < commandArray_.size() ? commandArray_.at(index) : nullptr;
}

std::shared_ptr<Command> CommandQueue::nextCommand() const { return commandAtIndex(0); }

std::shared_ptr<Command> CommandQueue::lastCommand() const {
    std::lock_guard lock(mutex_);
    return commandArray_.isEmpty() ? nullptr : commandArray_.last();
}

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
        if (command->command() == name && command->state() == state) return command;
    }
    return nullptr;
}

qint64 CommandQueue::count() const {
    std::lock_guard lock(mutex_);
    return commandArray_.size();
}

qint64 CommandQueue::countForState(qint64 state) const { return commandsForState(state).size(); }

bool CommandQueue::isTaskQueued(const ScheduledTaskIdentity& task) const {
    const std::optional<QString> name = task.command();
    const std::optional<QString> taskID = task.taskID();
    // A console job carries an empty schedule id: an empty task id names no run.
    if (!name || !taskID || taskID->isEmpty()) return false;
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<Command>& command : commandArray_) {
        const std::shared_ptr<CommandContext> context = command->context();
        if (command->command() == name && context && context->scheduleId() == taskID) return true;
    }
    return false;
}

bool CommandQueue::writeFileForm(const QString& databasePath, const QString& target, const QString& queueName) {
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath);
    if (!database->isOpen()) return false;
    QVariantList array;
    database->read([&](QueueDatabase::Transaction& transaction) {
        for (const QueueDatabase::Row& row :
             transaction.query("SELECT state, record FROM commands WHERE queue = ? ORDER BY id", {queueName})) {
            const std::optional<QByteArray> archive = FileEncryption::decryptData(row.value(1).toByteArray());
            if (!archive) continue;
            const std::optional<QVariant> value = KeyedArchive::unarchivedObject(*archive, allowedClasses());
            if (!value || value->typeId() != QMetaType::QVariantMap) continue;
            QVariantMap dictionary = value->toMap();
            dictionary.insert(QStringLiteral("state"), row.value(0).toLongLong());
            array.append(dictionary);
        }
    });
    return !array.isEmpty() && StateFile::write(target, array);
}

void CommandQueue::close() {
    WriteTurns::Turn turn = takeTurn();
    turn.begin();
    database_.reset();
    databaseTried_ = true;
    rows_.clear();
}
