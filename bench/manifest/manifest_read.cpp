// The installer's one read of a manifest against its own hash of the same bytes (SHA-256
// on CNG, as the signature check takes it), for manifests of 1 MiB (the cap) in the
// shapes a hostile server can send. Runs under Wine from bench/run; prints one line per
// shape:
//   <shape> <read seconds, median> <read min> <read max> <hash seconds, median> <min> <max>
//   manifest_read.exe [runs]      runs per shape and per side, default 21
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "update/manifest_scan.h"

namespace {

constexpr std::size_t kCap = 1 << 20;

std::string Padded(std::string text) {
    text.resize(kCap, ' ');
    return text;
}

// Short names, distinct where two letters allow, each listed and given a hash entry.
std::string ManyNames() {
    std::string list, hashes;
    for (int i = 0; list.size() + hashes.size() < kCap - 64; ++i) {
        const std::string name = {'"', char('a' + i % 26), char('a' + i / 26 % 26), '"'};
        list += name + ",";
        hashes += name + ":\"0\",";
    }
    return Padded("{\"version\": 301, \"files\": [" + list + "], \"sha256\": {" + hashes + "}}");
}

// A short list and an object of many keys, none of them listed.
std::string ManyKeys() {
    std::string keys;
    for (int i = 0; keys.size() < kCap - 128; ++i)
        keys += "\"k" + std::to_string(i) + "\": \"v\", ";
    return Padded(
        "{\"version\": 301, \"files\": [\"tolbex.ini\", \"tolbex_core.dll\"], "
        "\"sha256\": {" +
        keys + "\"tolbex.ini\": \"0\"}}");
}

// No "]" and no "}": the list runs to the end of the text and so does every object.
std::string NoClosingBrackets() {
    std::string rest;
    while (rest.size() < kCap - 64) rest += "\"sha256\": {\"x\": \"y\", ";
    return Padded("{\"version\": 301, \"files\": [" + rest);
}

// One quoted string over the whole text.
std::string OneLongString() {
    return Padded("{\"version\": 301, \"files\": [\"" + std::string(kCap - 64, 'x') + "\"]}");
}

template <typename Work>
std::vector<double> Times(int runs, Work work) {
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const struct {
        const char* shape;
        std::string text;
    } shapes[] = {{"many-names", ManyNames()},
                  {"many-keys", ManyKeys()},
                  {"no-closing-brackets", NoClosingBrackets()},
                  {"one-long-string", OneLongString()}};
    std::size_t sink = 0;
    for (const auto& s : shapes) {
        const auto read = Times(runs, [&] { sink += ReadManifest(s.text).entries.size(); });
        const auto hash = Times(runs, [&] {
            std::uint8_t digest[kSha256Bytes] = {};
            Sha256(s.text.data(), static_cast<std::uint32_t>(s.text.size()), digest);
            sink += digest[0];
        });
        std::printf("%s %.6f %.6f %.6f %.6f %.6f %.6f\n", s.shape, read[read.size() / 2],
                    read.front(), read.back(), hash[hash.size() / 2], hash.front(), hash.back());
    }
    std::fprintf(stderr, "(%zu)\n", sink);
    return 0;
}
