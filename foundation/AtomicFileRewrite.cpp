#include "foundation/AtomicFileRewrite.h"

#include <QFile>
#include <QSaveFile>

namespace AtomicFileRewrite {

bool rewrite(const QString& path, qint64 chunkSize, const ChunkTransform& transform, const FinishTransform& finish) {
    if (chunkSize < 1) return false;
    QFile input(path);
    if (!input.open(QIODevice::ReadOnly)) return false;
    QSaveFile output(path);
    if (!output.open(QIODevice::WriteOnly)) return false;
    // A replaced file would otherwise take the old file's mode.
    if (!output.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        output.cancelWriting();
        return false;
    }
    QByteArray out;
    for (;;) {
        const QByteArray chunk = input.read(chunkSize);
        if (chunk.isEmpty()) {
            if (input.error() != QFileDevice::NoError) {
                output.cancelWriting();
                return false;
            }
            break;
        }
        out.clear();
        if (!transform(chunk, out) || output.write(out) != out.size()) {
            output.cancelWriting();
            return false;
        }
    }
    out.clear();
    if ((finish && !finish(out)) || output.write(out) != out.size()) {
        output.cancelWriting();
        return false;
    }
    input.close();
    return output.commit();
}

}  // namespace AtomicFileRewrite
