/*
 * Turns a command into its dictionary form and back, and tells duplicate jobs apart. dictionary()
 * keeps its last result beside the context form it was built from, and reuses it until a setter
 * clears it or the context hands out a new form.
 */
#include "agent/shared/Command.h"

#include "agent/shared/RecordFields.h"
#include "foundation/DictionaryExtensions.h"

namespace {
const QString kCommandKey = QStringLiteral("command");
const QString kContextKey = QStringLiteral("context");
const QString kDataKey = QStringLiteral("data");
const QString kStateKey = QStringLiteral("state");
}  // namespace

Command::Command(const std::optional<QString>& command, std::shared_ptr<CommandContext> context,
                 const std::optional<QString>& data, qint64 state)
    : command_(command), context_(std::move(context)), data_(data), state_(state) {}

Command::Command(const QVariantMap& dictionary)
    : command_(RecordFields::textForKey(dictionary, kCommandKey)),
      context_(std::make_shared<CommandContext>(dictionary.value(kContextKey).toMap())),
      data_(RecordFields::textForKey(dictionary, kDataKey)),
      state_(DictionaryExtensions::integerForKey(dictionary, kStateKey)) {}

QVariantMap Command::dictionary() const {
    // Read before the lock below: context() takes the same mutex, which cannot be locked twice by
    // one thread.
    const std::shared_ptr<CommandContext> context = this->context();
    const QVariantMap contextDictionary = context ? context->dictionary() : QVariantMap();
    std::lock_guard lock(mutex_);
    // Sharing is tested by identity of the map's data, which is cheap; two absent contexts give
    // two null maps and count as shared.
    if (dictionary_ && context == context_ && contextDictionary.isSharedWith(contextDictionary_)) return *dictionary_;
    QVariantMap dictionary;
    if (command_) dictionary.insert(kCommandKey, *command_);
    if (context_) dictionary.insert(kContextKey, context == context_ ? contextDictionary : context_->dictionary());
    if (data_) dictionary.insert(kDataKey, *data_);
    dictionary.insert(kStateKey, state_);
    // If setContext() came in between, the form and contextDictionary no longer belong together,
    // so the result is returned but not kept.
    if (context == context_) {
        dictionary_ = dictionary;
        contextDictionary_ = contextDictionary;
    }
    return dictionary;
}

bool Command::isEqualToCommand(const Command& other) const {
    const std::optional<QString> name = command();
    if (!name || name != other.command()) return false;
    const std::shared_ptr<CommandContext> context = this->context();
    const std::shared_ptr<CommandContext> otherContext = other.context();
    if (!context || !otherContext) return false;
    const std::optional<QString> jobId = context->jobId();
    return jobId && !jobId->isEmpty() && jobId == otherContext->jobId();
}
