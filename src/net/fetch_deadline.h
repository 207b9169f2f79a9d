// When a fetch is given up (platform-free): the arithmetic of the deadlines that
// net/http_get.h describes, on milliseconds of a monotonic clock the caller reads.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

// How far a fetch's helper has come; the deadline depends on it.
enum class FetchStage { kConnecting, kConnected, kBody };

// Which deadline has passed.
enum class FetchDeadline {
    kNone,          // the fetch may go on
    kNoConnection,  // no connection within the resolve and connect time-outs (and slack)
    kSilent,        // nothing within the receive time-out (and slack) before the body
    kSilentInBody,  // the same after part of the body: what came is kept
    kTooSlow,       // under the progress floor
};

// The progress floor of http_rules.h over one file, across every fetch of it: fewer than
// kFloorBytes in the last kFloorSeconds, counted from the moment the first was sent.
// Samples are the file's whole count of bytes, so a fetch that continues a cut-off body
// (a resume) is judged with the bytes that came before it.
//   start at 0; (10 s, 500 B) is fine, the window has not passed;
//   (30 s, 1000 B) is below (1000 < 1024 in the 30 s since the start);
//   (31 s, 5000 B) after (1 s, 4000 B) is below: only 1000 B came since 1 s.
class FloorWatch {
  public:
    explicit FloorWatch(std::uint64_t startMs) { samples_.emplace_back(startMs, 0); }

    // Whether the file is under the floor at nowMs with bytes received in all; every call
    // is a sample. nowMs never goes back.
    bool Below(std::uint64_t nowMs, std::uint64_t bytes);

  private:
    std::deque<std::pair<std::uint64_t, std::uint64_t>> samples_;
};

// The deadline a fetch has passed at nowMs, started at startMs, whose helper last showed
// life at lastSignMs (never after nowMs), is at stage and has bytes of the file in all:
//   connecting   past kResolveTimeoutMs + kConnectTimeoutMs + kDeadlineSlackMs from start;
//   any stage    past kReceiveTimeoutMs + kDeadlineSlackMs from the last sign (kSilent,
//                or kSilentInBody once the body began);
//   always       the floor (floor.Below, sampled on every call).
FetchDeadline PassedDeadline(FetchStage stage, std::uint64_t startMs, std::uint64_t lastSignMs,
                             std::uint64_t nowMs, std::uint64_t bytes, FloorWatch& floor);
