/*
 * Writes and reads zip files by running python scripts from the source tree, with JSON passing
 * between the two sides. makeZip hands its entries over as a command-line argument, and readZip
 * parses the script's standard output. Both block for up to 60 seconds and count a timeout, a
 * crash or a non-zero exit code as failure.
 */
#include "support/ZipFixture.h"

#include <QJsonDocument>
#include <QProcess>

#include "foundation/JSONSerialization.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace TestSupport {

QVariantMap zipEntry(const QString& name, const QString& data, const QString& type) {
    return {{QStringLiteral("name"), name}, {QStringLiteral("data"), data}, {QStringLiteral("type"), type}};
}

bool makeZip(const QString& path, const QVariantList& entries, const QString& tree, const QString& prefix) {
    QStringList arguments{sourceDir() + QStringLiteral("/tests/peers/make_zip.py"), path, QStringLiteral("--entries"),
                          QString::fromUtf8(JSONSerialization::dataWithJSONObject(entries, QJsonDocument::Compact)
                                                .value_or(QByteArrayLiteral("[]")))};
    // The prefix goes along only with a tree; without one it has no effect.
    if (!tree.isEmpty()) arguments << QStringLiteral("--tree") << tree << QStringLiteral("--prefix") << prefix;
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    writer.start(PeerProcess::python3(), arguments);
    return writer.waitForFinished(60000) && writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0;
}

std::optional<QList<ReadZipEntry>> readZip(const QString& path) {
    QProcess reader;
    // Only the error channel is forwarded: standard output carries the JSON parsed below and would
    // not be readable here if it were forwarded as in makeZip.
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reader.start(PeerProcess::python3(), {sourceDir() + QStringLiteral("/tests/peers/read_zip.py"), path});
    if (!reader.waitForFinished(60000) || reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0)
        return std::nullopt;
    const std::optional<QVariant> list = JSONSerialization::JSONObjectWithData(reader.readAllStandardOutput());
    if (!list || list->typeId() != QMetaType::QVariantList) return std::nullopt;
    QList<ReadZipEntry> entries;
    for (const QVariant& item : list->toList()) {
        const QVariantMap entry = item.toMap();
        // Contents travel as base64 because a JSON string cannot hold arbitrary bytes. A missing
        // key turns into an empty value or 0 rather than a failure.
        entries.append({entry.value(QStringLiteral("name")).toString(),
                         QByteArray::fromBase64(entry.value(QStringLiteral("data_base64")).toString().toLatin1()),
                         entry.value(QStringLiteral("method")).toInt(), entry.value(QStringLiteral("flags")).toInt()});
    }
    return entries;
}

}  // namespace TestSupport
