// kelvora-bundle-signer: makes signing key pairs and signs bundles and lone executables.
#include <QFileInfo>
#include <QString>
#include <cstdio>

#include "BundleSigner.h"
#include "foundation/PathCodec.h"

namespace {

int usage() {
    std::fputs("usage: kelvora-bundle-signer keygen <private-key.pem> <public-key.pem>\n"
               "       kelvora-bundle-signer sign <private-key.pem> <bundle folder or executable>...\n",
               stderr);
    // Exit status 2 marks a wrong command line; the 1 from failure() marks a command that was
    // tried and failed.
    return 2;
}

int failure(const QString& message) {
    std::fprintf(stderr, "kelvora-bundle-signer: %s\n", qPrintable(message));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const QString command = PathCodec::decode(argv[1]);
    QString error;
    // The count is exact here, while sign takes one or more targets; a known command with another
    // count falls through to the usage text.
    if (command == QLatin1String("keygen") && argc == 4) {
        if (!BundleSigner::generateKeyPair(PathCodec::decode(argv[2]), PathCodec::decode(argv[3]), &error))
            return failure(error);
        return 0;
    }
    if (command == QLatin1String("sign") && argc >= 4) {
        const BundleSigner signer(PathCodec::decode(argv[2]));
        if (!signer.isValid()) return failure(signer.loadError());
        // The first failure ends the run: targets before it keep their new signatures, those after
        // it are untouched.
        for (int i = 3; i < argc; ++i) {
            const QString path = PathCodec::decode(argv[i]);
            // isDir() is also false for a path that does not exist, so such a path goes to
            // signFile.
            const bool signedOk =
                QFileInfo(path).isDir() ? signer.signBundle(path, &error) : signer.signFile(path, &error);
            if (!signedOk) return failure(error);
        }
        return 0;
    }
    return usage();
}
