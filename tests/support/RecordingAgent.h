// A controller for in-process tests that writes what it sends out into the fakes' call log, in
// the order it happens: every event and result it hands to the request store
// ("event <name> job=<job id>", "result <type>"), the icon states and the popups it sends the user
// agent ("icon(<0|1>)", "popup(<title>|<message>)"). With `recordLog`, the program's log lines go
// there too ("log <line>"), so that a test can check the order of calls, events and lines at once.
#pragma once

#include <QList>
#include <QVariantMap>
#include <memory>

#include "agent/controller/OrvestaAgent.h"
#include "support/FakeAgentServices.h"

namespace TestSupport {

class RecordingAgent : public OrvestaAgent {
public:
    // An event as it reached the request store.
    struct Event {
        QString name;
        std::optional<QString> jobId;
        // The event document's "event_details"; empty when it has none.
        QVariantMap details;
    };

    static std::shared_ptr<RecordingAgent> create(AgentServices services, std::shared_ptr<CallLog> log,
                                                  std::shared_ptr<AgentClock> clock, AgentSettings& settings,
                                                  CommandQueue& commandQueue, OrvestaWebService& orvestaWebService);
    ~RecordingAgent() override;

    // The program's log lines join the call log until the controller is gone.
    void recordLog();
    // From now on the icon states and popups are sent to the user agent as the controller sends
    // them, instead of being recorded.
    void sendUserAgentNotices() { sendUserAgentNotices_ = true; }
    // From now on the events and results also reach the request store, as the controller stores
    // them (which notes the jobs' starts and ends among the jobs in hand).
    void storeRecords() { storeRecords_ = true; }

    QList<Event> events() const;
    // A result (not an event) as it reached the request store.
    struct Result {
        int32_t type;
        QVariantMap document;  // its JSON text read back; empty when it is not a JSON object
    };
    QList<Result> results() const;
    // "<name> job=<job id>" of every event, in order.
    QStringList eventLines() const;

    void postResultsToOrvestaAsync(const std::shared_ptr<CommandContext>& context, int32_t type,
                                   const std::optional<QString>& results) override;
    void setUserAgentIconState(bool show) override;
    void showUserAgentPopupMessage(const std::optional<QString>& title, int32_t type,
                                   const std::optional<QString>& message) override;

private:
    RecordingAgent(AgentServices services, std::shared_ptr<CallLog> log, std::shared_ptr<AgentClock> clock,
                   AgentSettings& settings, CommandQueue& commandQueue, OrvestaWebService& orvestaWebService);

    const std::shared_ptr<CallLog> log_;
    mutable std::mutex mutex_;
    QList<Event> events_;
    QList<Result> results_;
    bool recordingLog_ = false;
    bool sendUserAgentNotices_ = false;
    bool storeRecords_ = false;
};

}  // namespace TestSupport
