/*
 * Runs the signer on real files in temporary folders. The first test covers the key files it
 * writes and loads; the second signs one bundle twice with a change in between, then takes away
 * what signing needs and expects a refusal.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "BundleSigner.h"
#include "foundation/PathCodec.h"
#include "platform/CodeSignature.h"
#include "support/BundleFixture.h"
#include "support/TestSupport.h"

TEST(BundleSigner, KeyPairIsPrivateAndNeverReplaced) {
    QTemporaryDir dir;
    const QString privateKey = dir.path() + "/key.pem";
    const QString publicKey = dir.path() + "/key.pub";
    QString error;
    ASSERT_TRUE(BundleSigner::generateKeyPair(privateKey, publicKey, &error)) << error.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(PathCodec::encode(privateKey).constData(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(TestSupport::readFile(publicKey).startsWith("-----BEGIN PUBLIC KEY-----"));
    const QByteArray before = TestSupport::readFile(privateKey);

    // The public path is new, so only the existing private key can cause the refusal.
    EXPECT_FALSE(BundleSigner::generateKeyPair(privateKey, dir.path() + "/other.pub", &error));
    EXPECT_EQ(TestSupport::readFile(privateKey), before);
    EXPECT_TRUE(BundleSigner(privateKey).isValid());
    EXPECT_FALSE(BundleSigner(publicKey).isValid());
    EXPECT_FALSE(BundleSigner(dir.path() + "/missing.pem").isValid());
}

TEST(BundleSigner, SigningAgainReplacesTheSignatureAndSignsOnlyBundles) {
    QTemporaryDir dir;
    const BundleSigner signer(TestSupport::testSigningKeyPath());
    ASSERT_TRUE(signer.isValid()) << signer.loadError().toStdString();
    const QString bundle = TestSupport::makeBundle(dir.path() + "/Sample.app");
    QString error;
    ASSERT_TRUE(signer.signBundle(bundle, &error)) << error.toStdString();
    const QByteArray first = TestSupport::readFile(bundle + "/" + CodeSignature::kManifestPath);

    TestSupport::writeFile(bundle + "/Contents/Resources/new.txt", "new");
    ASSERT_TRUE(signer.signBundle(bundle, &error)) << error.toStdString();
    const QByteArray second = TestSupport::readFile(bundle + "/" + CodeSignature::kManifestPath);
    EXPECT_NE(first, second);
    EXPECT_TRUE(second.contains("Contents/Resources/new.txt"));
    // The first signature already lies in the bundle at the second signing. Listing it would tie
    // the manifest to files that signing itself rewrites.
    EXPECT_FALSE(second.contains("_CodeSignature"));
    EXPECT_EQ(CodeSignature::validateBundle(bundle), CodeSignStateValid);

    // Without its Info.plist the folder no longer counts as a bundle to sign, although it was
    // signed before.
    QFile::remove(bundle + "/Contents/Info.plist");
    EXPECT_FALSE(signer.signBundle(bundle, &error));
    EXPECT_FALSE(signer.signFile(dir.path() + "/missing", &error));
}
