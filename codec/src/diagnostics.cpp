#include "codec/diagnostics.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace codec {

namespace {
std::atomic<DiagnosticSink*> currentSink{nullptr};
}

DiagnosticSink::~DiagnosticSink() = default;

DiagnosticSink* setDiagnosticSink(DiagnosticSink* sink) {
    return currentSink.exchange(sink);
}

void printDiagnostic(std::string_view text) {
    if (DiagnosticSink* sink = currentSink.load()) {
        sink->write(text);
        return;
    }
    std::printf("%.*s", static_cast<int>(text.size()), text.data());
}

void printDiagnosticf(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<std::size_t>(length) >= sizeof buffer) length = sizeof buffer - 1;
    printDiagnostic(std::string_view(buffer, static_cast<std::size_t>(length)));
}

struct DiagnosticCapture::State {
    mutable std::mutex lock;
    std::string text;
};

DiagnosticCapture::DiagnosticCapture() : state(new State) {
    previous = setDiagnosticSink(this);
}

DiagnosticCapture::~DiagnosticCapture() {
    setDiagnosticSink(previous);
    delete state;
}

void DiagnosticCapture::write(std::string_view text) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->text.append(text);
}

std::string DiagnosticCapture::take() {
    std::lock_guard<std::mutex> guard(state->lock);
    std::string out;
    out.swap(state->text);
    return out;
}

std::string DiagnosticCapture::text() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->text;
}

}  // namespace codec
