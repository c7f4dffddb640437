// Who is logged in at the console, for the main thread, which must never wait for the answer: the
// console user (ConsoleUser::current()) is asked on a thread of the watch's own, and the answer is
// kept. A kept answer holds until the system announces a change; where the answer came from a
// source that announces nothing, it holds for a second. Asking again is a request: at most one
// question runs at a time, and a change announced meanwhile asks once more after it.
//
// One watch lives on one thread (the main thread), which hears its answers.
#pragma once

#include <QObject>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/AgentClock.h"
#include "platform/ConsoleUser.h"

class ConsoleUserWatch : public QObject {
public:
    explicit ConsoleUserWatch(std::shared_ptr<AgentClock> clock = AgentClock::systemClock());
    // Waits for a question under way.
    ~ConsoleUserWatch() override;

    // The kept answer holds now: it is known, no change was announced since, and it came from a
    // source that announces changes or is younger than kMaxAgeSecs.
    bool isCurrent() const;
    // The kept answer: nullopt when nobody is at the console or nothing is known yet.
    const std::optional<ConsoleUser::User>& user() const { return user_; }
    // Asks again, unless a question runs.
    void refresh();
    // Called on this thread when an answer has come in and is current.
    void setAnswered(std::function<void()> answered) { answered_ = std::move(answered); }
    // How many questions were asked.
    int questions() const { return questions_; }

    static constexpr double kMaxAgeSecs = 1.0;

private:
    void changeAnnounced();
    void answer(const std::optional<ConsoleUser::User>& user, bool announces);

    const std::shared_ptr<AgentClock> clock_;
    std::function<void()> answered_;
    std::optional<ConsoleUser::User> user_;
    bool known_ = false;
    bool announces_ = false;
    bool changed_ = false;
    bool asking_ = false;
    bool askAgain_ = false;
    double answeredAt_ = 0;
    int questions_ = 0;
    // The source whose changes are heard, and whether it announces any.
    std::shared_ptr<ConsoleUser> watched_;
    bool watching_ = false;
    QThreadPool pool_;
};
