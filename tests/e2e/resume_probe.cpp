// resume_probe.exe FOLDER BASE...: one installation's downloads across servers, as
// InstallFromServers makes them, on base URLs of the test's choosing: one ReleaseDownload
// shared by a RunUpdate (apply, force) per server in turn, until one has committed its
// release. Prints the lines logged (without their stamps), then "installed" or "not
// installed". For tests/e2e/resume_test.py.
#include <windows.h>

#include <cstdio>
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
    if (argc < 3) {
        std::fprintf(stderr, "usage: resume_probe FOLDER BASE...\n");
        return 2;
    }
    const WideString folder = argv[1];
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
            installed = RunUpdate(argv[i], folder, true, true, nullptr, &download).filesChanged;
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
