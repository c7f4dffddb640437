// The test update service (tests/peers/update_service.py) for one test: the test console's
// scripted peer, which also serves the files of a folder, whole, cut short or stalled. Main
// thread only.
#pragma once

#include <QString>
#include <QVariantMap>

#include "support/TestConsole.h"

namespace TestSupport {

class TestUpdateService : public TestConsole {
public:
    // Starts the service with the script; "file" answers are read from filesFolder.
    explicit TestUpdateService(const QString& filesFolder, const QVariantMap& script = {}, Tls tls = Tls::None);

    // An answer that sends the file whole, as application/octet-stream.
    static QVariantMap fileAnswer(const QString& name);
    // One that announces the whole file, sends `bytes` of it and closes the connection.
    static QVariantMap cutAnswer(const QString& name, int bytes);
    // One that announces no length and sends the file's bytes over and over, `bytes` in all.
    static QVariantMap floodAnswer(const QString& name, qint64 bytes);
    // One that announces the whole file, sends `bytes` of it and then nothing more.
    static QVariantMap stalledAnswer(const QString& name, int bytes);
    // One that announces `length` bytes and sends one every `secondsPerByte`, never ending while
    // the client waits.
    static QVariantMap dripAnswer(qint64 length, double secondsPerByte);
};

}  // namespace TestSupport
