// The installer window's layout and font at the window's DPI.
#include "app/window_scale.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/handles.h"

namespace {

constexpr UINT kLayoutDpi = 96;

void DeleteFontObject(HFONT font) {
    DeleteObject(font);
}
using FontHandle = UniqueHandle<HFONT, DeleteFontObject, handle_detail::Null<HFONT>>;

struct ScaledControl {
    HWND control;
    LayoutRect rect;
};

UINT CurrentDpi = kLayoutDpi;
FontHandle CurrentFont;
std::vector<ScaledControl> Controls;

// Looked up rather than imported, so the program still starts where user32 lacks them
// (Windows before 10 1607).
template <typename Function>
Function User32Function(const char* name) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

UINT ScreenDpi() {
    const HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : kLayoutDpi;
}

// The stock font is made for the system DPI (the screen's LOGPIXELSY); a window on a
// monitor of another DPI gets it scaled by the ratio. At the system DPI the copy has the
// stock font's every field, so it draws the same glyphs.
FontHandle MakeFont(UINT dpi) {
    LOGFONTW font{};
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
    const HDC screen = GetDC(nullptr);
    const int systemDpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen)
        ReleaseDC(nullptr, screen);
    if (systemDpi > 0)
        font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi), systemDpi);
    return FontHandle(CreateFontIndirectW(&font));
}

void Place(const ScaledControl& c, UINT dpi) {
    SetWindowPos(c.control, nullptr, Scaled(c.rect.x, dpi), Scaled(c.rect.y, dpi),
                 Scaled(c.rect.width, dpi), Scaled(c.rect.height, dpi),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void SetFont(HWND control, HFONT font) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

}  // namespace

UINT WindowDpi(HWND window) {
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = User32Function<GetDpiForWindowFunction>("GetDpiForWindow");
    const UINT dpi = getDpiForWindow ? getDpiForWindow(window) : 0;
    return dpi > 0 ? dpi : ScreenDpi();
}

int Scaled(int value, UINT dpi) {
    return MulDiv(value, static_cast<int>(dpi), kLayoutDpi);
}

SIZE ScaledFrameSize(DWORD style, int width, int height, UINT dpi) {
    using AdjustForDpiFunction = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi =
        User32Function<AdjustForDpiFunction>("AdjustWindowRectExForDpi");
    RECT frame{0, 0, Scaled(width, dpi), Scaled(height, dpi)};
    if (!adjustForDpi || !adjustForDpi(&frame, style, FALSE, 0, dpi))
        AdjustWindowRect(&frame, style, FALSE);
    return {frame.right - frame.left, frame.bottom - frame.top};
}

void StartWindowScale(UINT dpi) {
    CurrentDpi = dpi;
    CurrentFont = MakeFont(dpi);
}

HWND CreateScaledControl(HWND parent, const wchar_t* className, const wchar_t* text, DWORD style,
                         DWORD exStyle, const LayoutRect& rect, int id) {
    const HWND control = CreateWindowExW(
        exStyle, className, text, style, Scaled(rect.x, CurrentDpi), Scaled(rect.y, CurrentDpi),
        Scaled(rect.width, CurrentDpi), Scaled(rect.height, CurrentDpi), parent,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    if (!control)
        return nullptr;
    Controls.push_back({control, rect});
    SetFont(control, CurrentFont.get());
    return control;
}

void ForgetScaledControl(HWND control) {
    Controls.erase(
        std::remove_if(Controls.begin(), Controls.end(),
                       [control](const ScaledControl& c) { return c.control == control; }),
        Controls.end());
}

void RescaleControls(UINT dpi) {
    FontHandle font = MakeFont(dpi);
    CurrentDpi = dpi;
    for (const ScaledControl& c : Controls) {
        Place(c, dpi);
        SetFont(c.control, font.get());
    }
    // The old font goes only now that no control draws with it.
    CurrentFont = std::move(font);
}

void EndWindowScale() {
    Controls.clear();
    CurrentFont.reset();
}
