/*
 * Keeps the last known console user, so that readers need not wait for the system. refresh puts
 * one question at a time to a single worker thread, and answer stores the result back on this
 * object's thread. An announced change makes the stored answer stale and leads to another
 * question.
 */
#include "platform/ConsoleUserWatch.h"

ConsoleUserWatch::ConsoleUserWatch(std::shared_ptr<AgentClock> clock) : clock_(std::move(clock)) {
    pool_.setMaxThreadCount(1);
}

ConsoleUserWatch::~ConsoleUserWatch() { pool_.waitForDone(); }

bool ConsoleUserWatch::isCurrent() const {
    if (!known_ || changed_ || asking_) return false;
    // Without announcements an answer ages, and at exactly kMaxAgeSecs it is already stale.
    return announces_ || clock_->bootTime() - answeredAt_ < kMaxAgeSecs;
}

void ConsoleUserWatch::refresh() {
    if (asking_) return;
    const std::shared_ptr<ConsoleUser> source = ConsoleUser::current();
    if (source != watched_) {
        watched_ = source;
        watching_ = source && source->watchChanges(this, [this] { changeAnnounced(); });
    }
    asking_ = true;
    askAgain_ = false;
    ++questions_;
    // The pool is waited for before this object goes, so the answer's way back stays valid.
    pool_.start([this, source] {
        const std::optional<ConsoleUser::User> user = source ? source->user() : std::nullopt;
        const bool announces = source && source->announcesChanges();
        QMetaObject::invokeMethod(
            this, [this, user, announces] { answer(user, announces); }, Qt::QueuedConnection);
    });
}

void ConsoleUserWatch::changeAnnounced() {
    changed_ = true;
    if (asking_)
        askAgain_ = true;
    else
        refresh();
}

void ConsoleUserWatch::answer(const std::optional<ConsoleUser::User>& user, bool announces) {
    asking_ = false;
    user_ = user;
    known_ = true;
    // If watchChanges returned false, no announcement would arrive here, so the answer must age.
    announces_ = announces && watching_;
    answeredAt_ = clock_->bootTime();
    // A change announced while the question ran may be newer than this answer.
    if (askAgain_) {
        // changed_ stays true, so this interim answer never counts as current and answered_ waits
        // for the next.
        refresh();
        return;
    }
    changed_ = false;
    if (answered_) answered_();
}
