// The fetch's deadlines on a made-up clock: the connect and silence limits with their
// slack, the progress floor within one fetch and across the fetches of one file.
#include "net/fetch_deadline.h"

#include <gtest/gtest.h>

#include "net/http_rules.h"

namespace {

constexpr std::uint64_t kStart = 1000000;  // any clock value; nothing starts at 0
constexpr std::uint64_t kConnectLimit = kResolveTimeoutMs + kConnectTimeoutMs + kDeadlineSlackMs;
constexpr std::uint64_t kSilenceLimit = kReceiveTimeoutMs + kDeadlineSlackMs;

TEST(PassedDeadline, ConnectAndSilenceLimitsEndAtTheirSlack) {
    const struct {
        FetchStage stage;
        std::uint64_t lastSign, now;
        FetchDeadline expected;
    } cases[] = {
        {FetchStage::kConnecting, kStart, kStart + kConnectLimit, FetchDeadline::kNone},
        {FetchStage::kConnecting, kStart, kStart + kConnectLimit + 1, FetchDeadline::kNoConnection},
        // Connected in time: only silence counts from then on.
        {FetchStage::kConnected, kStart + 7000, kStart + 7000 + kSilenceLimit,
         FetchDeadline::kNone},
        {FetchStage::kConnected, kStart + 7000, kStart + 7001 + kSilenceLimit,
         FetchDeadline::kSilent},
        {FetchStage::kBody, kStart + 9000, kStart + 9001 + kSilenceLimit,
         FetchDeadline::kSilentInBody},
    };
    for (const auto& c : cases) {
        FloorWatch floor(kStart);
        EXPECT_EQ(PassedDeadline(c.stage, kStart, c.lastSign, c.now, 1 << 20, floor), c.expected)
            << c.now - kStart;
    }
}

// Samples of a drip, each (seconds after the start, bytes so far), and whether the floor
// counts the file too slow at that sample.
TEST(FloorWatch, CountsTheBytesOfTheLastWindow) {
    const struct {
        const char* what;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;
        bool below;
    } cases[] = {
        {"window not yet passed", {{10, 0}, {29, 500}}, false},
        {"one window, 1000 bytes", {{10, 500}, {30, 1000}}, true},
        {"one window, 1024 bytes", {{10, 500}, {30, 1024}}, false},
        {"a burst, then almost nothing", {{1, 4000}, {20, 4500}, {31, 5000}}, true},
        {"steady 4 KB/s", {{10, 40000}, {20, 80000}, {40, 160000}, {70, 280000}}, false},
        // A resume after 15 s of silence at 50 %: the window still holds what came before.
        {"resumed after silence", {{14, 4 << 20}, {29, 4 << 20}, {31, (4 << 20) + 10}}, false},
    };
    for (const auto& c : cases) {
        FloorWatch floor(kStart);
        bool below = false;
        for (const auto& [seconds, bytes] : c.samples)
            below = floor.Below(kStart + seconds * 1000, bytes);
        EXPECT_EQ(below, c.below) << c.what;
    }
}

}  // namespace
