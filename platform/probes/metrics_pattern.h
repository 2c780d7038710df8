// The patterned metrics block a probe writes with metrics_pattern=1: word n
// holds n, the inline texts and the texts behind the pointer words are the
// ones below. Tests include it to know what a report must carry.
#ifndef VESK_PROBES_METRICS_PATTERN_H
#define VESK_PROBES_METRICS_PATTERN_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "EventDispatch.h"

namespace probe_pattern {

using Block = EventDispatchResultMetrics;

// Short, with its NUL.
constexpr const char kInventoryEngineVersion[] = "catalog 3.2.1";
// Exactly 32 bytes: no NUL inside the field.
constexpr const char kProcessTableVersion[] = "process-table-version-0123456789";
static_assert(sizeof kProcessTableVersion - 1 == sizeof(Block::process_table_version), "full");
// 168 hours and four more bytes: the whole 172-byte field, no NUL.
inline const char *Schedule() {
    static char text[sizeof(Block::rts_schedule) + 1];
    if (text[0] == '\0') {
        for (size_t i = 0; i < 168; ++i)
            text[i] = (i / 24) % 2 == 0 ? '1' : '0';
        memcpy(text + 168, "#end", 4);
    }
    return text;
}

struct OwnedText {
    char *Block::*field;
    const char *text;
};

// Every pointer word of the block, with the text a pattern puts behind it.
inline constexpr OwnedText kOwnedTexts[] = {
    {&Block::im_engine, "im-engine 1.0"},
    {&Block::sensor_report, "{\"sensor\":\"report <&> caf\xc3\xa9\"}"},
    {&Block::ac_engine, "ac-engine 2.0"},
    {&Block::owned_16528, "owned 16528"},
    {&Block::owned_16552, "owned 16552"},
    {&Block::top10_files, "[\"/data/a.bin\",\"/data/b.bin\"]"},
    {&Block::topn_busy_processes, "[\"/usr/bin/busy\"]"},
    {&Block::topn_dirs, "[\"/data\"]"},
    {&Block::owned_16784, "owned 16784"},
    {&Block::engine_metrics, "{\"engine\":\"metrics\"}"},
    {&Block::engine_telemetry, "{\"engine\":\"telemetry\"}"},
};
static_assert(sizeof kOwnedTexts / sizeof kOwnedTexts[0] == 11, "the block's eleven owned texts");

inline bool IsPointerWord(const Block *block, size_t n) {
    const unsigned char *base = reinterpret_cast<const unsigned char *>(block);
    for (const OwnedText &t : kOwnedTexts)
        if (reinterpret_cast<const unsigned char *>(&(block->*t.field)) == base + 8 * n)
            return true;
    return false;
}

// Fills a block in place; texts it replaces are freed first, so a second
// writer leaks nothing. False when a text could not be allocated (the block
// stays whole: that pointer is left NULL).
inline bool Fill(Block *block) {
    unsigned char *bytes = reinterpret_cast<unsigned char *>(block);
    for (size_t n = 0; n < sizeof(Block) / 8; ++n) {
        if (IsPointerWord(block, n))
            continue;
        uint64_t v = n;
        memcpy(bytes + 8 * n, &v, sizeof v);
    }
    memset(block->inventory_engine_version, 0, sizeof block->inventory_engine_version);
    memcpy(block->inventory_engine_version, kInventoryEngineVersion,
           sizeof kInventoryEngineVersion);
    memcpy(block->process_table_version, kProcessTableVersion, sizeof block->process_table_version);
    memcpy(block->rts_schedule, Schedule(), sizeof block->rts_schedule);
    bool ok = true;
    for (const OwnedText &t : kOwnedTexts) {
        free(block->*t.field);
        block->*t.field = strdup(t.text);
        ok = ok && block->*t.field != nullptr;
    }
    return ok;
}

} // namespace probe_pattern

#endif
