#pragma once
// A data folder of its own for each test, events to write, and the log lines the code under
// test wrote.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "store/event_store.h"

namespace storetest {

events::Event command(std::uint64_t session, std::int64_t atMs, std::int32_t code);
events::Event fileCheck(std::uint64_t session, std::int64_t atMs, bool confirmed,
                        std::optional<std::int64_t> release = {});
events::Event timings(std::uint64_t session, std::int64_t atMs,
                      std::vector<events::TimingEntry> entries);
events::Event opened(std::uint64_t session, std::int64_t atMs, std::string peer = {});
events::Event closed(std::uint64_t session, std::int64_t atMs);

// Collects log lines while alive.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    std::size_t count(const std::string& fragment) const;
    // Waits (ten seconds at most) until `n` lines hold the fragment, for lines a thread
    // writes after it has let the waiting side go on; returns the count then.
    std::size_t waitFor(const std::string& fragment, std::size_t n = 1) const;

  private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// One SELECT's first column as an integer, through a connection of the test's own.
std::int64_t queryInt(const std::filesystem::path& db, const std::string& sql);
std::string queryText(const std::filesystem::path& db, const std::string& sql);

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    config::Config configFor(const std::filesystem::path& dataDir) const;
    std::unique_ptr<store::EventStore> open(store::OpenMode mode = store::OpenMode::ReadWrite);
    std::filesystem::path dbPath() const { return dataDir_ / "zenk-server.db"; }

    std::filesystem::path root_;
    std::filesystem::path dataDir_;
};

}  // namespace storetest
