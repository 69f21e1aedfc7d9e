#include "runner.h"

#include <signal.h>
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include "install_dialogue.h"
#include "transport/frame_assembler.h"

namespace loadgen {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 4096;

// SIGINT or SIGTERM end the run early; what was done so far is still reported.
volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) {
    interrupted = 1;
}

// What the threads of one run share.
struct Shared {
    Shared(const Options& o, InstallDialogue::Mode m, std::int64_t t)
        : options(o), mode(m), target(t) {}
    const Options& options;
    InstallDialogue::Mode mode;
    std::int64_t target;  // dialogues to start in all
    std::atomic<std::int64_t> nextIndex{0};
    std::atomic<std::int64_t> settled{0};  // held or ended
    std::atomic<std::int64_t> heldNow{0};
    Clock::time_point deadline{};
    std::atomic<bool> stopping{false};
    std::atomic<bool> holdOver{false};
    tcp::endpoint endpoint;
};

class Worker;

class Connection : public std::enable_shared_from_this<Connection>, transport::FrameOwner {
  public:
    Connection(Worker& worker, std::int64_t index);
    void begin();
    void abort(const char* why);

  private:
    void onConnected(const asio::error_code& error);
    void read();
    void onRead(const asio::error_code& error, std::size_t size);
    void queueFrame(const std::uint8_t* data, std::size_t size) override;
    void disconnect() override { broken = "oversized frame from the server"; }
    void flush();
    void arm();
    // why is null for a dialogue that ended well, empty when the dialogue counted it already.
    void end(const char* why);

    Worker& worker;
    tcp::socket socket;
    asio::steady_timer timer;
    InstallDialogue dialogue;
    transport::FrameAssembler assembler{this};
    std::array<std::uint8_t, kReadChunk> readBuffer{};
    common::ByteVector pending;
    common::ByteVector writing;
    bool finished = false;  // the dialogue has sent everything: close once written
    bool ended = false;
    bool held = false;
    const char* broken = nullptr;
};

class Worker {
  public:
    // rate: dialogues this thread starts per second at most; 0 for as fast as slots free up.
    Worker(Shared& s, int slots, double rate)
        : shared(s), slotCount(slots), interval(rate > 0 ? 1.0 / rate : 0), pacer(io) {}
    void run() {
        asio::post(io, [this] { launch(); });
        io.run();
    }
    void launch() {
        while (!shared.stopping && active < slotCount && Clock::now() < shared.deadline) {
            if (interval > 0) {
                const auto now = Clock::now();
                if (nextStart == Clock::time_point{}) nextStart = now;
                if (now < nextStart) {
                    if (!pacing) {
                        pacing = true;
                        pacer.expires_at(nextStart);
                        pacer.async_wait([this](const asio::error_code& e) {
                            pacing = false;
                            if (!e) launch();
                        });
                    }
                    return;
                }
                nextStart += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(interval));
            }
            const std::int64_t index = shared.nextIndex.fetch_add(1);
            if (index >= shared.target) return;
            auto c = std::make_shared<Connection>(*this, index);
            live.insert(c);
            ++active;
            c->begin();
        }
    }
    // A held session stops counting against the slots, so the next one can start.
    void onHeld() {
        --active;
        shared.heldNow.fetch_add(1);
        shared.settled.fetch_add(1);
        launch();
    }
    void onEnd(const std::shared_ptr<Connection>& c, bool wasHeld) {
        live.erase(c);
        if (!wasHeld) {
            --active;
            shared.settled.fetch_add(1);
        }
        launch();
    }
    void stopAll(const char* why) {
        asio::post(io, [this, why] {
            pacer.cancel();
            auto all = live;  // aborting removes from live
            for (auto& c : all) c->abort(why);
        });
    }

    Shared& shared;
    asio::io_context io{1};
    codec::AsnCodec codec;
    Tally tally;

  private:
    int slotCount;
    double interval;  // seconds between starts when paced
    asio::steady_timer pacer;
    Clock::time_point nextStart{};
    bool pacing = false;
    int active = 0;
    std::unordered_set<std::shared_ptr<Connection>> live;
};

Connection::Connection(Worker& w, std::int64_t index)
    : worker(w),
      socket(w.io),
      timer(w.io),
      dialogue(w.shared.mode, w.shared.options.md5, index, w.codec, w.tally) {}

void Connection::begin() {
    arm();
    socket.async_connect(
        worker.shared.endpoint,
        [self = shared_from_this()](const asio::error_code& e) { self->onConnected(e); });
}

void Connection::arm() {
    timer.expires_after(std::chrono::milliseconds(worker.shared.options.answerTimeoutMs));
    timer.async_wait([self = shared_from_this()](const asio::error_code& e) {
        if (e || self->ended) return;
        self->dialogue.onTimeout();
        self->end("");
    });
}

