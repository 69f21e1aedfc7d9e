#include <algorithm>
#include <vector>

#include "codec/value.h"
#include "install/file_check_handler.h"
#include "install/install_settings.h"
#include "install/installer_context.h"
#include "statclient/stats/timing_span.h"

namespace install {

FileCheckHandler::FileCheckHandler(std::shared_ptr<FileCheckCell> cell,
                                   statclient::StatClientApi* client, const std::string& hash,
                                   const std::string& fileName)
    : cell_(std::move(cell)), client_(client) {
    body = new codec::Collection();
    body->add(new codec::String(hash));
    body->add(new codec::String(fileName));
}

codec::ValueList FileCheckHandler::arguments() const {
    return body->items();
}

void FileCheckHandler::onResult(std::int32_t status, codec::ValueList& values) {
    FileCheckTarget* target = cell_->target;
    cell_->target = nullptr;
    if (target) {
        if (status == kFileCheckRequest && !values.empty()) {
            target->onCheckVerdict(codec::boolValue(values.front()));
        } else {
            target->onCheckImpossible(NoVerdict::NotGiven);
        }
    }
    destroy();
}

void FileCheckHandler::onFailure() {
    // No session at sending, the session's end, or a time-out: only the first two leave the
    // session down, and only a server that configured the client is reconnected to for sure.
    // The client is asked only while a target listens: a client being deleted fails its
    // requests after the port has let go of every target.
    if (cell_->target) {
        tellImpossible(client_ && client_->sessionExpectedBack() ? NoVerdict::ServerAway
                                                                 : NoVerdict::NotGiven);
    }
    destroy();
}

void FileCheckHandler::onError(std::int32_t) {
    tellImpossible(NoVerdict::NotGiven);
    destroy();
}

void FileCheckHandler::destroy() {
    delete this;
}

void FileCheckHandler::tellImpossible(NoVerdict why) {
    FileCheckTarget* target = cell_->target;
    cell_->target = nullptr;
    if (target) target->onCheckImpossible(why);
}

namespace {

class Span final : public StatPort::Timing {
  public:
    explicit Span(statclient::TimingSpan* span) : span(span) {}
    ~Span() override { delete span; }
    statclient::TimingSpan* span;
};

statclient::TimingSpan* unwrap(StatPort::Timing* timing) {
    return timing ? static_cast<Span*>(timing)->span : nullptr;
}

class ClientPort final : public StatPort {
  public:
    ClientPort(statclient::StatClientApi* client, bool owned) : client_(client), owned_(owned) {}
    ~ClientPort() override {
        // Requests still open find no controller behind them.
        for (auto& cell : cells_) cell->target = nullptr;
        if (owned_) delete client_;
    }

    void pushRecord(const std::string& name, const std::string& value) override {
        client_->pushRecord(name, value);
    }
    void pushCommand(std::int32_t code, std::int32_t word) override {
        client_->pushCommand(code, word);
    }
    void configure(std::int32_t clientType, const std::string& host, std::int32_t port,
                   const std::vector<std::uint8_t>& versionBytes, InstallerContext* listener,
                   bool hostIsAddress) override {
        client_->configure(clientType, host, port, versionBytes, listener, hostIsAddress);
    }
    void start() override { client_->start(); }
    void setSettingsReceiver(InstallSettings* settings) override {
        client_->setSettingsReceiver(settings);
    }
    std::unique_ptr<Timing> beginTiming(const std::string& name) override {
        statclient::TimingSpan* span = client_->beginTiming(name);
        if (!span) return nullptr;
        return std::make_unique<Span>(span);
    }
    void endTiming(Timing* span, const std::string& phase) override {
        client_->endTiming(unwrap(span), phase);
    }
    void endTimingFailed(Timing* span, const std::string& phase) override {
        client_->endTimingFailed(unwrap(span), phase);
    }
    void sendFileCheck(const std::string& hash, const std::string& fileName,
                       FileCheckTarget* target) override {
        // Cells whose request has ended are only held here; let them go.
        cells_.erase(std::remove_if(cells_.begin(), cells_.end(),
                                    [](const auto& c) { return c.use_count() == 1; }),
                     cells_.end());
        auto cell = std::make_shared<FileCheckCell>();
        cell->target = target;
        cells_.push_back(cell);
        auto* handler = new FileCheckHandler(cell, client_, hash, fileName);
        // The engine owns the handler once sent; without a session it fails it at once.
        client_->sendRequest(kFileCheckRequest, handler->arguments(), handler);
    }
    void cancelFileChecks(FileCheckTarget* target) override {
        for (auto& cell : cells_) {
            if (cell->target == target) cell->target = nullptr;
        }
    }
    void shutdown() override { client_->shutdown(); }

  private:
    statclient::StatClientApi* client_;
    bool owned_;
    std::vector<std::shared_ptr<FileCheckCell>> cells_;
};

}  // namespace

std::unique_ptr<StatPort> makeStatClientPort(statclient::StatClientApi* client, bool owned) {
    return std::make_unique<ClientPort>(client, owned);
}

}  // namespace install
