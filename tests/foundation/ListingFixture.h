// A folder holding one item of every kind the file helpers tell apart:
//   file.txt ("hello"), folder/ (inner.txt "abc", deeper/deep.txt "xy"), link-file -> file.txt,
//   link-folder -> folder, broken -> missing, .hidden ("h"), fifo, socket.
// And a folder whose entries' names are UTF-8 and not (RawNameFixture).
#pragma once

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/PathCodec.h"
#include "support/TestSupport.h"

inline bool makeLink(const QString& target, const QString& link) {
    return ::symlink(PathCodec::encode(target).constData(), PathCodec::encode(link).constData()) == 0;
}

class ListingFixture {
public:
    ListingFixture() : dir_(QDir::tempPath() + "/kelvora-listing-XXXXXX") {
        top_ = dir_.path() + "/top";
        ok_ = TestSupport::writeFile(top_ + "/file.txt", "hello") &&
              TestSupport::writeFile(top_ + "/folder/inner.txt", "abc") &&
              TestSupport::writeFile(top_ + "/folder/deeper/deep.txt", "xy") &&
              TestSupport::writeFile(top_ + "/.hidden", "h") &&
              ::symlink("file.txt", PathCodec::encode(top_ + "/link-file").constData()) == 0 &&
              ::symlink("folder", PathCodec::encode(top_ + "/link-folder").constData()) == 0 &&
              ::symlink("missing", PathCodec::encode(top_ + "/broken").constData()) == 0 &&
              ::mkfifo(PathCodec::encode(top_ + "/fifo").constData(), 0600) == 0 &&
              makeSocket(top_ + "/socket");
    }

    bool ok() const { return ok_; }
    const QString& top() const { return top_; }
    QString at(const QString& relative) const { return top_ + "/" + relative; }
    QStringList at(const QStringList& relatives) const {
        QStringList paths;
        for (const QString& relative : relatives) paths << at(relative);
        return paths;
    }
    // Some place outside the fixture for a test's own files.
    QString scratch(const QString& relative) const { return dir_.path() + "/scratch/" + relative; }

private:
    static bool makeSocket(const QString& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = PathCodec::encode(path);
        if (size_t(name.size()) >= sizeof(address.sun_path)) {
            ::close(fd);
            return false;
        }
        memcpy(address.sun_path, name.constData(), name.size());
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return bound;
    }

    QTemporaryDir dir_;
    QString top_;
    bool ok_ = false;
};

// A folder holding "good.txt" ("one needle") and a file whose name is the bytes 0xFF 0xFE
// ("two needles"), which are not UTF-8: every helper must see both.
class RawNameFixture {
public:
    RawNameFixture() : dir_(QDir::tempPath() + "/kelvora-raw-names-XXXXXX") {
        top_ = dir_.path() + "/top";
        raw_ = top_ + "/" + PathCodec::decode("\xff\xfe");
        ok_ = TestSupport::writeFile(top_ + "/good.txt", "one needle") && TestSupport::writeFile(raw_, "two needles");
    }
    // QTemporaryDir cannot remove a name that is not UTF-8: the tree goes first, bottom-up.
    ~RawNameFixture() { TestSupport::removeTree(dir_.path()); }

    bool ok() const { return ok_; }
    const QString& top() const { return top_; }
    QString good() const { return top_ + "/good.txt"; }
    // The path of the file whose name is not UTF-8.
    const QString& raw() const { return raw_; }
    static QByteArray goodBytes() { return "one needle"; }
    static QByteArray rawBytes() { return "two needles"; }
    // Some place outside the fixture for a test's own files.
    QString scratch(const QString& relative) const { return dir_.path() + "/scratch/" + relative; }

private:
    QTemporaryDir dir_;
    QString top_;
    QString raw_;
    bool ok_ = false;
};
