#include "foundation/AtomicFileRewrite.h"

#include <QFile>
#include <sys/stat.h>

#include "foundation/FileSystemCalls.h"

namespace AtomicFileRewrite {

bool rewrite(const QString& path, qint64 chunkSize, const ChunkTransform& transform, const FinishTransform& finish) {
    if (chunkSize < 1) return false;
    // A link at the path is followed: the file it leads to is the one rewritten.
    QFile input;
    const std::optional<QString> target = FileSystemCalls::canonicalPath(path);
    if (!target || !FileSystemCalls::openRegularFile(*target, input)) return false;
    // The replacement is made with mode 0600 whatever the old file's mode was.
    FileSystemCalls::ReplacementFile output(*target, S_IRUSR | S_IWUSR);
    if (!output.isOpen()) return false;
    QByteArray out;
    for (;;) {
        const QByteArray chunk = input.read(chunkSize);
        if (chunk.isEmpty()) {
            if (input.error() != QFileDevice::NoError) return false;
            break;
        }
        out.clear();
        if (!transform(chunk, out) || !output.write(out)) return false;
    }
    out.clear();
    if ((finish && !finish(out)) || !output.write(out)) return false;
    input.close();
    return output.commit();
}

}  // namespace AtomicFileRewrite
