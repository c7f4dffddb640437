// The RRULE parser and the scheduled task's arithmetic against arbitrary rule texts in three
// zones: nothing may crash or hang, and every property of RRuleParserCheck.h must hold.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "RRuleParserCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString failure = RRuleParserCheck::failureOfInput(input);
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "%s\n", failure.toUtf8().constData());
        std::abort();
    }
    return 0;
}
