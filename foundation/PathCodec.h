// File names between the system calls and QString, without loss. A Linux file name is any run of
// bytes; Qt turns bytes that are not UTF-8 into U+FFFD, so a name such as "\xFF\xFE" could never
// be opened, listed or copied again. Here valid UTF-8 passes as it is and each byte that is not
// part of a valid sequence is held as the lone surrogate U+DC80..U+DCFF (0x80..0xFF), which
// `encode` turns back into that very byte. Every call that turns a path into bytes for the system
// goes through `encode`; every name read from the system through `decode`. Texts that leave the
// daemon (JSON, log lines) use `display`, which shows such a byte as U+FFFD.
#pragma once

#include <QByteArray>
#include <QString>

namespace PathCodec {

// The file system's bytes of a path. A held byte (U+DC80..U+DCFF) becomes that byte; any other
// lone surrogate, which no decoded name holds, becomes U+FFFD's UTF-8 form.
QByteArray encode(const QString& path);
// The text of a name or path read from the system: UTF-8 as it is, other bytes held.
QString decode(const QByteArray& bytes);
// The text to show or send: every held byte (and any other lone surrogate) becomes U+FFFD.
QString display(const QString& path);
// Whether the path holds a byte that is not UTF-8 (that is, a lone surrogate).
bool holdsRawBytes(const QString& path);

}  // namespace PathCodec
