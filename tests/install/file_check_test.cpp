#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/value.h"
#include "install/file_check_handler.h"
#include "statclient/stat_client_api.h"

namespace {

using namespace install;

struct Target : FileCheckTarget {
    std::vector<std::string> heard;
    void onCheckVerdict(bool ok) override { heard.push_back(ok ? "verdict 1" : "verdict 0"); }
    void onCheckImpossible(NoVerdict why) override {
        heard.push_back(why == NoVerdict::ServerAway ? "server away" : "impossible");
    }
};

// Only what the port passes on; the request is kept to be answered by the test.
struct Api : statclient::StatClientApi {
    std::vector<std::string> arguments;
    statclient::RequestHandler* pending = nullptr;
    bool session = true;
    bool expectedBack = false;

    void configure(std::int32_t, std::string, std::int32_t, common::ByteVector,
                   statclient::StatClientListener*, bool) override {}
    void start() override {}
    void setSettingsReceiver(statclient::SettingsReceiver*) override {}
    void pushRecord(std::string, std::string) override {}
    void pushCommand(std::int32_t, std::int32_t) override {}
    statclient::TimingSpan* beginTiming(std::string) override { return nullptr; }
    void endTiming(statclient::TimingSpan*, std::string) override {}
    void endTimingFailed(statclient::TimingSpan*, std::string) override {}
    bool sendRequest(std::int32_t command, const codec::ValueList& values,
                     statclient::RequestHandler* handler) override {
        arguments.push_back(std::to_string(command));
        for (auto* v : values) arguments.push_back(codec::stringValue(v));
        if (!session) {
            handler->onFailure();
            return false;
        }
        pending = handler;
        return true;
    }
    void shutdown() override {}
    bool sessionExpectedBack() override { return expectedBack; }
};

TEST(FileCheck, RequestCarriesTheHashAndTheFileName) {
    Api api;
    Target target;
    auto port = makeStatClientPort(&api, false);
    port->sendFileCheck("0123abcd", "zenk_setup.exe", &target);
    EXPECT_EQ((std::vector<std::string>{"118", "0123abcd", "zenk_setup.exe"}), api.arguments);
    ASSERT_NE(nullptr, api.pending);
    api.pending->onFailure();
    EXPECT_EQ(std::vector<std::string>{"impossible"}, target.heard);
}

TEST(FileCheck, RepliesAsATable) {
    struct Row {
        const char* label;
        std::function<void(statclient::RequestHandler*)> reply;
        const char* heard;
    };
    auto result = [](std::int32_t status, std::vector<codec::Value*> values) {
        return [status, values](statclient::RequestHandler* h) mutable {
            codec::ValueList list(values.begin(), values.end());
            h->onResult(status, list);
            codec::deleteValues(list);  // the reply belongs to the caller
        };
    };
    const std::vector<Row> rows = {
        {"accepted", result(118, {new codec::Bool(true)}), "verdict 1"},
        {"rejected", result(118, {new codec::Bool(false), new codec::Long(5)}), "verdict 0"},
        {"no value", result(118, {}), "impossible"},
        {"other status", result(117, {new codec::Bool(true)}), "impossible"},
        {"error reply", [](statclient::RequestHandler* h) { h->onError(3); }, "impossible"},
        {"time-out", [](statclient::RequestHandler* h) { h->onFailure(); }, "impossible"},
    };
    for (const Row& row : rows) {
        Api api;
        Target target;
        auto port = makeStatClientPort(&api, false);
        port->sendFileCheck("h", "zenk_setup.exe", &target);
        ASSERT_NE(nullptr, api.pending) << row.label;
        row.reply(api.pending);
        EXPECT_EQ(std::vector<std::string>{row.heard}, target.heard) << row.label;
    }
}

// A failure is the server being away only when the client expects its session back; a
// time-out in the session or a server never reached leaves the file unchecked at once.
TEST(FileCheck, AFailureTellsWhetherTheServerIsOnlyAway) {
    const struct {
        const char* label;
        bool session;       // when the check is sent
        bool expectedBack;  // when it fails
        const char* heard;
    } rows[] = {
        {"no session, reconnecting", false, true, "server away"},
        {"no session, never configured", false, false, "impossible"},
        {"session lost while waiting", true, true, "server away"},
        {"time-out within the session", true, false, "impossible"},
    };
    for (const auto& row : rows) {
        Api api;
        Target target;
        auto port = makeStatClientPort(&api, false);
        api.session = row.session;
        api.expectedBack = row.expectedBack;
        port->sendFileCheck("h", "zenk_setup.exe", &target);
        if (row.session) {
            ASSERT_NE(nullptr, api.pending) << row.label;
            api.pending->onFailure();
        }
        EXPECT_EQ(std::vector<std::string>{row.heard}, target.heard) << row.label;
    }
}

TEST(FileCheck, NoSessionFailsAtOnceAndACancelledTargetHearsNothing) {
    Api api;
    Target target;
    auto port = makeStatClientPort(&api, false);
    api.session = false;
    port->sendFileCheck("h", "zenk_setup.exe", &target);
    EXPECT_EQ(std::vector<std::string>{"impossible"}, target.heard);

    api.session = true;
    Target gone;
    port->sendFileCheck("h", "zenk_setup.exe", &gone);
    port->cancelFileChecks(&gone);
    api.pending->onFailure();
    EXPECT_TRUE(gone.heard.empty());
}

}  // namespace
