/*
 * Drives a Python script in a child process, which holds the other end of the socket. start()
 * launches it and waits for its "ready" line; after that, commands go to it as lines of JSON and
 * its events come back the same way. The questions about closing, sending and messages each scan
 * the output again from the beginning, so asking twice consumes nothing. The waits simply repeat
 * such a scan until it is satisfied or the time is up.
 */
#include "UserAgentPeer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <unistd.h>

#include "support/ProcessTie.h"
#include "support/TestSupport.h"

namespace UserAgentPeers {

bool openToEveryone(const QString& folder, const QString& root) {
    if (!QDir().mkpath(folder)) return false;
    const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther;
    // Climbs from the folder to the root: for /r/a/b under /r it opens b, then a, then r, and
    // stops. A folder outside the root ends the loop at once with nothing changed but the folder
    // made.
    for (QString path = QFileInfo(folder).absoluteFilePath(); path.startsWith(root); path = QFileInfo(path).path()) {
        if (!QFile::setPermissions(path, open)) return false;
        if (path == root) break;
    }
    return true;
}

// The value is inserted as it stands, so it has to be valid JSON already.
QByteArray archivePart(const QByteArray& valueJson) { return R"({"archive":)" + valueJson + "}"; }
// Base64 carries bytes that JSON text cannot: "hi" becomes {"raw":"aGk="}.
QByteArray rawPart(const QByteArray& bytes) { return R"({"raw":")" + bytes.toBase64() + "\"}"; }

QString UserAgentPeer::script() { return TestSupport::sourceDir() + "/tests/peers/ua_client.py"; }

bool UserAgentPeer::start(const QString& mode, const QString& socketPath, std::optional<uid_t> uid, const QString& copyFolder,
                          const QStringList& more) {
    QString program = TestSupport::PeerProcess::python3();
    QStringList arguments = QStringList{script(), mode, socketPath} + more;
    if (uid) {
        const QString copy = copyFolder + "/ua_client.py";
        // QFile::copy does not overwrite, so a copy from an earlier start has to go first. The
        // result is ignored because there may be none.
        QFile::remove(copy);
        if (!QFile::copy(script(), copy) ||
            !QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther))
            return false;
        // The copy's path must be in place before asUser() wraps the program and its arguments
        // into the command that switches the user.
        arguments[0] = copy;
        const QPair<QString, QStringList> command = TestSupport::asUser(*uid, program, arguments);
        program = command.first;
        arguments = command.second;
    }
    sends_ = 0;
    return process_.startUntilLine(program, arguments, "ready");
}

bool UserAgentPeer::connect(const QString& socketPath, std::optional<uid_t> uid, const QString& copyFolder) {
    return start(QStringLiteral("connect"), socketPath, uid, copyFolder);
}

bool UserAgentPeer::listen(const QString& socketPath) { return start(QStringLiteral("listen"), socketPath, std::nullopt, QString()); }

bool UserAgentPeer::connectMany(const QString& socketPath, int count, bool keep, std::optional<uid_t> uid,
                                const QString& copyFolder) {
    // A count of 3 with `keep` ends the script's arguments with "3 keep".
    return start(QStringLiteral("many"), socketPath, uid, copyFolder,
                 {QString::number(count), keep ? QStringLiteral("keep") : QStringLiteral("close")});
}

int UserAgentPeer::closedCount() {
    int closed = 0;
    for (const QVariantMap& line : process_.jsonLines()) closed += line.value("event") == "closed";
    return closed;
}

bool UserAgentPeer::send(const QList<QByteArray>& parts, const QList<int>& split, int pauseMs) {
    QByteArrayList offsets;
    for (int offset : split) offsets.append(QByteArray::number(offset));
    // Parts A and B, a cut at 4 and a pause of 20 give {"send":[A,B],"split":[4],"pause_ms":20}.
    const QByteArray command = "{\"send\":[" + QByteArrayList(parts).join(',') + "],\"split\":[" + offsets.join(',') +
                               "],\"pause_ms\":" + QByteArray::number(pauseMs) + "}";
    if (!process_.writeLine(command)) return false;
    // The "sent" events add up over the life of the process, so the second send waits for two of
    // them, not for one.
    const int expected = ++sends_;
    return TestSupport::waitUntil([&] {
        int sent = 0;
        for (const QVariantMap& line : process_.jsonLines()) sent += line.value("event") == "sent";
        return sent >= expected;
    });
}

bool UserAgentPeer::isClosed() {
    for (const QVariantMap& line : process_.jsonLines()) {
        if (line.value("event") == "closed") return true;
    }
    return false;
}

bool UserAgentPeer::waitClosed(int timeoutMs) { return TestSupport::waitUntil([&] { return isClosed(); }, timeoutMs); }

QList<QVariant> UserAgentPeer::messages() {
    QList<QVariant> found;
    for (const QVariantMap& line : process_.jsonLines()) {
        // Tests for the key and not the value, so a message that is null still counts.
        if (line.contains("message")) found.append(line.value("message"));
    }
    return found;
}

bool UserAgentPeer::waitForMessages(int count, int timeoutMs) {
    return TestSupport::waitUntil([&] { return messages().size() >= count; }, timeoutMs);
}

}  // namespace UserAgentPeers
