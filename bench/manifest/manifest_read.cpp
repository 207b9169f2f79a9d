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

// A list of distinct names, four letters each (some 75,000 of them in half the text), and
// an object that gives none of them a value: every name is numbered, and every quoted
// text of the object of a name's length is looked up.
std::string ManyDistinctNames() {
    std::string list, name = "aaaa";
    while (list.size() < kCap / 2) {
        list += "\"" + name + "\",";
        for (std::size_t i = 0; i < name.size() && ++name[i] > 'z'; ++i) name[i] = 'a';
    }
    std::string hashes;
    while (list.size() + hashes.size() < kCap - 64) hashes += "\"zzzz\":\"0\",";
    return Padded("{\"version\": 301, \"files\": [" + list + "], \"sha256\": {" + hashes + "}}");
}

// The three objects' keys at the front and not one "}": each object runs to the end of
// the text, through entries a few bytes apart whose every quoted text (the names, the
// values, the ": " and ", " between them) has a listed name's length and is looked up,
// and a listed name that none of them gives keeps every walk going to the end.
std::string ThreeOpenObjects() {
    const auto name = [](int i) {
        return std::string{'"', char('a' + i % 26), char('a' + i / 26 % 26), '"'};
    };
    std::string list = "\"z!\",", entries;
    for (int i = 0; i < 26 * 26; ++i) list += name(i) + ",";
    for (int i = 0; entries.size() < kCap - list.size() - 128; ++i)
        entries += name(i) + ": " + name(i + 1) + ", ";
    return Padded("{\"version\": 301, \"files\": [" + list +
                  "], \"sha256\": {\"sizes\": {\"piece_sha256\": {" + entries);
}

// A release as the tool writes it, with piece hashes far longer than any file has: five
// files, each with some 200 KiB of hex under "piece_sha256".
std::string LongPieceHashes() {
    const char* const names[] = {"tolbex_launcher.exe", "tolbex_core.dll", "tolbex_telemetry.dll",
                                 "tolbex.ini", "Vonkel.dll"};
    const std::string hash(64, 'a');
    std::string list, hashes, sizes, pieces;
    for (const char* name : names) {
        const std::string key = std::string("\"") + name + "\"";
        const char* comma = list.empty() ? "" : ", ";
        list += comma + key;
        hashes += comma + key + ": \"" + hash + "\"";
        sizes += comma + key + ": \"268435456\"";
    }
    const std::string head = "{\"version\": 301, \"files\": [" + list + "], \"sha256\": {" +
                             hashes + "}, \"sizes\": {" + sizes + "}, \"piece_sha256\": {";
    const std::size_t each = (kCap - head.size() - 256) / 5 / 64 * 64;
    for (const char* name : names) {
        pieces += (pieces.empty() ? "\"" : ", \"") + std::string(name) + "\": \"" +
                  std::string(each, 'b') + "\"";
    }
    return Padded(head + pieces + "}}");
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
                  {"one-long-string", OneLongString()},
                  {"many-distinct-names", ManyDistinctNames()},
                  {"three-open-objects", ThreeOpenObjects()},
                  {"long-piece-hashes", LongPieceHashes()}};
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
