#include "skin_button.h"

void SkinButton::DrawItem(DRAWITEMSTRUCT*) {}

bool SkinButton::onMessage(UINT message, WPARAM, LPARAM, LRESULT& result) {
    if (message == WM_MOUSEMOVE) {
        hover = true;
        InvalidateRect(hwnd_, nullptr, FALSE);
        result = Default();
        return true;
    }
    if (message == WM_ERASEBKGND) {
        // The system would fill an owner-drawn button with the button colour first, a box
        // over the skin; left unerased, the skin the dialog painted below shows through.
        result = TRUE;
        return true;
    }
    return false;
}
