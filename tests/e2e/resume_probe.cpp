// resume_probe.exe [--pieces] FOLDER BASE...: one installation's downloads across servers,
// as InstallFromServers makes them, on base URLs of the test's choosing: one
// ReleaseDownload shared by a RunUpdate (apply, force) per server in turn, until one has
// committed its release. With --pieces each run fetches in pieces with the next base as
// its partner, as an installation does. TOLBEX_PROBE_STOP_MS, when set, asks the run to
// stop that many milliseconds after the start. Prints the lines logged (without their stamps), then
// "installed" or "not installed". For tests/e2e/resume_test.py.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "log/log.h"
#include "update/release_download.h"
#include "update/update_run.h"
#include "write/install_folder.h"

namespace {

std::string Utf8(const std::wstring& text) {
    const int units = static_cast<int>(text.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), units, out.data(), bytes, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool pieces = argc > 1 && std::wstring(argv[1]) == L"--pieces";
    if (pieces) {
        ++argv;
        --argc;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: resume_probe [--pieces] FOLDER BASE...\n");
        return 2;
    }
    const WideString folder = argv[1];
    static std::atomic<bool> stop{false};
    UpdateProgress progress;
    progress.stop = &stop;
    if (const char* after = std::getenv("TOLBEX_PROBE_STOP_MS")) {
        static DWORD delay = static_cast<DWORD>(std::atoi(after));
        CloseHandle(CreateThread(
            nullptr, 0,
            [](void*) -> DWORD {
                Sleep(delay);
                stop = true;
                return 0;
            },
            nullptr, 0, nullptr));
    }
    std::wostringstream stream;
    AttachLogStream(&stream);
    bool installed = false;
    FolderLock lock;
    WriteFailure failure;
    const std::unique_ptr<InstallFolder> entered =
        TakeFolderLock(folder, lock) ? EnterInstallFolder(lock, folder, failure) : nullptr;
    if (entered) {
        ReleaseDownload download(*entered);
        for (int i = 2; i < argc && !installed; ++i) {
            download.SetServer(static_cast<std::size_t>(i - 2));
            if (pieces)
                download.UsePieces(i + 1 < argc ? argv[i + 1] : L"");
            installed = RunUpdate(argv[i], folder, true, true, &progress, &download).filesChanged;
            if (stop)
                break;
        }
    }
    AttachLogStream(nullptr);
    std::wistringstream in(stream.str());
    for (std::wstring line; std::getline(in, line);) {
        std::printf("%s\n", Utf8(line.substr(15)).c_str());  // after "[hh:mm:ss.mmm] "
    }
    std::printf("%s\n", installed ? "installed" : "not installed");
    return 0;
}
