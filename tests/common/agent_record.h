// The frames that "kv_agent listen --record FILE" wrote, one a line:
// "channel=C version=V seq=S type=T vm=VM flags=0xF data_len=N body=HEX".
#ifndef VESK_TESTS_COMMON_AGENT_RECORD_H
#define VESK_TESTS_COMMON_AGENT_RECORD_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

struct RecordedFrame {
    std::string channel, vm, body;
    uint32_t version = 0, seq = 0, flags = 0, dataLen = 0;
    int32_t type = 0;
};

// Every whole line of the record file at path; others are skipped.
inline std::vector<RecordedFrame> ReadRecordedFrames(const std::string &path) {
    std::vector<RecordedFrame> frames;
    std::istringstream in(ReadText(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t body = line.find(" body="), v = line.find(" vm="), fl = line.find(" flags=");
        if (body == std::string::npos || v == std::string::npos || fl == std::string::npos)
            continue;
        RecordedFrame f;
        char channel[8] = {};
        // vm= may be empty: read it up to the next field by hand.
        f.vm = line.substr(v + 4, fl - v - 4);
        if (sscanf(line.c_str(), "channel=%7s version=%u seq=%u type=%d", channel, &f.version,
                   &f.seq, &f.type) != 4 ||
            sscanf(line.c_str() + fl, " flags=0x%x data_len=%u", &f.flags, &f.dataLen) != 2)
            continue;
        f.channel = channel;
        const std::string hex = line.substr(body + 6);
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            f.body += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
        frames.push_back(f);
    }
    return frames;
}

// Once the caller has sent a frame for the machine "sentinel": every frame
// recorded at path before it, in sending order, when the sentinel and at
// least n others have arrived (10 s bound; the "ac" channel is recorded on
// its own, so its frames may come after the sentinel). listenOut is the
// listener's output, shown when the sentinel never arrives.
inline std::vector<RecordedFrame>
RecordedFramesBeforeSentinel(const std::string &path, const std::string &listenOut, size_t n) {
    auto isSentinel = [](const RecordedFrame &r) { return r.vm == "sentinel"; };
    std::vector<RecordedFrame> f;
    bool sentinel = false;
    for (int i = 0; i < 2000; ++i) {
        f = ReadRecordedFrames(path);
        sentinel = std::any_of(f.begin(), f.end(), isSentinel);
        if (sentinel && f.size() > n)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(sentinel) << "the sentinel frame never arrived: " << ReadText(listenOut);
    f.erase(std::remove_if(f.begin(), f.end(), isSentinel), f.end());
    std::sort(f.begin(), f.end(),
              [](const RecordedFrame &a, const RecordedFrame &b) { return a.seq < b.seq; });
    return f;
}

#endif
