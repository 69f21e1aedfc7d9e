#pragma once
// A store of either backend ("sqlite" or a postgresql:// text) opened for writing as a front end
// opens it; null, with the failure recorded, when it cannot be.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "store/event_store.h"

namespace parity {

inline std::unique_ptr<store::EventStore> openBackend(const std::string& database,
                                                      const std::filesystem::path& dataDir) {
    config::Config c;
    c.dataDir = dataDir;
    c.database = database;
    auto r = store::openStore(c, store::OpenMode::ReadWrite);
    EXPECT_TRUE(r) << r.error;
    return r ? std::move(*r.value) : nullptr;
}

}  // namespace parity
