// The installer window's busy state, from the accepted Install press (or a wait for
// another installer of the folder) to the end of the installation: the buttons hidden,
// the downloading text, the wait cursor, the progress bar (and the taskbar button's
// progress), the transfer line and the Stop button. Window thread only.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/types.h"

// The Stop button's id is Escape's: IsDialogMessageW turns Escape into a click of it, so
// the key, the button (and the close box, which the window sends the same way) ask one
// question.
constexpr int kStopButtonId = IDCANCEL;

// True in the busy state; every command but Stop is refused meanwhile. Set before the
// worker exists, so a second Enter can never start a second one.
extern bool InstallBusy;

// Enters and leaves the busy state (leaving only when a wait for another installer ends
// without an installation, or the worker could not start).
void EnterBusyState(HWND window);
void LeaveBusyState(HWND window);

// The bar and the taskbar button: a marquee until the first count starts, then the share
// received (0 to kProgressFull) of count, which only moves forward within one count; a
// new count starts where it says. Ignored without a bar.
void ShowProgress(HWND window, WORD count, std::uint32_t share);

// Before the end of an installation is shown: on success the bar is full before the
// window closes; on failure the bar and the taskbar button turn red before the box.
void ShowProgressEnd(HWND window, bool succeeded);

// The transfer line's text: Dutch, a line feed, English.
void ShowTransferText(const WideString& text);

// Whether Stop may be pressed: not once a stop is asked for, nor once the commit runs.
void OfferStop(bool offered);

// The taskbar object goes with the window, while COM is still there to release it.
void EndBusyState();
