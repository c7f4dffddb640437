/*
 * Checks Ed25519 signatures over a manifest of paths, and compares that manifest with what is on
 * disk. Control runs from signature to manifest to content: checkManifest finds the key by its
 * identifier and verifies the raw bytes before parsing them, then TreeWalk records what the folder
 * holds for a comparison with the signed entries. A lone file goes the same way, with signature
 * block and manifest together in one companion file. The scan and manifest functions work in the
 * other direction, from content on disk to manifest text.
 */
#include "platform/CodeSignature.h"

#include <PinnedKeys.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <memory>

#include "foundation/PathCodec.h"

// Relative to the bundle folder, with no leading slash: openBeneath splits these paths at "/" and
// isSignaturePath compares them with the paths the walk builds.
const QString CodeSignature::kManifestPath = QStringLiteral("Contents/_CodeSignature/CodeResources");
const QString CodeSignature::kSignaturePath = QStringLiteral("Contents/_CodeSignature/CodeResources.sig");
const QString CodeSignature::kFileSignatureSuffix = QStringLiteral(".sig");
const QString CodeSignature::kAlgorithm = QStringLiteral("ed25519-sha256");

namespace {

const QString kSignatureFolder = QStringLiteral("Contents/_CodeSignature");
// A signature block is the key identifier followed directly by the signature, with no separator or
// length field.
constexpr int kBlockSize = CodeSignature::kKeyIdSize + CodeSignature::kSignatureSize;
// A manifest lists paths and digests; far larger than this is not one.
constexpr qint64 kMaxManifestSize = 16 * 1024 * 1024;
// Folders nested deeper than this are refused rather than walked.
constexpr int kMaxDepth = 64;
// Links followed while resolving one link's target.
constexpr int kMaxLinkHops = 40;

// Manifest keys.
const char* const kFormatKey = "format";
// Reader and writer share these key names, and they are part of the signed bytes: a changed name
// makes existing manifests unreadable.
const char* const kAlgorithmKey = "algorithm";
const char* const kKeyIdKey = "keyId";
const char* const kFilesKey = "files";
const char* const kTypeKey = "type";
const char* const kSha256Key = "sha256";
const char* const kSizeKey = "size";
const char* const kExecutableKey = "executable";
const char* const kTargetKey = "target";

// Owns one descriptor and closes it at the end of its scope, whichever return is taken. Copying is
// deleted because two owners would close the same number twice, and the second close could hit a
// descriptor opened in between.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// plist_t is itself a void pointer, which is why the unique_ptr is declared over void.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Opens a path below a folder one component at a time, following no link on the way.
int openBeneath(int rootFd, const QString& relative, int flags) {
    const QStringList parts = relative.split(QLatin1Char('/'));
    int current = rootFd;  // a folder this function opened, from the second step on
    for (int i = 0; i < parts.size(); ++i) {
        const bool last = i == parts.size() - 1;
        // O_NOFOLLOW guards just the last component of a path, so each component gets an openat of
        // its own; a link at any step makes the open fail.
        const int fd = ::openat(current, PathCodec::encode(parts[i]).constData(),
                                (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, and checkBundle tells an absent file from other failures by it.
        const int openError = errno;
        // The root descriptor belongs to the caller and stays open.
        if (current != rootFd) ::close(current);
        errno = openError;
        if (fd < 0 || last) return fd;
        current = fd;
    }
    return -1;
}

// Reads a whole regular file from an open descriptor; nullopt when it is larger than allowed.
std::optional<QByteArray> readAll(int fd, qint64 maxSize) {
    struct stat st {};
    // Refuses a large file before reading it. The loop below checks the size again, because the
    // file may grow after this call.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxSize) return std::nullopt;
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal arrived before any byte was read; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, n);
        if (bytes.size() > maxSize) return std::nullopt;
    }
    return bytes;
}

// Streams an open regular file through SHA-256; false when it cannot be read whole.
bool digestFile(int fd, const struct stat& st, CodeSignature::Entry* entry) {
    // The file passes through one context in pieces of up to 64 KiB, so memory use does not depend
    // on its size.
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    qint64 total = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        total += n;
        if (EVP_DigestUpdate(ctx.get(), buffer, size_t(n)) != 1) return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
    // A file that grew or shrank while it was read is not the file that was checked.
    if (total != st.st_size) return false;
    // The entry is written only after digest and length have passed, so a failure leaves it as it
    // was.
    entry->type = CodeSignature::Entry::Type::File;
    entry->sha256 = QByteArray(reinterpret_cast<const char*>(digest), int(length));
    entry->size = total;
    // One execute bit of the three is enough: modes 0700 and 0755 give the same entry. The other
    // permission bits are not recorded.
    entry->executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    return true;
}

// Device and inode together name a file, so this tells whether an opened object is the one
// examined by name just before.
bool sameNode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

QString readLinkAt(int dirFd, const QByteArray& name) {
    QByteArray target(4096, '\0');
    const ssize_t n = ::readlinkat(dirFd, name.constData(), target.data(), size_t(target.size()));
    // readlinkat cuts a long target without a word, so a result filling all 4096 bytes may be
    // incomplete and counts as unreadable. The empty text then makes staysInside refuse the link.
    if (n <= 0 || n >= target.size()) return QString();
    target.truncate(int(n));
    return PathCodec::decode(target);
}

// Resolves a link's target the way the kernel would, without leaving the tree: false when an
// absolute target, a ".." above the root, or another link on the way leads outside.
bool staysInside(int rootFd, const QString& folder, const QString& target) {
    if (target.isEmpty() || target.startsWith(QLatin1Char('/'))) return false;
    // From folder "Contents/MacOS", the target "../Resources/x" goes to "Contents" and on to
    // "Contents/Resources/x", which is inside. With "../../../x" two steps empty the list and the
    // third ".." finds nothing to remove, so the answer is false.
    QStringList current = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    int hops = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            if (current.isEmpty()) return false;
            current.removeLast();
            continue;
        }
        current.append(part);
        // Every earlier component of current is a folder or absent, so this follows no link.
        const QByteArray path = PathCodec::encode(current.join(QLatin1Char('/')));
        struct stat st {};
        // An absent component is kept as a plain name, so a link to nothing passes as long as its
        // path stays in the tree.
        if (::fstatat(rootFd, path.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
        // Two links that lead to each other would keep pending from ever running empty; the count
        // ends such a loop.
        if (++hops > kMaxLinkHops) return false;
        const QString next = readLinkAt(rootFd, path);
        if (next.isEmpty() || next.startsWith(QLatin1Char('/'))) return false;
        // The link's name makes way for the parts of its target, which count from the folder
        // holding the link. What was still pending follows after them.
        current.removeLast();
        pending = next.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
    }
    return true;
}

// One walk of a tree: what it holds, or the first reason it cannot be signed or is not the
// signed tree.
struct TreeWalk {
    // Stays the same at each level of the walk, since staysInside resolves link targets from the
    // root and not from the folder at hand.
    int rootFd = -1;
    // While verifying: the signed entries, so that an extra path or a file of another size ends
    // the walk before anything is hashed; and the ownership rule.
    const CodeSignature::Entries* expected = nullptr;
    bool checkOwnership = false;
    uid_t euid = ::geteuid();

