#pragma once

#include "pairing/TrustStore.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tovan::test {

// The host's real trust store in a temporary folder. `reopen` drops the store and opens
// the same file again, as a restarted host does.
struct TestTrustStore {
    TestTrustStore() { reopen(); }

    QString directory() const { return folder.filePath(QStringLiteral("data/tovan")); }

    void reopen()
    {
        store.reset();
        auto opened = TrustStore::open(directory());
        EXPECT_TRUE(opened) << opened.error().toStdString();
        if (opened)
            store = std::move(*opened);
    }

    QTemporaryDir folder;
    std::shared_ptr<TrustStore> store;
};

} // namespace tovan::test
