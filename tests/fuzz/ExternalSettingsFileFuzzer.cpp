// The reader of the external settings file against arbitrary bytes: it must never crash or hang,
// every line it gives is one key and one value without "=" or a line break, and the lines written
// back as a file read back the same.
#include <QByteArray>
#include <QStringList>
#include <cstdint>
#include <cstdlib>

#include "agent/ExternalSettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QList<ExternalSettingsFile::Line> lines = ExternalSettingsFile::read(bytes);
    QStringList written;
    for (const ExternalSettingsFile::Line& line : lines) {
        for (const QString& part : {line.key, line.value}) {
            if (part.contains(QLatin1Char('=')) || part.contains(QLatin1Char('\n'))) std::abort();
        }
        written.append(line.key + QLatin1Char('=') + line.value);
    }
    const QList<ExternalSettingsFile::Line> reread = ExternalSettingsFile::read(written.join(QLatin1Char('\n')).toUtf8());
    if (reread.size() != lines.size()) std::abort();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (reread[i].row != lines[i].row || reread[i].key != lines[i].key || reread[i].value != lines[i].value) std::abort();
    }
    return 0;
}
