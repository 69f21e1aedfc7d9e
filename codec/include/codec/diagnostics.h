#pragma once
// The one place the codec and the transport print their fixed diagnostic texts. Standard
// output by default; a tool or a test installs its own sink.

#include <string>
#include <string_view>

namespace codec {

class DiagnosticSink {
  public:
    virtual ~DiagnosticSink();
    // Called with the exact text, without a line end; may be called from any thread.
    virtual void write(std::string_view text) = 0;
};

// Installs a sink (null: standard output again) and returns the previous one (null when it
// was standard output). The sink is not owned.
DiagnosticSink* setDiagnosticSink(DiagnosticSink* sink);

void printDiagnostic(std::string_view text);
// printf-style, for texts with a number in them.
void printDiagnosticf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Collects every diagnostic while it lives (tests, tools); restores the previous sink after.
class DiagnosticCapture : public DiagnosticSink {
  public:
    DiagnosticCapture();
    ~DiagnosticCapture() override;
    void write(std::string_view text) override;
    // Everything written so far, concatenated, and clears it.
    std::string take();
    std::string text() const;

  private:
    DiagnosticSink* previous;
    struct State;
    State* state;
};

}  // namespace codec
