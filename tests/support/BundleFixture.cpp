/*
 * Builds small application bundles on disk for tests and widens the permissions of files in them.
 * makeBundle puts together the plist text, the executable, the resources and a link, and addMode
 * can then loosen the mode of any one item.
 */
#include "support/BundleFixture.h"

#include <QDir>
#include <QFile>
#include <sys/stat.h>

#include "foundation/PathCodec.h"
#include "support/TestSupport.h"

namespace TestSupport {

QString testSigningKeyPath() { return binaryDir() + QStringLiteral("/signing/test-signing-key.pem"); }

QByteArray infoPlist(const QString& entries) {
    // The entries go in as raw markup, unescaped, so a caller must pass well-formed XML.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<plist version=\"1.0\"><dict>%1</dict></plist>\n")
        .arg(entries)
        .toUtf8();
}

QString makeBundle(const QString& path, const QString& infoEntries) {
    const QString contents = path + QStringLiteral("/Contents");
    writeFile(contents + QStringLiteral("/Info.plist"), infoPlist(infoEntries));
    const QString executable = contents + QStringLiteral("/MacOS/Sample");
    // The literal is split because E is a hex digit: unsplit, the escape would swallow it.
    writeFile(executable, QByteArray("\x7f" "ELF sample program"));
    QFile::setPermissions(executable, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(contents + QStringLiteral("/Resources/readme.txt"), "read me\n");
    writeFile(contents + QStringLiteral("/Resources/Sub/data.bin"), QByteArray(1000, 'd'));
    QDir().mkpath(contents + QStringLiteral("/Resources/Empty"));
    // The target is relative to Resources, so the link still resolves after the bundle is moved.
    QFile::link(QStringLiteral("Sub/data.bin"), contents + QStringLiteral("/Resources/current"));
    return path;
}

bool addMode(const QString& path, mode_t bits) {
    struct stat st {};
    const QByteArray name = PathCodec::encode(path);
    // The mask drops the file type bits and keeps the permissions: 0100700 with 020 added becomes
    // 0720.
    return ::stat(name.constData(), &st) == 0 && ::chmod(name.constData(), (st.st_mode & 07777) | bits) == 0;
}

}  // namespace TestSupport
