#include "ui/framework.h"

#include <objbase.h>

namespace ui {

namespace {

WinApp* theApp = nullptr;
// The object behind a window we took over.
const char kWindowProp[] = "ZenkUiWindow";

}  // namespace

WinApp::WinApp() {
    theApp = this;
}
WinApp::~WinApp() {
    if (theApp == this) theApp = nullptr;
}
BOOL WinApp::InitInstance() {
    return TRUE;
}
WinApp* WinApp::current() {
    return theApp;
}

int WinApp::run(HINSTANCE instance) {
    instance_ = instance;
    // The picture decoder may need COM (Wine decodes JPEG through a COM codec).
    HRESULT com = CoInitialize(nullptr);
    int code = 0;
    if (InitInstance()) {
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        code = static_cast<int>(msg.wParam);
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return code;
}

HWND mainWindowHandle() {
    WinApp* app = WinApp::current();
    return app && app->mainWindow ? app->mainWindow->hwnd() : nullptr;
}

// ---- Window

Window::~Window() {
    detach();
}

BOOL Window::DestroyWindow() {
    if (!hwnd_) return FALSE;
    return ::DestroyWindow(hwnd_);
}

void Window::DoDataExchange(DataExchange*) {}

LRESULT Window::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (original_) return CallWindowProcA(original_, hwnd_, message, wParam, lParam);
    return ::DefWindowProcA(hwnd_, message, wParam, lParam);
}

bool Window::subclass(HWND window) {
    if (!window || hwnd_) return false;
    hwnd_ = window;
    SetPropA(window, kWindowProp, this);
    original_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&procThunk)));
    return true;
}

void Window::detach() {
    if (!hwnd_) return;
    if (original_ && IsWindow(hwnd_))
        SetWindowLongPtrA(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original_));
    RemovePropA(hwnd_, kWindowProp);
    original_ = nullptr;
    hwnd_ = nullptr;
}

bool Window::onMessage(UINT, WPARAM, LPARAM, LRESULT&) {
    return false;
}
bool Window::onReflected(UINT, WPARAM, LPARAM, LRESULT&) {
    return false;
}

LRESULT Window::Default() {
    return DefWindowProc(current_.message, current_.wParam, current_.lParam);
}

bool Window::reflectToChild(HWND child, UINT message, WPARAM wParam, LPARAM lParam,
                            LRESULT& result) {
    auto* control = static_cast<Window*>(GetPropA(child, kWindowProp));
    return control && control->onReflected(message, wParam, lParam, result);
}

LRESULT Window::windowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    Current saved = current_;  // handlers may send messages to their own window
    current_ = Current{message, wParam, lParam};
    LRESULT result = 0;
    if (!onMessage(message, wParam, lParam, result))
        result = DefWindowProc(message, wParam, lParam);
    current_ = saved;
    return result;
}

LRESULT CALLBACK Window::procThunk(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<Window*>(GetPropA(window, kWindowProp));
    if (!self) return ::DefWindowProcA(window, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        WNDPROC original = self->original_;
        self->detach();
        return CallWindowProcA(original, window, message, wParam, lParam);
    }
    return self->windowProc(message, wParam, lParam);
}

void DDX_Control(DataExchange* dx, int id, Window& control) {
    if (control.hwnd() || !dx || !dx->window) return;
    control.subclass(GetDlgItem(dx->window->hwnd(), id));
}

// ---- Dialog

Dialog::Dialog(UINT templateId, Window* parent) : templateId_(templateId), parent_(parent) {}

Dialog::~Dialog() {
    if (hwnd_) {
        HWND h = hwnd_;
        detach();
        ::DestroyWindow(h);
    }
}

INT_PTR CALLBACK Dialog::dialogProc(HWND window, UINT message, WPARAM, LPARAM lParam) {
    if (message != WM_INITDIALOG) return FALSE;
    auto* self = reinterpret_cast<Dialog*>(lParam);
    self->subclass(window);
    return self->OnInitDialog();
}

INT_PTR Dialog::DoModal() {
    WinApp* app = WinApp::current();
    HWND parent = parent_ ? parent_->hwnd() : nullptr;
    ending_ = false;
    result_ = -1;
    HWND dialog = CreateDialogParamA(app ? app->resourceHandle() : GetModuleHandleA(nullptr),
                                     MAKEINTRESOURCEA(templateId_), parent, &dialogProc,
                                     reinterpret_cast<LPARAM>(this));
    if (!dialog) return -1;
    if (parent) EnableWindow(parent, FALSE);
    while (!ending_ && IsWindow(dialog)) {
        MSG msg;
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got <= 0) {
            if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (!IsDialogMessageA(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    if (IsWindow(dialog))
        SetWindowPos(dialog, nullptr, 0, 0, 0, 0,
                     SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
    if (parent) {
        EnableWindow(parent, TRUE);
        SetActiveWindow(parent);
    }
    DestroyWindow();
    return result_;
}

void Dialog::EndDialog(int result) {
    result_ = result;
    ending_ = true;
    PostMessageA(hwnd_, WM_NULL, 0, 0);  // wakes the modal loop
}

BOOL Dialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

BOOL Dialog::UpdateData(BOOL saveAndValidate) {
    DataExchange dx(this, saveAndValidate != FALSE);
    DoDataExchange(&dx);
    return TRUE;
}

void Dialog::OnOK() {
    EndDialog(IDOK);
}
void Dialog::OnCancel() {
    EndDialog(IDCANCEL);
}

bool Dialog::onMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case WM_COMMAND:
            if (lParam == 0 || HIWORD(wParam) == BN_CLICKED) {
                if (LOWORD(wParam) == IDOK) {
                    OnOK();
                    result = 0;
                    return true;
                }
                if (LOWORD(wParam) == IDCANCEL) {
                    OnCancel();
                    result = 0;
                    return true;
                }
            }
            return false;
        case WM_DRAWITEM: {
            auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
            if (item && reflectToChild(item->hwndItem, message, wParam, lParam, result)) {
                result = TRUE;
                return true;
            }
            return false;
        }
    }
    return false;
}

// ---- OwnerDrawButton

void OwnerDrawButton::DrawItem(DRAWITEMSTRUCT*) {}

bool OwnerDrawButton::onReflected(UINT message, WPARAM, LPARAM lParam, LRESULT& result) {
    if (message != WM_DRAWITEM) return false;
    DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
    result = TRUE;
    return true;
}

}  // namespace ui

// The framework's entry: the global application object does the work.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    ui::WinApp* app = ui::WinApp::current();
    return app ? app->run(instance) : 1;
}
