// The test console, started by the rows that talk to a console.
#pragma once

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTimer>
#include <QVariantMap>

namespace Bench {

// The test console of the unit tests (tests/peers/console.py), answering from the script and
// counting the requests it received.
class Console {
public:
    explicit Console(const QVariantMap& script) {
        process_.setProgram(QFileInfo::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3"));
        process_.setArguments({QStringLiteral(KELVORA_SOURCE_DIR "/tests/peers/console.py"), "--script",
                               QString::fromUtf8(QJsonDocument::fromVariant(script).toJson(QJsonDocument::Compact))});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Every request is one line; read as they come, so the console never blocks on its output.
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            partial_ += process_.readAllStandardOutput();
            for (qsizetype end; (end = partial_.indexOf('\n')) >= 0; partial_.remove(0, end + 1)) {
                const QByteArray line = partial_.left(end);
                if (line.startsWith("port ")) port_ = line.mid(5).toInt();
                else if (line.startsWith("{\"method\"")) ++requests_;
            }
        });
        process_.start();
        QEventLoop loop;
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &loop, [&] {
            if (port_ > 0) loop.quit();
        });
        QObject::connect(&process_, &QProcess::finished, &loop, &QEventLoop::quit);
        if (port_ == 0) loop.exec();
    }
    ~Console() {
        // The console ends when its standard input closes.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    QProcess process_;
    QByteArray partial_;
    int port_ = 0;
    int requests_ = 0;
};

}  // namespace Bench
