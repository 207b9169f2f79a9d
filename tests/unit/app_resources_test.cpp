// The resources of the built TolbexSetup.exe, read back through the Windows loader.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

#pragma pack(push, 2)
// One entry of a group icon resource, packed to 2 bytes so the struct is exactly the 14 bytes each
// entry takes in the resource data; a width of 0 stands for 256 pixels, and id names the RT_ICON
// resource that holds that image.
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
// The group's six-byte header; count gives how many GroupIconEntry records follow it.
struct GroupIconHeader {
    WORD reserved, type, count;
};
#pragma pack(pop)

// Without TOLBEX_BUILD_DIR the executable is looked for in the working directory; the wide path is
// built char by char, so only an ASCII path comes through unchanged.
std::wstring ExePath() {
    const char* build = std::getenv("TOLBEX_BUILD_DIR");
    std::string path = std::string(build ? build : ".") + "/TolbexSetup.exe";
    return std::wstring(path.begin(), path.end());
}

class ExeResources : public testing::Test {
  protected:
    // Loaded as a data file and image resource, the executable's code never runs and its imports
    // are not loaded: only its resources are read.
    void SetUp() override {
        module_ = LoadLibraryExW(ExePath().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << GetLastError();
    }
    void TearDown() override { FreeLibrary(module_); }
    // Gives an empty string when no resource of that type and id exists, so callers can test for
    // absence with empty().
    std::string Resource(LPCWSTR type, int id) {
        HRSRC info = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
        if (!info)
            return {};
        const auto* data = static_cast<const char*>(LockResource(LoadResource(module_, info)));
        return std::string(data, SizeofResource(module_, info));
    }
    HMODULE module_ = nullptr;
};

TEST_F(ExeResources, IconGroupOneHoldsSevenSizesOf32Bits) {
    const std::string group = Resource(RT_GROUP_ICON, 1);
    ASSERT_GE(group.size(), sizeof(GroupIconHeader));
    const auto* header = reinterpret_cast<const GroupIconHeader*>(group.data());
    ASSERT_EQ(header->count, 7);
    // The size must be exactly the header plus seven entries, so an eighth size would fail here
    // too.
    ASSERT_EQ(group.size(), sizeof(GroupIconHeader) + 7 * sizeof(GroupIconEntry));
    const auto* entries =
        reinterpret_cast<const GroupIconEntry*>(group.data() + sizeof(GroupIconHeader));
    const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, sizes[i]);
        EXPECT_EQ(entries[i].bitCount, 32);
        // Each entry's id must lead to a real RT_ICON resource, not just be listed in the group.
        EXPECT_FALSE(Resource(RT_ICON, entries[i].id).empty());
    }
}

TEST_F(ExeResources, ManifestAsksNoElevationCommonControlsSixAndPerMonitorDpi) {
    const std::string manifest = Resource(RT_MANIFEST, 1);
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string::npos);
    EXPECT_NE(manifest.find(R"(uiAccess="false")"), std::string::npos);
    EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"),
              std::string::npos);
    // Per-monitor v2 where Windows knows it, per-monitor (8.1) and system-aware before.
    EXPECT_NE(manifest.find(R"(>PerMonitorV2, PerMonitor</dpiAwareness>)"), std::string::npos);
    // The older dpiAware element: true/pm asks for per-monitor awareness on Windows that ignores
    // dpiAwareness.
    EXPECT_NE(manifest.find(R"(>true/pm</dpiAware>)"), std::string::npos);
}

}  // namespace
