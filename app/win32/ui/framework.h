#pragma once
// The Windows UI backend's small application framework: an application object whose
// InitInstance is the whole program, windows whose messages go through a message map with
// default processing by the window's original procedure, modal dialogs from a template with
// data exchange, and owner-drawn buttons. Only the installer's window uses it.

#include <windows.h>

namespace ui {

class Window;

// The one application object of the process, constructed as a global before WinMain.
class WinApp {
  public:
    WinApp();
    virtual ~WinApp();
    WinApp(const WinApp&) = delete;
    WinApp& operator=(const WinApp&) = delete;

    // The program's work. FALSE ends the process without a message loop.
    virtual BOOL InitInstance();

    HINSTANCE instanceHandle() const { return instance_; }
    HINSTANCE resourceHandle() const { return instance_; }

    // The window that owns the program's message boxes while it runs, or null.
    Window* mainWindow = nullptr;

    static WinApp* current();
    int run(HINSTANCE instance);

  private:
    HINSTANCE instance_ = nullptr;
};

// The owner for a box the framework shows: the main window when there is one.
HWND mainWindowHandle();

class DataExchange {
  public:
    DataExchange(Window* window, bool saveAndValidate) : window(window), save(saveAndValidate) {}
    Window* window;
    bool save;
};

// A system window (a dialog or a control) whose procedure we take over: messages reach
// onMessage first; whatever a handler leaves, DefWindowProc hands to the window's own
// procedure.
class Window {
  public:
    Window() = default;
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    virtual BOOL DestroyWindow();
    virtual void DoDataExchange(DataExchange* dx);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    HWND hwnd() const { return hwnd_; }
    // Takes over an existing window (a dialog's control, for example).
    bool subclass(HWND window);

  protected:
    // The message map: true when the message was handled, with result set.
    virtual bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    // A message its parent forwards to a control (owner drawing); true when handled.
    virtual bool onReflected(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    // Default processing of the message being handled (handlers end with it).
    LRESULT Default();
    // Reflects a parent's notification to the control window it concerns.
    bool reflectToChild(HWND child, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    LRESULT windowProc(UINT message, WPARAM wParam, LPARAM lParam);
    void detach();

    HWND hwnd_ = nullptr;

  private:
    static LRESULT CALLBACK procThunk(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    WNDPROC original_ = nullptr;
    struct Current {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    } current_{};
};

// A data-exchange helper: attaches control id of the dialog to the control object.
void DDX_Control(DataExchange* dx, int id, Window& control);

// A modal dialog built from a template resource. DoModal runs its own message loop (thread
// timers keep firing), then calls DestroyWindow, which derived dialogs may override.
class Dialog : public Window {
  public:
    Dialog(UINT templateId, Window* parent);
    ~Dialog() override;

    INT_PTR DoModal();
    void EndDialog(int result);
    virtual BOOL OnInitDialog();
    BOOL UpdateData(BOOL saveAndValidate);

  protected:
    virtual void OnOK();
    virtual void OnCancel();
    bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

  private:
    static INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    UINT templateId_;
    Window* parent_;
    bool ending_ = false;
    int result_ = -1;
};

// A push button with the BS_OWNERDRAW style: its parent's WM_DRAWITEM comes to DrawItem.
class OwnerDrawButton : public Window {
  public:
    virtual void DrawItem(DRAWITEMSTRUCT* item);

  protected:
    bool onReflected(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
};

}  // namespace ui
