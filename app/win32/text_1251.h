#pragma once
// The installer's texts are 8-bit Windows-1251 (ASCII for most); the system's wide calls show
// them correctly whatever the machine's own code page is.

#include <string>

namespace winui {

std::wstring wideFrom1251(const char* text);

// MessageBoxW with 1251 texts.
int messageBox1251(void* owner, const char* text, const char* caption, unsigned type);

}  // namespace winui
