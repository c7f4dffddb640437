// Started by the request-store tests: adds records to the store file named by its first argument,
// as many as its second argument says, printing each record's guid once add has returned. The
// test kills it with SIGKILL while it adds.
#include <QByteArray>
#include <cstdio>
#include <cstdlib>

#include "cloud/WebServiceStore.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    WebServiceStore store(QString::fromLocal8Bit(argv[1]));
    const long count = std::strtol(argv[2], nullptr, 10);
    for (long i = 0; i < count; ++i) {
        const std::shared_ptr<RequestEntry> record = RequestEntry::requestEntry();
        record->setResultType(7);
        record->setEventName(QStringLiteral("event.command.success"));
        record->setData(QStringLiteral("{\"n\":%1}").arg(i));
        store.add(record);
        std::printf("%s\n", record->guid().value_or(QString()).toLatin1().constData());
        std::fflush(stdout);
    }
    return 0;
}
