/*
 * Makes sample bundles in temporary folders, signs them and checks the code-sign state that
 * BundleExtensions reports for them, then the version texts it takes from Info.plist. Two signers
 * take part: one with the build's test key, and one with a key pair generated during the run. Each
 * row of the state table gets a new bundle and a step that signs, alters or strips it, so no row
 * sees what another has done. Where a row alters content and signs afterwards, the signature
 * matches and the state has to come from the content itself.
 */
#include <gtest/gtest.h>

#include <BuildConfig.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <sys/stat.h>

#include "BundleSigner.h"
#include "platform/BundleExtensions.h"
#include "platform/Bundle.h"
#include "platform/CodeSignature.h"
#include "support/BundleFixture.h"
#include "support/TestSupport.h"

using TestSupport::infoPlist;
using TestSupport::makeBundle;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

const BundleSigner& buildSigner() {
    static const BundleSigner signer(TestSupport::testSigningKeyPath());
    return signer;
}

// A key pair of this run's own, which the build does not pin.
const BundleSigner& strangerSigner() {
    // In the run's root, which goes at the end of the run: a static's destructor never runs.
    static QTemporaryDir dir(TestSupport::runRoot() + "/stranger-key-XXXXXX");
    // The lambda writes the pair before a signer is built from its private half, and the static
    // makes this happen once, on first use. The folder is declared above so that it exists by
    // then.
    static const BundleSigner signer = [] {
        BundleSigner::generateKeyPair(dir.path() + "/key.pem", dir.path() + "/key.pub", nullptr);
        return BundleSigner(dir.path() + "/key.pem");
    }();
    return signer;
}

// A failed ASSERT_TRUE returns from this helper alone, not from its caller: the test is marked as
// failed, but the row goes on to its state check.
void sign(const QString& bundle, const BundleSigner& signer = buildSigner()) {
    QString error;
    ASSERT_TRUE(signer.signBundle(bundle, &error)) << error.toStdString();
}

// Signs a manifest of the caller's making instead of the one signBundle would write. File and
// signature come from the same bytes, so the signature matches whatever the manifest says.
void writeSignedManifest(const QString& bundle, const QByteArray& manifest) {
    writeFile(bundle + "/" + CodeSignature::kManifestPath, manifest);
    writeFile(bundle + "/" + CodeSignature::kSignaturePath, buildSigner().sign(manifest));
}

}  // namespace

// Reads a plugin from the build tree instead of signing one here, so it covers the build's own
// signing with the key the build expects.
TEST(BundleExtensions, BundleAssembledAndSignedByTheBuildIsValid) {
    const Bundle fixture(TestSupport::binaryDir() + "/tests/fixtures/Fixture.plugin");
    EXPECT_EQ(BundleExtensions::codeSignState(fixture), CodeSignStateValid);
    EXPECT_EQ(fixture.bundleIdentifier(), QString("com.quelvane.kelvora.fixture"));
}

