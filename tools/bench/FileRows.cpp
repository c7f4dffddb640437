// File MD5 and AES encryption of a 256 MiB file, each against the system's own program.
#include <QFile>
#include <QRandomGenerator>
#include <cstdio>

#include "Bench.h"
#include "foundation/DataAESCrypt.h"
#include "foundation/FileMD5Hash.h"

namespace {

constexpr qint64 kFileSize = 256 * 1024 * 1024;
constexpr int kRuns = 5;
// The key of the AES rows; the key block is its bytes, the rest zero, and the IV is zero.
const QString kKey = QStringLiteral("123456789");

bool writeRandomFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (qint64 written = 0; written < kFileSize; written += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        if (file.write(block) != block.size()) return false;
    }
    return true;
}

// The daemon's file MD5 of the file named; prints it.
const Bench::Task md5Task("md5", [](const QStringList& arguments) {
    const std::optional<QString> hash = FileMD5Hash::md5HashForItemAtPath(arguments.value(0));
    if (!hash) return 1;
    std::printf("%s\n", qPrintable(*hash));
    return 0;
});

// Encrypts the first file into the second with the daemon's AES stream, 64 KiB at a time as the
// file encryption reads.
const Bench::Task aesTask("aes", [](const QStringList& arguments) {
    QFile in(arguments.value(0));
    QFile out(arguments.value(1));
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
    DataAESCrypt::AES256Stream stream(true, kKey);
    QByteArray output;
    for (;;) {
        const QByteArray chunk = in.read(64 * 1024);
        if (chunk.isEmpty()) break;
        output.clear();
        if (!stream.update(chunk.constData(), chunk.size(), output) || out.write(output) != output.size()) return 1;
    }
    output.clear();
    return stream.finish(output) && out.write(output) == output.size() ? 0 : 1;
});

// The time of each program on the file and, to take their start-up out of the throughput, on an
// empty file; the throughput ratio is the reference's time per byte over the program's.
Bench::Figure paired(const QString& name, const QStringList& program, const QString& referenceName,
                     const QStringList& reference, const QString& file, const QString& empty) {
    const auto on = [](QStringList command, const QString& from, const QString& to) {
        command.replaceInStrings(from, to);
        return command;
    };
    const Bench::Paired full = Bench::timePaired(program, reference, kRuns);
    const Bench::Paired start = Bench::timePaired(on(program, file, empty), on(reference, file, empty), kRuns);
    const double ours = full.program - start.program;
    const double theirs = full.reference - start.reference;
    Bench::Figure figure(name, ours, "s");
    figure.reference = referenceName + " " + QString::number(theirs, 'f', 2) + " s";
    figure.ratio = ours / theirs;
    return figure.withTarget("throughput >= 0.9x", full.ok && start.ok && ours / theirs <= 1 / 0.9);
}

const Bench::Rows files("3 files", [](Bench::Context& context) {
    const QString source = context.scratch() + "/random.bin";
    if (!writeRandomFile(source)) {
        context.add(Bench::Figure("file rows: the 256 MiB file cannot be written", 0, "").withTarget("written", false));
        return;
    }
    const QString empty = context.scratch() + "/empty.bin";
    QFile(empty).open(QIODevice::WriteOnly);
    context.add(paired("file MD5, 256 MiB (start-up taken out)", {context.self(), "task", "md5", source}, "md5sum",
                       {"md5sum", source}, source, empty));

    const QByteArray keyHex = (kKey.toUtf8() + QByteArray(32 - kKey.size(), '\0')).toHex();
    const QString ours = context.scratch() + "/ours.enc";
    const QString theirs = context.scratch() + "/theirs.enc";
    context.add(paired("AES-256-CBC encryption, 256 MiB (start-up taken out)", {context.self(), "task", "aes", source, ours},
                       "openssl enc",
                       {"openssl", "enc", "-aes-256-cbc", "-K", QString::fromLatin1(keyHex), "-iv", QString(32, '0'),
                        "-in", source, "-out", theirs},
                       source, empty));
    // The same bytes as openssl's, on the whole file.
    Bench::timeProcess({context.self(), "task", "aes", source, ours});
    Bench::timeProcess({"openssl", "enc", "-aes-256-cbc", "-K", QString::fromLatin1(keyHex), "-iv", QString(32, '0'), "-in",
                        source, "-out", theirs});
    QFile a(ours), b(theirs);
    bool same = a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly) && a.size() == b.size();
    while (same && !a.atEnd()) same = a.read(1 << 20) == b.read(1 << 20);
    if (!same) context.add(Bench::Figure("AES output against openssl's", 0, "").withTarget("same bytes", false));
    QFile::remove(ours);
    QFile::remove(theirs);
    QFile::remove(source);
});

}  // namespace
