#pragma once
// The invisible minimise button near the skin's top right corner: it draws nothing, so the
// skin behind it is its face.

#include "ui/framework.h"

class SkinButton : public ui::OwnerDrawButton {
  public:
    void DrawItem(DRAWITEMSTRUCT* item) override;

    bool hover = false;

  protected:
    bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
};
