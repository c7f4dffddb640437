/*
 * Checks the verdicts that CodeSignature gives on application bundles and on lone executables. A
 * case typically builds its target in a new temporary folder, signs it with a key pair made for
 * this run, changes it, and asks through CodeSignatureTestAccess for a verdict under a chosen set
 * of trusted public keys. Manifests that do not describe their bundle, or that break the format,
 * are composed by hand and signed with a real key, so that their content is judged and not a
 * broken signature. The key pairs are shared by the tests, while folders and bundles are not.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "BundleSigner.h"
#include "foundation/PathCodec.h"
#include "platform/CodeSignature.h"
#include "support/BundleFixture.h"
#include "support/TestSupport.h"

using TestSupport::addMode;
using TestSupport::makeBundle;
using TestSupport::readFile;
using TestSupport::writeFile;

// The seam through which these tests trust keys of their own in place of the build's.
class CodeSignatureTestAccess {
public:
    // A new CodeSignature is built for each call, so no state passes from one check to the next
    // and each case can trust different keys. The PEM text may hold several public keys one after
    // another.
    static CodeSignState bundle(const QByteArray& trustedPem, const QString& path) {
        return CodeSignature(trustedPem).checkBundle(path);
    }
    static CodeSignState file(const QByteArray& trustedPem, const QString& path) {
        return CodeSignature(trustedPem).checkFile(path);
    }
};

namespace {

// Two key pairs made for this run: A is the one the tests trust, B a stranger. They live under
// the run's root, which the run removes (this object is never destroyed).
struct Keys {
    QTemporaryDir dir{TestSupport::runRoot() + "/signing-keys-XXXXXX"};
    QByteArray publicA, publicB;
    // Both stay null until the constructor body has written the private keys, since each signer is
    // opened from its .pem file.
    std::unique_ptr<BundleSigner> a, b;
    Keys() {
        // The name "a" gives the private key a.pem and the public key a.pub in the folder, and "b"
        // does the same for the stranger.
        for (const char* name : {"a", "b"}) {
            const QString base = dir.path() + QLatin1Char('/') + QLatin1String(name);
            QString error;
            // ASSERT_TRUE returns from its function and so cannot be used in a constructor. A
            // failure is recorded here and construction goes on.
            EXPECT_TRUE(BundleSigner::generateKeyPair(base + ".pem", base + ".pub", &error)) << error.toStdString();
        }
        publicA = readFile(dir.path() + "/a.pub");
        publicB = readFile(dir.path() + "/b.pub");
        a = std::make_unique<BundleSigner>(dir.path() + "/a.pem");
        b = std::make_unique<BundleSigner>(dir.path() + "/b.pem");
    }
};

// The pairs are made on the first call and shared by later ones, so key ids, public keys and
// signatures match across the tests. Signer pointers taken from here stay valid in the case tables
// because the object is static.
const Keys& keys() {
    static Keys instance;
    return instance;
}

CodeSignState stateUnderA(const QString& bundle) { return CodeSignatureTestAccess::bundle(keys().publicA, bundle); }

// A failed assertion ends only this helper: the calling test is marked as failed but runs on.
void signWithA(const QString& bundle) {
    QString error;
    ASSERT_TRUE(keys().a->signBundle(bundle, &error)) << error.toStdString();
}

// Writes a manifest of the test's own making, signed with a signer.
void writeSigned(const QString& bundle, const QByteArray& manifest, const BundleSigner& signer) {
    writeFile(bundle + "/" + CodeSignature::kManifestPath, manifest);
    // Signs the very bytes written above, so the signature matches whatever the manifest says.
    writeFile(bundle + "/" + CodeSignature::kSignaturePath, signer.sign(manifest));
}

// The file must be longer than the offset: a case that names byte 200 needs at least 201 bytes. As
// in signWithA, a failed assertion does not stop the calling test.
void flipByte(const QString& path, int offset) {
    QByteArray bytes = readFile(path);
    ASSERT_GT(bytes.size(), offset) << path.toStdString();
    // Flipping the lowest bit always alters the byte and keeps the length of the file: 'k' (0x6B)
    // becomes 'j' (0x6A).
    bytes[offset] = char(bytes[offset] ^ 0x01);
    ASSERT_TRUE(writeFile(path, bytes));
}

}  // namespace

// Each row makes one kind of change to a correctly signed bundle. Some rows leave every byte alone
// and alter only permissions, links or folders, because those count as part of what was signed or
// of what a valid bundle may look like.
TEST(CodeSignature, AnyChangeAfterSigningMakesTheBundleInvalid) {
    using Change = std::function<void(const QString& contents)>;
    const QString manifest = "/_CodeSignature/CodeResources";
    const QString signature = "/_CodeSignature/CodeResources.sig";
    const struct {
        const char* name;
        // Receives the path of Contents and not of the bundle, so "/.." leads to the bundle folder
        // and "/../.." to the temporary folder around it.
        Change change;
        CodeSignState expected;
    } cases[] = {
        {"untouched", [](const QString&) {}, CodeSignStateValid},
        {"executable byte changed", [](const QString& c) { flipByte(c + "/MacOS/Sample", 3); }, CodeSignStateInvalid},
        {"resource grown", [](const QString& c) { writeFile(c + "/Resources/readme.txt", "read me twice\n"); },
         CodeSignStateInvalid},
        {"resource added", [](const QString& c) { writeFile(c + "/Resources/new.txt", "x"); }, CodeSignStateInvalid},
        {"resource removed", [](const QString& c) { QFile::remove(c + "/Resources/readme.txt"); }, CodeSignStateInvalid},
        {"empty folder removed", [](const QString& c) { QDir().rmdir(c + "/Resources/Empty"); }, CodeSignStateInvalid},
        {"folder added", [](const QString& c) { QDir().mkdir(c + "/Resources/More"); }, CodeSignStateInvalid},
        {"execute bit dropped",
         [](const QString& c) { QFile::setPermissions(c + "/MacOS/Sample", QFile::ReadOwner | QFile::WriteOwner); },
         CodeSignStateInvalid},
        {"link pointed elsewhere inside",
         [](const QString& c) {
             // QFile::link does not replace an existing file, so the old link has to go first. The
             // new target is still inside the bundle, which leaves the different target as the
             // only reason for the verdict.
             QFile::remove(c + "/Resources/current");
             QFile::link("readme.txt", c + "/Resources/current");
         },
         CodeSignStateInvalid},
        {"file writable by group", [](const QString& c) { addMode(c + "/Resources/readme.txt", S_IWGRP); },
         CodeSignStateInvalid},
        {"folder writable by others", [](const QString& c) { addMode(c + "/Resources/Sub", S_IWOTH); },
         CodeSignStateInvalid},
        {"bundle folder writable by group", [](const QString& c) { addMode(c + "/..", S_IWGRP); }, CodeSignStateInvalid},
        {"signature folder writable by group", [](const QString& c) { addMode(c + "/_CodeSignature", S_IWGRP); },
         CodeSignStateInvalid},
        {"fifo added",
         [](const QString& c) { ::mkfifo(PathCodec::encode(c + "/Resources/pipe").constData(), 0600); },
         CodeSignStateInvalid},
        {"file added beside the signature", [](const QString& c) { writeFile(c + "/_CodeSignature/extra", "x"); },
         CodeSignStateInvalid},
        {"file with a name that is not UTF-8 added",
         [](const QString& c) { writeFile(c + "/Resources/" + PathCodec::decode("\xff"), "x"); }, CodeSignStateInvalid},
        {"manifest byte changed", [=](const QString& c) { flipByte(c + manifest, 200); }, CodeSignStateInvalid},
        {"signature byte changed", [=](const QString& c) { flipByte(c + signature, 40); }, CodeSignStateInvalid},
        {"signature cut short", [=](const QString& c) { writeFile(c + signature, readFile(c + signature).left(95)); },
         CodeSignStateInvalid},
        {"signature grown", [=](const QString& c) { writeFile(c + signature, readFile(c + signature) + "x"); },
         CodeSignStateInvalid},
        {"signature removed", [=](const QString& c) { QFile::remove(c + signature); }, CodeSignStateInvalid},
        {"manifest removed", [=](const QString& c) { QFile::remove(c + manifest); }, CodeSignStateInvalid},
        {"manifest a link to a copy outside",
         [=](const QString& c) {
             // Reading through the link still gives the signed bytes, so the verdict must come
             // from the manifest being a link and not from its content.
             QFile::rename(c + manifest, c + "/../../copy");
             QFile::link(c + "/../../copy", c + manifest);
         },
         CodeSignStateInvalid},
        {"both removed",
         [=](const QString& c) {
             // Only the loss of both files makes a bundle unsigned. The rows that remove one of
             // them expect Invalid, so a half-removed signature is not mistaken for a bundle that
             // never had one.
             QFile::remove(c + signature);
             QFile::remove(c + manifest);
         },
         CodeSignStateUnsigned},
    };
    // Every row gets a bundle of its own, as the changes would otherwise add up.
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString bundle = makeBundle(dir.path() + "/Sample.app");
        signWithA(bundle);
        c.change(bundle + "/Contents");
        EXPECT_EQ(stateUnderA(bundle), c.expected) << c.name;
        TestSupport::removeTree(dir.path());
    }
}

TEST(CodeSignature, OnlyTrustedKeysAndKnownFormatsCount) {
    const QString keyIdA = QString::fromLatin1(keys().a->keyId().toHex());
    const QString keyIdB = QString::fromLatin1(keys().b->keyId().toHex());
    // The format and the algorithm are passed as whole elements, so a row can also give a value of
    // the wrong type: the integer 2 is an unsupported format, while the string "1" is an invalid
    // manifest. The key id is passed as bare text.
    auto manifest = [](const QString& format, const QString& algorithm, const QString& keyId, const QString& files) {
        // This overload of arg fills all four places in one pass, so a percent sign inside a value
        // is not taken for another place.
        return TestSupport::infoPlist(QStringLiteral("<key>format</key>%1<key>algorithm</key>%2"
                                                     "<key>keyId</key><string>%3</string>%4")
                                          .arg(format, algorithm, keyId, files));
    };
    const QString one = "<integer>1</integer>";
    const QString ed25519 = "<string>ed25519-sha256</string>";
    // An empty list does not describe the bundle, yet the rows with format 2 and with another
    // algorithm expect Unsupported. That verdict therefore has to come before the files are
    // compared.
    const QString noFiles = "<key>files</key><dict/>";
    const struct {
        const char* name;
        QByteArray manifest;  // empty: the signer's own manifest of the bundle
        const BundleSigner* signer;
        QByteArray trusted;
        // NotVerifiable is expected when the signer's key is not among the trusted ones,
        // Unsupported when a trusted key signed a format or algorithm that is not known, and
        // Invalid when a trusted key signed a manifest that is malformed or contradicts itself,
        // such as one signed by A that names B.
        CodeSignState expected;
    } cases[] = {
        {"signed by a stranger", {}, keys().b.get(), keys().publicA, CodeSignStateNotVerifiable},
        {"signed by the second trusted key", {}, keys().b.get(), keys().publicA + keys().publicB, CodeSignStateValid},
        {"no key trusted", {}, keys().a.get(), QByteArray(), CodeSignStateNotVerifiable},
        {"format 2", manifest("<integer>2</integer>", ed25519, keyIdA, noFiles), keys().a.get(), keys().publicA,
         CodeSignStateUnsupported},
        {"another algorithm", manifest(one, "<string>rsa-sha256</string>", keyIdA, noFiles), keys().a.get(),
         keys().publicA, CodeSignStateUnsupported},
        {"format missing", manifest("<string>1</string>", ed25519, keyIdA, noFiles), keys().a.get(), keys().publicA,
         CodeSignStateInvalid},
        {"not a property list", "not a plist", keys().a.get(), keys().publicA, CodeSignStateInvalid},
        {"manifest names another key", manifest(one, ed25519, keyIdB, noFiles), keys().a.get(), keys().publicA,
         CodeSignStateInvalid},
        {"no file list", manifest(one, ed25519, keyIdA, ""), keys().a.get(), keys().publicA, CodeSignStateInvalid},
        {"an entry of unknown type",
         manifest(one, ed25519, keyIdA, "<key>files</key><dict><key>Contents</key><dict><key>type</key>"
                                        "<string>device</string></dict></dict>"),
         keys().a.get(), keys().publicA, CodeSignStateInvalid},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString bundle = makeBundle(dir.path() + "/Sample.app");
        if (c.manifest.isEmpty()) {
            QString error;
            ASSERT_TRUE(c.signer->signBundle(bundle, &error)) << error.toStdString();
        } else {
            writeSigned(bundle, c.manifest, *c.signer);
        }
        EXPECT_EQ(CodeSignatureTestAccess::bundle(c.trusted, bundle), c.expected) << c.name;
    }
}

// The rule is tested twice for each target: scanBundle must refuse to list a link that leads
// outside, and checkBundle must reject such a link even when a signed manifest lists it.
TEST(CodeSignature, LinksMustResolveInsideTheBundle) {
    // "up" leads from Contents/Resources to the bundle folder, which is inside; a target that
    // goes through it and up once more is lexically inside but really outside.
    const struct {
        const char* target;
        // Counted from Contents/Resources, "../.." is the bundle folder and still inside, while
        // "../../.." is the folder that holds the bundle and so outside.
        bool inside;
    } cases[] = {
        {"readme.txt", true},
        {"../../Contents/Resources/Sub", true},
        {"up/Contents", true},
        {"../../..", false},
        {"/etc/passwd", false},
        {"up/../outside.txt", false},
        {"Sub/../../../../outside.txt", false},
        // A target that is not UTF-8 has no text of its own in a manifest: two such targets
        // could not be told apart.
        {"readme\xff", false},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString bundle = makeBundle(dir.path() + "/Sample.app");
        const QString resources = bundle + "/Contents/Resources";
        ASSERT_TRUE(QFile::link("../..", resources + "/up"));
        QString error;
        // Scanned before the link under test exists, because a scan with an outside link fails and
        // would leave no entries to sign.
        std::optional<CodeSignature::Entries> entries = CodeSignature::scanBundle(bundle, &error);
        ASSERT_TRUE(entries) << error.toStdString();

        // The system call stores the target byte for byte, which the target with the byte 0xFF
        // needs.
        ASSERT_EQ(::symlink(c.target, PathCodec::encode(resources + "/link").constData()), 0);
        EXPECT_EQ(CodeSignature::scanBundle(bundle, &error).has_value(), c.inside) << c.target;
        // Signed as the tree stands, so that only the link's place decides.
        CodeSignature::Entry link;
        link.type = CodeSignature::Entry::Type::Link;
        link.target = c.target;
        // Adds by hand the one entry that the earlier scan could not contain, so the manifest is
        // complete for inside and outside targets alike.
        entries->insert("Contents/Resources/link", link);
        writeSigned(bundle, CodeSignature::manifest(*entries, keys().a->keyId()), *keys().a);
        EXPECT_EQ(stateUnderA(bundle), c.inside ? CodeSignStateValid : CodeSignStateInvalid) << c.target;
        TestSupport::removeTree(dir.path());
    }
}

TEST(CodeSignature, FilesOfAnotherOwnerAreInvalid) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    // The empty path stands for the bundle folder itself, so a file, a folder within and the root
    // of the bundle are each tried.
    for (const QString& path : {QString("/Contents/Resources/readme.txt"), QString("/Contents/Resources/Sub"), QString()}) {
        QTemporaryDir dir;
        const QString bundle = makeBundle(dir.path() + "/Sample.app");
        signWithA(bundle);
        // Changes the owner of this one item and not of what lies below it. Its bytes stay as
        // signed, so ownership alone decides.
        ASSERT_EQ(::chown(PathCodec::encode(bundle + path).constData(), 65534, 65534), 0);
        EXPECT_EQ(stateUnderA(bundle), CodeSignStateInvalid) << path.toStdString();
    }
}

// A path that leads to no folder is an error and not an unsigned bundle, since there is nothing to
// judge.
TEST(CodeSignature, WhatIsNoFolderIsAnError) {
    QTemporaryDir dir;
    writeFile(dir.path() + "/file", "x");
    for (const QString& path : {QString(), dir.path() + "/missing", dir.path() + "/file"})
        EXPECT_EQ(stateUnderA(path), CodeSignStateError) << path.toStdString();
}

// A lone file keeps its signature beside it, under its own name with ".sig" added, and has no
// manifest to lose. The verdicts otherwise follow those for bundles.
TEST(CodeSignature, LoneExecutable) {
    using Change = std::function<void(const QString& file)>;
    const struct {
        const char* name;
        const BundleSigner* signer;
        Change change;
        CodeSignState expected;
    } cases[] = {
        {"untouched", keys().a.get(), [](const QString&) {}, CodeSignStateValid},
        {"one byte changed", keys().a.get(), [](const QString& f) { flipByte(f, 10); }, CodeSignStateInvalid},
        {"writable by group", keys().a.get(), [](const QString& f) { addMode(f, S_IWGRP); }, CodeSignStateInvalid},
        {"execute bit dropped", keys().a.get(),
         [](const QString& f) { QFile::setPermissions(f, QFile::ReadOwner | QFile::WriteOwner); }, CodeSignStateInvalid},
        {"signature of another file", keys().a.get(),
         [](const QString& f) {
             // The copy has the same bytes and a signature by the same key, yet that signature
             // must not count for the original. Equal contents are therefore not enough.
             QFile::copy(f, f + "-copy");
             keys().a->signFile(f + "-copy", nullptr);
             // QFile::copy does not overwrite, so without this the file's own signature would stay
             // and the case would test nothing.
             QFile::remove(f + ".sig");
             QFile::copy(f + "-copy.sig", f + ".sig");
         },
         CodeSignStateInvalid},
        {"signature cut short", keys().a.get(), [](const QString& f) { writeFile(f + ".sig", readFile(f + ".sig").left(90)); },
         CodeSignStateInvalid},
        {"signed by a stranger", keys().b.get(), [](const QString&) {}, CodeSignStateNotVerifiable},
        {"unsigned", keys().a.get(), [](const QString& f) { QFile::remove(f + ".sig"); }, CodeSignStateUnsigned},
        {"missing", keys().a.get(), [](const QString& f) { QFile::remove(f); }, CodeSignStateError},
        {"a link to the signed file", keys().a.get(),
         [](const QString& f) {
             // The signature remains beside the link and the target is unchanged, so the error
             // comes from the path being a link.
             QFile::rename(f, f + "-real");
             QFile::link(f + "-real", f);
         },
         CodeSignStateError},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString file = dir.path() + "/KelvoraDaemon";
        writeFile(file, QByteArray(5000, 'k'));
        // The execute bit is part of a valid lone file: the row that drops it leaves the bytes and
        // the signature alone and still expects Invalid.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QString error;
        ASSERT_TRUE(c.signer->signFile(file, &error)) << error.toStdString();
        c.change(file);
        EXPECT_EQ(CodeSignatureTestAccess::file(keys().publicA, file), c.expected) << c.name;
    }
}