    // Complete only when walk has returned true; after a failure it holds what was seen up to that
    // point.
    CodeSignature::Entries found;
    QString error;

    bool fail(const QString& reason) {
        error = reason;
        return false;
    }

    bool owned(const struct stat& st) const {
        if (!checkOwnership) return true;
        // The owner must be root or the process's effective user, and neither group nor others may
        // write: mode 0644 passes, 0664 does not.
        return (st.st_uid == 0 || st.st_uid == euid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    // The signature cannot cover itself, so these three paths are neither looked up in the
    // manifest nor recorded. Anything else in the signature folder is treated as ordinary content
    // and must be listed.
    static bool isSignaturePath(const QString& relative) {
        return relative == kSignatureFolder || relative == CodeSignature::kManifestPath ||
               relative == CodeSignature::kSignaturePath;
    }

    bool walk(int dirFd, const QString& relative, int depth) {
        if (depth > kMaxDepth) return fail(QStringLiteral("folders nested too deep at %1").arg(relative));
        QList<QByteArray> names;
        {
            // fdopendir takes over its descriptor and closedir closes it, so it gets a copy while
            // dirFd stays open for visit. The copy shares its read position with the original,
            // hence the rewind below.
            const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
            DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
            if (!dir) {
                // After a failed fdopendir the copy still belongs to this function.
                if (copy >= 0) ::close(copy);
                return fail(QStringLiteral("cannot list %1").arg(relative));
            }
            ::rewinddir(dir);
            while (const struct dirent* item = ::readdir(dir)) {
                const QByteArray name(item->d_name);
                if (name != "." && name != "..") names.append(name);
            }
            ::closedir(dir);
        }
        // Sorting makes the order of the walk, and so the first failure reported, independent of
        // the file system. The listing is closed by now, which leaves one open descriptor per
        // level during the recursion.
        std::sort(names.begin(), names.end());
        for (const QByteArray& raw : names) {
            // A manifest names every path as a text: a name that is not UTF-8 has no place in it.
            const QString name = PathCodec::decode(raw);
            if (PathCodec::holdsRawBytes(name))
                return fail(QStringLiteral("a name that is not UTF-8 in %1").arg(relative));
            const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
            if (!visit(dirFd, raw, relative, path, depth)) return false;
        }
        return true;
    }

    bool visit(int dirFd, const QByteArray& raw, const QString& folder, const QString& path, int depth) {
        struct stat st {};
        // Looks at the entry itself and not at what a link leads to, so links reach their own
        // branch below.
        if (::fstatat(dirFd, raw.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(QStringLiteral("cannot read %1").arg(path));
        const bool listed = !isSignaturePath(path);
        const CodeSignature::Entry* signedEntry = nullptr;
        // Without expected entries, as in scanBundle, signedEntry stays null and each path is
        // simply recorded.
        if (listed && expected) {
            const auto it = expected->constFind(path);
            if (it == expected->constEnd()) return fail(QStringLiteral("%1 is not signed").arg(path));
            signedEntry = &it.value();
        }

        // Links are handled before the ownership test because their mode bits mean nothing on
        // Linux: they show as 0777 and would fail it.
        if (S_ISLNK(st.st_mode)) {
            CodeSignature::Entry entry;
            entry.type = CodeSignature::Entry::Type::Link;
            entry.target = readLinkAt(dirFd, raw);
            if (PathCodec::holdsRawBytes(entry.target)) return fail(QStringLiteral("the link %1 leads to a name that is not UTF-8").arg(path));
            if (!staysInside(rootFd, folder, entry.target)) return fail(QStringLiteral("the link %1 leads outside").arg(path));
            if (listed) found.insert(path, entry);
            return true;
        }
        if (!owned(st)) return fail(QStringLiteral("%1 may be changed by others").arg(path));
        if (S_ISDIR(st.st_mode)) {
            Fd child(::openat(dirFd, raw.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            // Another folder could have taken the name between fstatat and openat; comparing the
            // two makes sure that the folder walked is the one whose owner and mode were tested.
            if (!child.valid() || ::fstat(child.get(), &opened) != 0 || !sameNode(st, opened))
                return fail(QStringLiteral("cannot open %1").arg(path));
            if (listed) {
                CodeSignature::Entry entry;
                entry.type = CodeSignature::Entry::Type::Folder;
                found.insert(path, entry);
            }
            return walk(child.get(), path, depth + 1);
        }
        if (S_ISREG(st.st_mode)) {
            if (!listed) return true;  // the signature files are read on their own
            // Only type and size are compared here, which spares the hashing of a file that cannot
            // match. Digest and executable bit are left to the comparison of the whole maps in
            // checkBundle.
            if (signedEntry && (signedEntry->type != CodeSignature::Entry::Type::File || signedEntry->size != st.st_size))
                return fail(QStringLiteral("%1 differs").arg(path));
            // O_NONBLOCK keeps the open from waiting should a pipe have taken the file's place; it
            // makes no difference to reading a regular file.
            Fd file(::openat(dirFd, raw.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat opened {};
            // The ownership rule is applied again to the opened file, whose mode may have changed
            // since the first look.
            if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !sameNode(st, opened) || !owned(opened))
                return fail(QStringLiteral("cannot open %1").arg(path));
            CodeSignature::Entry entry;
            if (!digestFile(file.get(), opened, &entry)) return fail(QStringLiteral("cannot read %1").arg(path));
            found.insert(path, entry);
            return true;
        }
        return fail(QStringLiteral("%1 is not a file, folder or link").arg(path));
    }
};

// The key of a plist dictionary as text, with its length (a text holding U+0000 stays whole).
std::optional<QString> textItem(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    // An absent key and a value of another type both give nil, so callers need a single test for a
    // malformed field.
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* bytes = plist_get_string_ptr(node, &length);
    if (!bytes || length > uint64_t(kMaxManifestSize)) return std::nullopt;
    return QString::fromUtf8(bytes, qsizetype(length));
}

std::optional<qint64> integerItem(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return qint64(value);
}

std::optional<bool> boolItem(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

// An unknown type, or an entry lacking a field its type needs, gives nil, and checkManifest then
// refuses the whole manifest instead of skipping the entry.
std::optional<CodeSignature::Entry> entryOf(plist_t node) {
    if (plist_get_node_type(node) != PLIST_DICT) return std::nullopt;
    const std::optional<QString> type = textItem(node, kTypeKey);
    CodeSignature::Entry entry;
    // An absent type is unequal to each of the three texts and so ends in the last branch.
    if (type == QLatin1String("folder")) {
        entry.type = CodeSignature::Entry::Type::Folder;
    } else if (type == QLatin1String("link")) {
        const std::optional<QString> target = textItem(node, kTargetKey);
        if (!target) return std::nullopt;
        entry.type = CodeSignature::Entry::Type::Link;
        entry.target = *target;
    } else if (type == QLatin1String("file")) {
        const std::optional<QString> hex = textItem(node, kSha256Key);
        const std::optional<qint64> size = integerItem(node, kSizeKey);
        const std::optional<bool> executable = boolItem(node, kExecutableKey);
        // A stored size above the signed 64-bit range comes out of integerItem negative and is
        // refused here.
        if (!hex || hex->size() != 64 || !size || *size < 0 || !executable) return std::nullopt;
        entry.type = CodeSignature::Entry::Type::File;
        // fromHex skips characters that are not hex digits: 62 digits among the 64 characters give
        // 31 bytes, which the next test refuses.
        entry.sha256 = QByteArray::fromHex(hex->toLatin1());
        if (entry.sha256.size() != 32) return std::nullopt;
        entry.size = *size;
        entry.executable = *executable;
    } else {
        return std::nullopt;
    }
    return entry;
}

bool verifySignature(const QByteArray& rawKey, const QByteArray& signature, const QByteArray& message) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(rawKey.constData()), size_t(rawKey.size())));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so the init call names no digest and the message goes in
    // whole. Only a result of 1 is a match; 0 and negative results both count as failure.
    const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                     size_t(signature.size()),
                                     reinterpret_cast<const unsigned char*>(message.constData()),
                                     size_t(message.size())) == 1;
    // OpenSSL keeps errors in a queue per thread; left there, this failure could be taken for that
    // of a later call.
    ERR_clear_error();
    return ok;
}

}  // namespace

CodeSignature::CodeSignature(const QByteArray& pemPublicKeys) {
    // The BIO reads the given bytes in place without copying, so they must stay alive until
    // BIO_free below.
    BIO* bio = BIO_new_mem_buf(pemPublicKeys.constData(), int(pemPublicKeys.size()));
    if (!bio) return;
    // Without a callback OpenSSL would ask for a password on the terminal when it meets an
    // encrypted block; this one answers with an empty password.
    auto noPassword = [](char*, int, int, void*) -> int { return 0; };
    while (EVP_PKEY* read = PEM_read_bio_PUBKEY(bio, nullptr, noPassword, nullptr)) {
        std::unique_ptr<EVP_PKEY, PkeyDeleter> key(read);
        unsigned char raw[32];
        size_t length = sizeof raw;
        // A key of another kind is passed over and the reading goes on with the next block.
        if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 ||
            EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != sizeof raw)
            continue;
        const QByteArray rawKey(reinterpret_cast<const char*>(raw), int(length));
        keys_.insert(keyId(rawKey), rawKey);
    }
    BIO_free(bio);
    ERR_clear_error();  // the reading ends with an error at the end of the text
}

const CodeSignature& CodeSignature::pinned() {
    // Never destroyed: plugin loading on other threads may still use it while the process ends.
    static const CodeSignature* keys = new CodeSignature(QByteArray(PinnedKeys::kPublicKeys));
    return *keys;
}

CodeSignState CodeSignature::validateBundle(const QString& bundlePath) { return pinned().checkBundle(bundlePath); }

CodeSignState CodeSignature::validateFile(const QString& filePath) { return pinned().checkFile(filePath); }

QByteArray CodeSignature::keyId(const QByteArray& rawPublicKey) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The identifier is a SHA-256 digest of the raw key bytes, so it does not depend on how the
    // PEM text is laid out.
    if (EVP_Digest(rawPublicKey.constData(), size_t(rawPublicKey.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}

CodeSignState CodeSignature::checkManifest(const QByteArray& block, const QByteArray& manifestBytes,
                                           Entries* entries) const {
    // Tested first, so that the cuts below give a full identifier and a full signature.
    if (block.size() != kBlockSize) return CodeSignStateInvalid;
    const QByteArray signer = block.left(kKeyIdSize);
    const auto key = keys_.constFind(signer);
    // With no key for this signer nothing can be verified, which is a state of its own and not a
    // bad signature.
    if (key == keys_.constEnd()) return CodeSignStateNotVerifiable;
    // The signature covers the manifest bytes exactly as read. Verifying before parsing means that
    // libplist gets to see only bytes signed by a known key.
    if (!verifySignature(*key, block.mid(kKeyIdSize), manifestBytes)) return CodeSignStateInvalid;

    // From here on the manifest is what a trusted signer wrote.
    plist_t parsed = nullptr;
    plist_from_memory(manifestBytes.constData(), uint32_t(manifestBytes.size()), &parsed);
    // Frees the tree on each return below; the files dictionary and its items are parts of it and
    // need no release of their own.
    const PlistPtr root(parsed);
    if (!root || plist_get_node_type(parsed) != PLIST_DICT) return CodeSignStateInvalid;
    const std::optional<qint64> format = integerItem(parsed, kFormatKey);
    const std::optional<QString> algorithm = textItem(parsed, kAlgorithmKey);
    if (!format || !algorithm) return CodeSignStateInvalid;
    // A missing format or algorithm means a damaged manifest, while another value means one of a
    // different kind, so the two get different states.
    if (*format != kFormat || *algorithm != kAlgorithm) return CodeSignStateUnsupported;
    // The signed text must name the same signer as the block, in the lower-case hex that toHex
    // writes. An absent key is unequal as well.
    if (textItem(parsed, kKeyIdKey) != QString::fromLatin1(signer.toHex())) return CodeSignStateInvalid;

    plist_t files = plist_dict_get_item(parsed, kFilesKey);
    if (!files || plist_get_node_type(files) != PLIST_DICT) return CodeSignStateInvalid;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(files, &iterator);
    if (!iterator) return CodeSignStateInvalid;
    bool wellFormed = true;
    for (;;) {
        char* name = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(files, iterator, &name, &item);
        if (!name) break;
        const std::optional<Entry> entry = item ? entryOf(item) : std::nullopt;
        // Entries are added as the loop goes, so after an invalid result the map may hold a part
        // of them; both callers use it only after CodeSignStateValid.
        if (entry) entries->insert(QString::fromUtf8(name), *entry);
        free(name);
        if (!entry) {
            wellFormed = false;
            break;
        }
    }
    free(iterator);
    return wellFormed ? CodeSignStateValid : CodeSignStateInvalid;
}

CodeSignState CodeSignature::checkBundle(const QString& bundlePath) const {
    if (bundlePath.isEmpty()) return CodeSignStateError;
    // The manifest, the signature and the walk are all reached through this descriptor, so
    // renaming the folder during the check does not switch to another tree.
    const Fd root(::open(PathCodec::encode(bundlePath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return CodeSignStateError;

    const Fd manifestFile(openBeneath(root.get(), kManifestPath, O_RDONLY | O_NONBLOCK));
    // errno has to be read before the next open can overwrite it.
    const bool manifestAbsent = !manifestFile.valid() && errno == ENOENT;
    const Fd signatureFile(openBeneath(root.get(), kSignaturePath, O_RDONLY | O_NONBLOCK));
    const bool signatureAbsent = !signatureFile.valid() && errno == ENOENT;
    // A bundle is unsigned only when both files are absent; one without the other counts as
    // damaged.
    if (manifestAbsent && signatureAbsent) return CodeSignStateUnsigned;
    if (!manifestFile.valid() || !signatureFile.valid()) return CodeSignStateInvalid;
    const std::optional<QByteArray> manifestBytes = readAll(manifestFile.get(), kMaxManifestSize);
    // The limit is the exact block size: readAll refuses a longer file and checkManifest a shorter
    // one.
    const std::optional<QByteArray> block = readAll(signatureFile.get(), kBlockSize);
    if (!manifestBytes || !block) return CodeSignStateInvalid;

    Entries expected;
    const CodeSignState state = checkManifest(*block, *manifestBytes, &expected);
    if (state != CodeSignStateValid) return state;

    TreeWalk walk;
    walk.rootFd = root.get();
    walk.expected = &expected;
    walk.checkOwnership = true;
    struct stat st {};
    // The walk tests what lies in the folder but not the folder itself, so the root's owner and
    // mode are tested here.
    if (::fstat(root.get(), &st) != 0 || !walk.owned(st)) return CodeSignStateInvalid;
    if (!walk.walk(root.get(), QString(), 0)) return CodeSignStateInvalid;
    // The walk has already refused extra paths; comparing the maps also catches signed paths that
    // are missing from the disk and entries that differ.
    return walk.found == expected ? CodeSignStateValid : CodeSignStateInvalid;
}

CodeSignState CodeSignature::checkFile(const QString& filePath) const {
    if (filePath.isEmpty()) return CodeSignStateError;
    const Fd file(::open(PathCodec::encode(filePath).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return CodeSignStateError;

    const Fd signatureFile(::open(PathCodec::encode(filePath + kFileSignatureSuffix).constData(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // No companion file means unsigned; another failure, such as a link in its place, counts as
    // invalid.
    if (!signatureFile.valid()) return errno == ENOENT ? CodeSignStateUnsigned : CodeSignStateInvalid;
    // The companion file holds the block first and the manifest right behind it, so both are cut
    // at kBlockSize and the limit is the sum of the two sizes.
    const std::optional<QByteArray> bytes = readAll(signatureFile.get(), kBlockSize + kMaxManifestSize);
    if (!bytes || bytes->size() < kBlockSize) return CodeSignStateInvalid;

    Entries expected;
    const CodeSignState state = checkManifest(bytes->left(kBlockSize), bytes->mid(kBlockSize), &expected);
    if (state != CodeSignStateValid) return state;

    // The manifest names this one file, by its own name.
    const QString name = QFileInfo(filePath).fileName();
    // A file signed as "a.so" and renamed to "b.so" fails here although its content is unchanged.
    if (expected.size() != 1 || !expected.contains(name)) return CodeSignStateInvalid;
    // Used just for its ownership rule; no walk takes place, so rootFd stays -1.
    TreeWalk rule;
    rule.checkOwnership = true;
    Entry actual;
    if (!rule.owned(st) || !digestFile(file.get(), st, &actual)) return CodeSignStateInvalid;
    return actual == expected.value(name) ? CodeSignStateValid : CodeSignStateInvalid;
}

std::optional<CodeSignature::Entries> CodeSignature::scanBundle(const QString& bundlePath, QString* error) {
    const Fd root(::open(PathCodec::encode(bundlePath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        if (error) *error = QStringLiteral("%1 is not a folder").arg(bundlePath);
        return std::nullopt;
    }
    // With no expected entries and no ownership rule the tree is recorded as it stands. Names,
    // links, depth and kinds of file are held to the same rules as in checkBundle, so a tree that
    // breaks them fails already here.
    TreeWalk walk;
    walk.rootFd = root.get();
    if (!walk.walk(root.get(), QString(), 0)) {
        if (error) *error = walk.error;
        return std::nullopt;
    }
    return walk.found;
}

std::optional<CodeSignature::Entry> CodeSignature::scanFile(const QString& filePath, QString* error) {
    const Fd file(::open(PathCodec::encode(filePath).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    Entry entry;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !digestFile(file.get(), st, &entry)) {
        if (error) *error = QStringLiteral("%1 is not a readable regular file").arg(filePath);
        return std::nullopt;
    }
    return entry;
}

QByteArray CodeSignature::manifest(const Entries& entries, const QByteArray& keyId) {
    plist_t root = plist_new_dict();
    // The dictionary takes over each node it is given, so the one plist_free of the root releases
    // the whole tree.
    plist_dict_set_item(root, kFormatKey, plist_new_uint(uint64_t(kFormat)));
    plist_dict_set_item(root, kAlgorithmKey, plist_new_string(kAlgorithm.toUtf8().constData()));
    plist_dict_set_item(root, kKeyIdKey, plist_new_string(keyId.toHex().constData()));
    plist_t files = plist_new_dict();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const Entry& entry = it.value();
        plist_t item = plist_new_dict();
        // Each case writes the fields that entryOf requires for that type; a change on one side
        // needs its counterpart on the other.
        switch (entry.type) {
        case Entry::Type::Folder:
            plist_dict_set_item(item, kTypeKey, plist_new_string("folder"));
            break;
        case Entry::Type::Link:
            plist_dict_set_item(item, kTypeKey, plist_new_string("link"));
            plist_dict_set_item(item, kTargetKey, plist_new_string(entry.target.toUtf8().constData()));
            break;
        case Entry::Type::File:
            plist_dict_set_item(item, kTypeKey, plist_new_string("file"));
            plist_dict_set_item(item, kSha256Key, plist_new_string(entry.sha256.toHex().constData()));
            plist_dict_set_item(item, kSizeKey, plist_new_uint(uint64_t(entry.size)));
            plist_dict_set_item(item, kExecutableKey, plist_new_bool(entry.executable));
            break;
        }
        plist_dict_set_item(files, it.key().toUtf8().constData(), item);
    }
    plist_dict_set_item(root, kFilesKey, files);
    char* xml = nullptr;
    uint32_t length = 0;
    // Signatures are checked over the manifest's exact bytes, so this text must be stored as
    // returned, white space included.
    plist_to_xml(root, &xml, &length);
    QByteArray bytes(xml, int(length));
    plist_to_xml_free(xml);
    plist_free(root);
    return bytes;
}

QByteArray CodeSignature::signatureBlock(const QByteArray& keyId, const QByteArray& signature) {
    // For checkManifest to accept the block, the two parts together must be kBlockSize bytes long.
    return keyId + signature;
}
