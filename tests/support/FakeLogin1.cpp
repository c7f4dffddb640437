/*
 * Runs a login1 peer as a separate process on a private bus. Commands go to it as lines; its
 * records serve both as answers to them and as the list of calls.
 */
#include "support/FakeLogin1.h"

#include <optional>

#include "support/PrivateBus.h"
#include "support/TestSupport.h"

namespace TestSupport {

QString FakeLogin1::program() { return binaryDir() + "/tests/peers/fake-login1/kelvora_fake_login1"; }

bool FakeLogin1::start(const PrivateBus& bus) {
    return !bus.address().isEmpty() && process_.startUntilLine(program(), {bus.address()}, "ready");
}

bool FakeLogin1::command(const QByteArray& line, int timeoutMs) {
    // Taken before writing, or a quick answer could land below the starting index and be missed.
    const qsizetype before = records().size();
    if (!process_.writeLine(line)) return false;
    if (line == "quit") return true;
    // Every other command answers with one line once it has taken effect, or with an error line;
    // calls may be recorded in between.
    std::optional<bool> answer;
    waitUntil(
        [&] {
            const QList<QVariantMap> all = records();
            // Each poll rescans from the same index: with before = 3, a call at 3 is passed over
            // and an error at 4 answers false.
            for (qsizetype i = before; i < all.size() && !answer; ++i) {
                if (all[i].contains("command") || all[i].contains("signal")) {
                    answer = true;
                } else if (all[i].contains("error") && !all[i].contains("call")) {
                    answer = false;
                }
            }
            return answer.has_value();
        },
        timeoutMs);
    // A timeout counts as a refusal.
    return answer.value_or(false);
}

QList<QVariantMap> FakeLogin1::calls(const QString& name) {
    QList<QVariantMap> found;
    for (const QVariantMap& record : records()) {
        if (record.value("call").toString() == name) found.append(record);
    }
    return found;
}

bool FakeLogin1::waitForCalls(const QString& name, int count, int timeoutMs) {
    // Earlier calls count too: after two, waiting for another needs count 3.
    return waitUntil([&] { return calls(name).size() >= count; }, timeoutMs);
}

}  // namespace TestSupport