void Connection::onConnected(const asio::error_code& error) {
    if (ended) return;
    if (error) return end("connect failed");
    socket.set_option(tcp::no_delay(true));
    dialogue.start(pending);
    flush();
    read();
}

void Connection::read() {
    socket.async_read_some(asio::buffer(readBuffer),
                           [self = shared_from_this()](const asio::error_code& e, std::size_t n) {
                               self->onRead(e, n);
                           });
}

void Connection::onRead(const asio::error_code& error, std::size_t size) {
    if (ended) return;
    if (error) {
        // The server's end after everything was sent is the normal close of an install.
        if (finished && error == asio::error::eof) return end(nullptr);
        return end(error == asio::error::eof ? "closed by the server" : "read failed");
    }
    assembler.feed(readBuffer.data(), size);
    if (broken) return end(broken);
    if (ended) return;
    flush();
    read();
}

void Connection::queueFrame(const std::uint8_t* data, std::size_t size) {
    if (ended || broken) return;
    switch (dialogue.onFrame(data, size, pending)) {
        case InstallDialogue::Step::Continue:
            if (dialogue.awaitingVerdict()) arm();
            break;
        case InstallDialogue::Step::Held:
            timer.cancel();
            held = true;
            worker.onHeld();
            break;
        case InstallDialogue::Step::Finished:
            finished = true;
            arm();  // for the server's close
            break;
        case InstallDialogue::Step::Failed:
            broken = "";  // counted by the dialogue
            break;
    }
}

void Connection::flush() {
    if (!writing.empty() || ended) return;
    if (pending.empty()) {
        if (finished) {
            asio::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
        return;
    }
    writing.swap(pending);
    asio::async_write(socket, asio::buffer(writing),
                      [self = shared_from_this()](const asio::error_code& e, std::size_t) {
                          if (self->ended) return;
                          self->writing.clear();
                          if (e) return self->end("write failed");
                          self->flush();
                      });
}

void Connection::abort(const char* why) {
    // A held session closed at the end of the hold is what it was opened for.
    end(held && worker.shared.holdOver ? nullptr : why);
}

void Connection::end(const char* why) {
    if (ended) return;
    ended = true;
    if (why && *why) ++worker.tally.failures[why];
    timer.cancel();
    asio::error_code ignored;
    socket.close(ignored);
    worker.onEnd(shared_from_this(), held);
}

RunResult runAll(const Options& options, InstallDialogue::Mode mode, std::int64_t target,
                 void (*onHeld)(std::int64_t)) {
    Shared shared(options, mode, target);
    shared.endpoint = tcp::endpoint(asio::ip::make_address(options.address), options.port);
    const auto start = Clock::now();
    shared.deadline =
        start + std::chrono::milliseconds(static_cast<std::int64_t>(options.timeLimitS * 1000));

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < options.threads; ++t) {
        const int slots =
            options.concurrency / options.threads + (t < options.concurrency % options.threads);
        if (slots > 0)
            workers.push_back(
                std::make_unique<Worker>(shared, slots, options.rate / options.threads));
    }
    std::vector<std::thread> threads;
    for (auto& w : workers)
        threads.emplace_back([&w] {
            // Held sessions and a thread whose share is done keep the loop until the end.
            auto guard = asio::make_work_guard(w->io);
            w->run();
        });

    signal(SIGINT, onInterrupt);
    signal(SIGTERM, onInterrupt);
    // Watch from here: the time limit, and in held mode the moment all are open.
    bool heldAnnounced = false;
    Clock::time_point holdUntil{};
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = Clock::now();
        const bool allSettled = shared.settled.load() >= target;
        if (mode == InstallDialogue::Mode::Install) {
            if (allSettled) break;
        } else if (allSettled && !heldAnnounced) {
            heldAnnounced = true;
            if (onHeld) onHeld(shared.heldNow.load());
            holdUntil = now + std::chrono::milliseconds(
                                  static_cast<std::int64_t>(options.holdSeconds * 1000));
        }
        if (heldAnnounced && now >= holdUntil) break;
        if (now >= shared.deadline || interrupted) break;
    }
    shared.stopping = true;
    shared.holdOver = heldAnnounced;
    for (auto& w : workers) w->stopAll(interrupted ? "interrupted" : "time limit");
    for (auto& w : workers) asio::post(w->io, [&w] { w->io.stop(); });
    for (auto& t : threads) t.join();

    RunResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& w : workers) result.tally.merge(w->tally);
    return result;
}

}  // namespace

RunResult runInstalls(const Options& options) {
    return runAll(options, InstallDialogue::Mode::Install, options.installs, nullptr);
}

RunResult runHold(const Options& options, void (*onHeld)(std::int64_t)) {
    return runAll(options, InstallDialogue::Mode::Hold, options.hold, onHeld);
}

}  // namespace loadgen
