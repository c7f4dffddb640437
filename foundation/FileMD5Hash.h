// MD5 fingerprints of files and folders, as 32 lowercase hexadecimal characters.
#pragma once

#include <QString>
#include <cstddef>
#include <optional>

// The MD5 of a regular file's bytes; nullopt when the path is empty, is not a regular file (a FIFO
// or device is never opened), does not open or a read fails. The file is read in pieces of 64 KiB
// whatever chunk size is named: the chunk size changes nothing but the speed.
std::optional<QString> FileMD5HashCreateWithPath(const QString& filePath, size_t chunkSizeForReadingData);

class FileMD5Hash {
public:
    // A file's MD5 (links followed); for a folder, the MD5 of the text that joins the MD5s of its
    // regular files at every depth in listing order (folders, links and special files left out).
    static std::optional<QString> md5HashForItemAtPath(const QString& path);
};
