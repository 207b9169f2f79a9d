// The installer window at its display scale: the layout is written at 96 DPI and every
// coordinate is scaled by the window's DPI over 96; the controls' font is made for that
// DPI. Window thread only.
#pragma once

#include <windows.h>

// A control's place at 96 DPI, in the parent's client coordinates.
struct LayoutRect {
    int x, y, width, height;
};

// The DPI the system reports for the window: GetDpiForWindow where user32 has it
// (Windows 10 1607 on, and Wine), else the screen's LOGPIXELSX. Wine reports the real
// DPI to every program; Windows reports 96 to a program that does not declare itself
// aware, and stretches its window as a bitmap.
UINT WindowDpi(HWND window);

// value × dpi / 96, rounded half away from zero: 15 at 144 DPI is 23, 450 is 675.
int Scaled(int value, UINT dpi);

// The outer size of a window of style (no menu, no extended style) whose client area is
// width × height at 96 DPI, at dpi: AdjustWindowRectExForDpi where user32 has it, else
// AdjustWindowRect (whose frame is the system DPI's).
SIZE ScaledFrameSize(DWORD style, int width, int height, UINT dpi);

// Makes the font for dpi (the stock GUI font scaled from the system DPI, so at the
// system DPI it is the stock font's twin) and remembers dpi. Call before the first
// scaled control is made.
void StartWindowScale(UINT dpi);

// Creates a child control at rect scaled to the current DPI, gives it the current font
// and remembers it for RescaleControls. Null when CreateWindowExW fails.
HWND CreateScaledControl(HWND parent, const wchar_t* className, const wchar_t* text, DWORD style,
                         DWORD exStyle, const LayoutRect& rect, int id);

// Forgets a control before it is destroyed.
void ForgetScaledControl(HWND control);

// At a new DPI: a new font, every remembered control moved to its rect at dpi and given
// the new font, then the old font freed.
void RescaleControls(UINT dpi);

// Frees the font once the window is gone.
void EndWindowScale();
