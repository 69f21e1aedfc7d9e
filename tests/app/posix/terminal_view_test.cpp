// The terminal view on the real POSIX loop, driven by a scripted session: each step runs on a
// 10 ms timer tick, as the controller's polls would.
#include "app/posix/terminal_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/loop.h"

namespace {

using app::TerminalView;

class FakeIo final : public app::TerminalIo {
  public:
    FakeIo() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        in = fds[0];
        feed = fds[1];
    }
    ~FakeIo() override {
        close(in);
        close(feed);
    }
    bool outputIsTerminal() override { return outTty; }
    bool inputIsTerminal() override { return inTty; }
    int inputHandle() override { return in; }
    long readInput(char* buffer, std::size_t size) override { return read(in, buffer, size); }
    void write(const std::string& text) override { out += text; }
    void type(const std::string& keys) {
        ASSERT_EQ(::write(feed, keys.data(), keys.size()), (ssize_t)keys.size());
    }

    bool outTty = false;
    bool inTty = false;
    int in = -1;
    int feed = -1;
    std::string out;
};

struct Destroyed {
    int calls = 0;
    bool failed = false;
    bool succeeded = false;
};

class RecordingSession final : public app::ViewSession {
  public:
    explicit RecordingSession(Destroyed& d) : d_(d) {}
    void onWindowDestroying(bool failed, bool succeeded) override {
        ++d_.calls;
        d_.failed = failed;
        d_.succeeded = succeeded;
    }

  private:
    Destroyed& d_;
};

// Steps run one per tick; a step returning false is repeated on the next tick.
struct Script {
    std::vector<std::function<bool()>> steps;
    std::size_t next = 0;
    int ticks = 0;
};
Script* current = nullptr;

void onTick(platform::TimerId) {
    ++current->ticks;
    if (current->next >= current->steps.size()) return;
    // Taken before it runs: a step that opens a box sees the next steps run inside it.
    std::size_t step = current->next++;
    if (!current->steps[step]()) current->next = step;
}

class TerminalViewTest : public ::testing::Test {
  protected:
    void SetUp() override { current = &script; }
    void TearDown() override { current = nullptr; }

    TerminalView::End runScript(TerminalView& view) {
        platform::TimerId timer = loop->setTimer(10, onTick);
        auto end = view.run(
            [this](TerminalView&) { return std::make_unique<RecordingSession>(destroyed); });
        loop->killTimer(timer);
        return end;
    }

    std::unique_ptr<platform::EventLoop> loop = platform::makeSystemLoop();
    FakeIo io;
    Script script;
    Destroyed destroyed;
};

TEST(ProgressLine, BarOfTwentyCellsAndThePercentage) {
    struct Case {
        int percent;
        const char* line;
    };
    const Case cases[] = {
        {0, "Installation Zenk  [....................] 0%"},
        {4, "Installation Zenk  [....................] 4%"},
        {5, "Installation Zenk  [#...................] 5%"},
        {42, "Installation Zenk  [########............] 42%"},
        {100, "Installation Zenk  [####################] 100%"},
        // A bad report never overflows the bar.
        {130, "Installation Zenk  [####################] 130%"},
        {-1, "Installation Zenk  [....................] -1%"},
    };
    for (const auto& c : cases) EXPECT_EQ(TerminalView::progressLine(c.percent), c.line);
}

TEST_F(TerminalViewTest, PlainOutputHasOneLineAnUpdateAndClosesOnlyWhenAllowed) {
    TerminalView view(io, *loop);
    script.steps = {
        [&] {
            view.setProgress(42);
            return true;
        },
        [&] {
            view.requestClose();
            return true;
        },  // not allowed yet: nothing happens
        [&] {
            view.setProgress(100);
            return true;
        },
        [&] {
            view.markFailed();
            view.showMessage("\xCE\xF8\xE8\xE1\xEA\xE0 \n\xEF\xEE", "\xCE\xF8\xE8\xE1\xEA\xE0");
            view.allowClose();
            view.requestClose();
            return true;
        },
        [&] {
            ADD_FAILURE() << "the view went on after the close";
            return true;
        },
    };
    EXPECT_EQ(runScript(view), TerminalView::End::Closed);
    EXPECT_EQ(io.out,
              "Installation Zenk  [....................] 0%\n"
              "Installation Zenk  [########............] 42%\n"
              "Installation Zenk  [####################] 100%\n"
              "\n== Ошибка ==\nОшибка \nпо\n\n");
    EXPECT_EQ(destroyed.calls, 1);
    EXPECT_TRUE(destroyed.failed);
    EXPECT_FALSE(destroyed.succeeded);
}

TEST_F(TerminalViewTest, TerminalOutputRedrawsOneLineInPlace) {
    io.outTty = true;
    TerminalView view(io, *loop);
    script.steps = {
        [&] {
            view.setProgress(5);
            return true;
        },
        [&] {
            view.markSucceeded();
            view.showMessage("Close Zenk", "Attention");
            view.setProgress(50);
            view.allowClose();
            view.requestClose();
            return true;
        },
    };
    EXPECT_EQ(runScript(view), TerminalView::End::Closed);
    EXPECT_EQ(io.out,
              "\rInstallation Zenk  [....................] 0%\x1b[K"
              "\rInstallation Zenk  [#...................] 5%\x1b[K\n"
              "\n== Attention ==\nClose Zenk\n\n"
              "\rInstallation Zenk  [#...................] 5%\x1b[K"
              "\rInstallation Zenk  [##########..........] 50%\x1b[K\n");
    EXPECT_TRUE(destroyed.succeeded);
}

