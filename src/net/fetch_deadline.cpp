// The deadlines of a fetch as plain arithmetic, so they can be tested on a made-up clock.
#include "net/fetch_deadline.h"

#include "net/http_rules.h"

namespace {

constexpr std::uint64_t kFloorWindowMs = std::uint64_t{kFloorSeconds} * 1000;
constexpr std::uint64_t kConnectLimitMs = kResolveTimeoutMs + kConnectTimeoutMs + kDeadlineSlackMs;
constexpr std::uint64_t kSilenceLimitMs = kReceiveTimeoutMs + kDeadlineSlackMs;

}  // namespace

// Drops the oldest sample while the next one is already a whole window old, so the front is the
// newest sample at least kFloorWindowMs back, or the start. Samples (0 s, 0), (1 s, 4000 B), (31
// s, 5000 B) at 31 s: (0 s) goes, and 5000 - 4000 = 1000 < 1024 gives below.
bool FloorWatch::Below(std::uint64_t nowMs, std::uint64_t bytes) {
    samples_.emplace_back(nowMs, bytes);
    while (samples_.size() > 1 && samples_[1].first + kFloorWindowMs <= nowMs) samples_.pop_front();
    const auto& [then, bytesThen] = samples_.front();
    return then + kFloorWindowMs <= nowMs && bytes - bytesThen < kFloorBytes;
}

// Checked in order, first match wins; the floor is sampled only when neither earlier deadline has
// passed.
FetchDeadline PassedDeadline(FetchStage stage, std::uint64_t startMs, std::uint64_t lastSignMs,
                             std::uint64_t nowMs, std::uint64_t bytes, FloorWatch& floor) {
    if (stage == FetchStage::kConnecting && nowMs - startMs > kConnectLimitMs)
        return FetchDeadline::kNoConnection;
    if (nowMs - lastSignMs > kSilenceLimitMs)
        return stage == FetchStage::kBody ? FetchDeadline::kSilentInBody : FetchDeadline::kSilent;
    if (floor.Below(nowMs, bytes))
        return FetchDeadline::kTooSlow;
    return FetchDeadline::kNone;
}
