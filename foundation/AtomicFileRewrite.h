// Rewrites a file through a transformation of its bytes, read in chunks, and replaces it whole
// and atomically (a temporary file in the same folder, then a rename) with mode 0600. The file is
// left untouched when it cannot be read, the transformation fails or the write fails.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

namespace AtomicFileRewrite {

// Appends the output for one chunk of input; false stops the rewrite.
using ChunkTransform = std::function<bool(const QByteArray& chunk, QByteArray& output)>;
// Appends the output after the last chunk; false stops the rewrite.
using FinishTransform = std::function<bool(QByteArray& output)>;

bool rewrite(const QString& path, qint64 chunkSize, const ChunkTransform& transform,
             const FinishTransform& finish = {});

}  // namespace AtomicFileRewrite
