// Small bundle folders for the tests, and the build's own signing key.
#pragma once

#include <QString>
#include <sys/types.h>

namespace TestSupport {

// The private key that a test build pins (see the top-level CMakeLists.txt).
QString testSigningKeyPath();

// An XML Info.plist holding the given "<key>..</key><value/>" entries.
QByteArray infoPlist(const QString& entries);

// Writes a bundle at path: an Info.plist naming the executable "Sample" (the given entries
// replace that), the executable "Contents/MacOS/Sample" (mode 0700), "Contents/Resources/readme.txt",
// "Contents/Resources/Sub/data.bin", the empty folder "Contents/Resources/Empty" and the link
// "Contents/Resources/current" -> "Sub/data.bin". Returns the path.
QString makeBundle(const QString& path,
                   const QString& infoEntries = QStringLiteral("<key>CFBundleExecutable</key><string>Sample</string>"));

// Adds mode bits (S_IWGRP, ...) to a file or folder; false when it cannot.
bool addMode(const QString& path, mode_t bits);

}  // namespace TestSupport
