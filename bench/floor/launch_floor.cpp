// The launch-road baseline: a minimal Windows program that does nothing but start
// the launcher in a folder with ShellExecuteW, as the installer's road 2 does.
//   launch_floor.exe FOLDER
// Built a second time with LAUNCH_FLOOR_ENTERS_COM as launch_floor_com.exe, which first
// enters a single-threaded COM apartment, as the installer's entry point does on every
// road. Under Wine that step alone creates the apartment's hidden window, and with it
// the display connection and, when none runs, the desktop process: the second baseline
// shows what of the launch road's cost is that step and what is the installer's own.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#ifdef LAUNCH_FLOOR_ENTERS_COM
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
#endif
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr || count < 2)
        return 2;
    const std::wstring folder = argv[1];
    const std::wstring file = folder + L"\\tolbex_launcher.exe";
    ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL);
    LocalFree(argv);
    return 0;
}
