#include <cstdio>

#include "app/posix/terminal_view.h"
#include "platform/console.h"

namespace app {

namespace {

class StandardIo final : public TerminalIo {
  public:
    bool outputIsTerminal() override { return platform::isTerminal(platform::StdStream::Output); }
    bool inputIsTerminal() override { return platform::isTerminal(platform::StdStream::Input); }
    int inputHandle() override { return platform::standardInputHandle(); }
    long readInput(char* buffer, std::size_t size) override {
        return platform::readStandardInput(buffer, size);
    }
    void write(const std::string& text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        // The library's own diagnostics share stdout: keep the order they were written in.
        std::fflush(stdout);
    }
};

}  // namespace

std::unique_ptr<TerminalIo> makeStandardIo() {
    return std::make_unique<StandardIo>();
}

}  // namespace app
