// Writes pairings into a trust store without end and says after each committed change
// what it did, so a test can kill it at any point, or let the disk fill, and check what
// the store kept.
//   tovan-store-writer DIRECTORY FIRST-INDEX
#include "StoreWriterRecords.h"
#include "pairing/TrustStore.h"

#include <cstdio>
#include <cstdlib>

using namespace tovan;

namespace {

int fail(const QString& what)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(what));
    return 4;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    auto store = TrustStore::open(QString::fromLocal8Bit(argv[1]));
    if (!store)
        return fail(store.error());
    for (int i = std::atoi(argv[2]);; ++i) {
        const QString device = test::writerDevice(i);
        if (auto stored = (*store)->storeClientCertificate(device, test::writerCertificate(i)); !stored)
            return fail(stored.error());
        std::printf("stored %d\n", i);
        std::fflush(stdout);
        if (auto stored = (*store)->storeRelayCredentials(device, test::writerPairID(i), test::writerToken(i)); !stored)
            return fail(stored.error());
        std::printf("credentials %d\n", i);
        std::fflush(stdout);
        if (i % 3 == 2) {
            if (auto removed = (*store)->removePairing(test::writerDevice(i - 1)); !removed)
                return fail(removed.error());
            std::printf("removed %d\n", i - 1);
            std::fflush(stdout);
        }
    }
}
