/*
 * Answers questions about the machine from a temporary folder and from fields the test sets, with
 * a helper that builds interface entries.
 */
#include "support/FakeSystemProbe.h"

#include <QDir>
#include <QFileInfo>

#include "support/TestSupport.h"

namespace TestSupport {

// dir_ is declared before root_, so the folder exists when its symlinks are resolved;
// canonicalFilePath() is empty for a missing path.
FakeSystemProbe::FakeSystemProbe()
    : dir_(QDir::tempPath() + "/kelvora-probe-root-XXXXXX"), root_(QFileInfo(dir_.path()).canonicalFilePath()) {}

std::optional<QString> FakeSystemProbe::canonicalName(const QString& hostName) const {
    Q_UNUSED(hostName);
    return canonical;
}

void FakeSystemProbe::writeFile(const QString& absolutePath, const QByteArray& bytes) const {
    TestSupport::writeFile(path(absolutePath), bytes);
}

ProbedInterface probedInterface(const QString& name, unsigned index, const QString& mac, const QStringList& ipv4,
                                bool physical) {
    ProbedInterface entry;
    entry.name = name;
    entry.index = index;
    // "00:1a" loses its colon and becomes the two bytes 00 and 1a; "" gives an empty array.
    entry.hardwareAddress = QByteArray::fromHex(mac.toLatin1().replace(':', ""));
    entry.ipv4Addresses = ipv4;
    entry.physical = physical;
    return entry;
}

}  // namespace TestSupport