TEST_F(TerminalViewTest, ABoxWaitsForEnterWhileTimersKeepFiring) {
    io.inTty = true;
    TerminalView view(io, *loop);
    int ticksAtBox = 0;
    script.steps = {
        [&] {
            ticksAtBox = script.ticks;
            view.showMessage("Unable to connect to the Internet.", "Error");
            // Back here only after Enter.
            EXPECT_GE(script.ticks - ticksAtBox, 5);
            view.allowClose();
            view.requestClose();
            return true;
        },
        // These run inside the box's loop.
        [&] {
            view.setProgress(30);
            return true;
        },
        [&] { return script.ticks - ticksAtBox >= 5; },
        [&] {
            io.type("some text\n");
            return true;
        },
        [&] { return false; },
    };
    EXPECT_EQ(runScript(view), TerminalView::End::Closed);
    // The update made while the box waited is drawn once it is answered... and the close
    // follows at once, so it does not show. The prompt is never overwritten.
    EXPECT_EQ(io.out,
              "Installation Zenk  [....................] 0%\n"
              "\n== Error ==\nUnable to connect to the Internet.\n\nPress Enter to continue.\n");
}

TEST_F(TerminalViewTest, ACloseAllowedWhileABoxWaitsTakesEffectAfterEnter) {
    io.inTty = true;
    TerminalView view(io, *loop);
    bool boxReturned = false;
    script.steps = {
        [&] {
            view.showMessage("first", "Error");
            boxReturned = true;
            return true;
        },
        [&] {
            view.allowClose();
            view.requestClose();
            return true;
        },
        [&] { return script.ticks > 10; },
        [&] {
            EXPECT_FALSE(boxReturned);
            io.type("\n");
            return true;
        },
        [&] { return false; },
    };
    EXPECT_EQ(runScript(view), TerminalView::End::Closed);
    EXPECT_TRUE(boxReturned);
}

TEST_F(TerminalViewTest, NestedBoxesAreAnsweredInnermostFirst) {
    io.inTty = true;
    TerminalView view(io, *loop);
    std::vector<std::string> order;
    script.steps = {
        [&] {
            view.showMessage("outer", "A");
            order.push_back("outer");
            view.allowClose();
            view.requestClose();
            return true;
        },
        [&] {
            view.showMessage("inner", "B");
            order.push_back("inner");
            return true;
        },
        [&] {
            io.type("\n");
            return true;
        },  // inside the inner box
        [&] {
            io.type("\n");
            return true;
        },  // back in the outer box
        [&] { return false; },
    };
    EXPECT_EQ(runScript(view), TerminalView::End::Closed);
    EXPECT_EQ(order, (std::vector<std::string>{"inner", "outer"}));
}

TEST_F(TerminalViewTest, AStopRequestEndsTheRunEvenFromInsideABox) {
    io.inTty = true;
    int stopPipe[2];
    ASSERT_EQ(pipe(stopPipe), 0);
    TerminalView view(io, *loop);
    view.setStopHandle(stopPipe[0], [&] {
        char b;
        return read(stopPipe[0], &b, 1) == 1 ? 15 : 0;
    });
    bool boxReturned = false;
    script.steps = {
        [&] {
            view.setProgress(37);
            view.showMessage("waiting", "Error");
            boxReturned = true;
            return true;
        },
        [&] { return ::write(stopPipe[1], "x", 1) == 1; },
        [&] {
            // The stop has ended the box and the window: no more ticks come.
            ADD_FAILURE() << "ticked after the stop";
            return true;
        },
    };
    EXPECT_EQ(runScript(view), TerminalView::End::Stopped);
    EXPECT_TRUE(boxReturned);
    EXPECT_EQ(view.stopRequest(), 15);
    EXPECT_EQ(destroyed.calls, 1);
    EXPECT_FALSE(destroyed.failed);
    EXPECT_FALSE(destroyed.succeeded);
    // Boxes after a stop are printed but do not wait.
    view.showMessage("late", "Error");
    close(stopPipe[0]);
    close(stopPipe[1]);
}

TEST_F(TerminalViewTest, AShowRequestIsAnsweredWithALine) {
    int showPipe[2];
    ASSERT_EQ(pipe(showPipe), 0);
    TerminalView view(io, *loop);
    view.setShowHandle(showPipe[0], [&] {
        char b;
        return read(showPipe[0], &b, 1) == 1;
    });
    script.steps = {
        [&] { return ::write(showPipe[1], "s", 1) == 1; },
        [&] { return script.ticks > 3; },
        [&] {
            view.allowClose();
            view.requestClose();
            return true;
        },
    };
    EXPECT_EQ(runScript(view), TerminalView::End::Closed);
    EXPECT_NE(io.out.find("another start asked to show the installer"), std::string::npos);
    close(showPipe[0]);
    close(showPipe[1]);
}

}  // namespace