TEST(BundleExtensions, CodeSignStateTable) {
    // Checked first, so that a key that does not load is reported once with its reason, not as a
    // failure of nearly every row.
    ASSERT_TRUE(buildSigner().isValid()) << buildSigner().loadError().toStdString();
    using Step = std::function<void(const QString& bundle)>;
    const Step signByBuild = [](const QString& b) { sign(b); };
    // Returns a step that keeps its own copy of the entries, as it runs long after this call. It
    // signs after writing, so the signature covers the new Info.plist.
    const auto withInfo = [](const QString& entries) {
        return [entries](const QString& b) {
            writeFile(b + "/Contents/Info.plist", infoPlist(entries));
            sign(b);
        };
    };
    const struct {
        const char* name;
        Step prepare;  // on a sample bundle
        CodeSignState expected;
    } cases[] = {
        {"signed by the build", signByBuild, CodeSignStateValid},
        {"executable byte changed",
         [=](const QString& b) {
             signByBuild(b);
             QByteArray bytes = readFile(b + "/Contents/MacOS/Sample");
             // Replaces one byte and keeps the file's length, so comparing sizes would not be
             // enough to notice. The sample executable needs at least six bytes for this.
             bytes[5] = 'X';
             writeFile(b + "/Contents/MacOS/Sample", bytes);
         },
         CodeSignStateInvalid},
        {"resource changed",
         [=](const QString& b) {
             signByBuild(b);
             writeFile(b + "/Contents/Resources/readme.txt", "read me!");
         },
         CodeSignStateInvalid},
        {"resource added",
         [=](const QString& b) {
             signByBuild(b);
             // The signed files are all unchanged here; only the presence of a file that was not
             // there at signing can make the bundle invalid.
             writeFile(b + "/Contents/Resources/extra.txt", "extra");
         },
         CodeSignStateInvalid},
        {"resource removed",
         [=](const QString& b) {
             signByBuild(b);
             QFile::remove(b + "/Contents/Resources/Sub/data.bin");
         },
         CodeSignStateInvalid},
        {"link pointing outside",
         [=](const QString& b) {
             // Counted from Contents/Resources, four steps up pass Contents, the bundle and the
             // temporary folder, and end at that folder's parent.
             QFile::link("../../../..", b + "/Contents/Resources/escape");
             buildSigner().signBundle(b, nullptr);  // the signer refuses it; the old signature stays
             QFile::remove(b + "/Contents/Resources/escape");
             // Signing has to succeed, so it is done without the link, which is put back only
             // afterwards.
             signByBuild(b);
             QFile::link("../../../..", b + "/Contents/Resources/escape");
         },
         CodeSignStateInvalid},
        {"file writable by group",
         [=](const QString& b) {
             signByBuild(b);
             // Changes the mode and no content, so the state has to come from the permissions.
             TestSupport::addMode(b + "/Contents/Info.plist", S_IWGRP);
         },
         CodeSignStateInvalid},
        {"folder writable by group",
         [=](const QString& b) {
             signByBuild(b);
             TestSupport::addMode(b + "/Contents/MacOS", S_IWGRP);
         },
         CodeSignStateInvalid},
        {"unsigned", [](const QString&) {}, CodeSignStateUnsigned},
        {"signed with a key that is not pinned", [](const QString& b) { sign(b, strangerSigner()); },
         CodeSignStateNotVerifiable},
        {"unknown manifest format",
         [=](const QString& b) {
             signByBuild(b);
             QByteArray manifest = readFile(b + "/" + CodeSignature::kManifestPath);
             const QByteArray format = "<key>format</key>\n\t<integer>1</integer>";
             // The search text includes the line break and tab between key and value. If the
             // manifest's layout changed, the replacement would do nothing and the row would test
             // an ordinary valid bundle; this check reports that instead.
             ASSERT_TRUE(manifest.contains(format));
             // Raises the format from 1 to 2 and signs again, so the format number is the only
             // thing out of order and the result is Unsupported, not Invalid.
             writeSignedManifest(b, manifest.replace(format, "<key>format</key>\n\t<integer>2</integer>"));
         },
         CodeSignStateUnsupported},
        {"folder without Info.plist",
         [=](const QString& b) {
             QFile::remove(b + "/Contents/Info.plist");
             // Removes Contents but leaves the bundle's folder, which sets this row apart from the
             // path that does not exist, tested after the loop.
             QDir(b + "/Contents").removeRecursively();
             QDir().mkpath(b);
         },
         CodeSignStateError},
        {"Info.plist not a property list, signed", [](const QString& b) {
             // Signing is expected to succeed on the unreadable file, so the Error state is not
             // due to a missing or mismatched signature.
             writeFile(b + "/Contents/Info.plist", "garbage");
             sign(b);
         },
         CodeSignStateError},
        {"signed, naming a missing executable", withInfo("<key>CFBundleExecutable</key><string>Gone</string>"),
         CodeSignStateError},
        {"signed, naming no executable", withInfo("<key>CFBundleVersion</key><string>1.0.0.1</string>"),
         CodeSignStateError},
        {"signed, executable named outside the bundle",
         withInfo("<key>CFBundleExecutable</key><string>../../Contents/MacOS/Sample</string>"), CodeSignStateError},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString bundle = makeBundle(dir.path() + "/Sample.plugin");
        // Runs before the Bundle is made, so the Bundle cannot hold anything read before the
        // change.
        c.prepare(bundle);
        EXPECT_EQ(BundleExtensions::codeSignState(Bundle(bundle)), c.expected) << c.name;
    }
    QTemporaryDir dir;
    // A path with nothing there and an empty path both count as errors, not as unsigned bundles.
    EXPECT_EQ(BundleExtensions::codeSignState(Bundle(dir.path() + "/Missing.plugin")), CodeSignStateError);
    EXPECT_EQ(BundleExtensions::codeSignState(Bundle(QString())), CodeSignStateError);
}

TEST(BundleExtensions, VersionTexts) {
    const struct {
        const char* entries;
        // An entry that is present but empty gives an empty text; a missing entry or an integer
        // gives no value at all.
        std::optional<QString> version;
        const char* packageVersion;
    } cases[] = {
        {"<key>CFBundleVersion</key><string>1.5.0.142</string>", "1.5.0.142", "1.5.142"},
        {"<key>CFBundleVersion</key><string>1.5.0</string>", "1.5.0", ""},
        {"<key>CFBundleVersion</key><string>1.5.0.142.7</string>", "1.5.0.142.7", ""},
        {"<key>CFBundleVersion</key><string>a.b.c.d</string>", "a.b.c.d", "a.b.d"},
        {"<key>CFBundleVersion</key><string>1.5..142</string>", "1.5..142", "1.5.142"},
        {"<key>CFBundleVersion</key><string></string>", "", ""},
        {"", std::nullopt, ""},
        {"<key>CFBundleVersion</key><integer>142</integer>", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        writeFile(dir.path() + "/Contents/Info.plist", infoPlist(c.entries));
        const Bundle bundle(dir.path());
        EXPECT_EQ(BundleExtensions::bundleVersion(bundle), c.version) << c.entries;
        EXPECT_EQ(BundleExtensions::palomirPackageBundleVersion(bundle), QString(c.packageVersion)) << c.entries;
    }

    const Bundle& main = Bundle::mainBundle();
    EXPECT_EQ(BundleExtensions::bundleVersion(main), QString(BuildConfig::kVersion));
    // The tweak number stands third here because it is the fourth part of the full version; the
    // patch number is left out.
    EXPECT_EQ(BundleExtensions::palomirPackageBundleVersion(main),
              QStringLiteral("%1.%2.%3")
                  .arg(BuildConfig::kVersionMajor)
                  .arg(BuildConfig::kVersionMinor)
                  .arg(BuildConfig::kVersionTweak));
}
