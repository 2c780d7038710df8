// The request dispatch table: one row per request code, naming its scope,
// how the body reaches the entry point and how its answer becomes the reply.
#ifndef VESK_CMDHANDLER_AM_DO_RQ_H
#define VESK_CMDHANDLER_AM_DO_RQ_H

#include <stdint.h>

#include <string>

#include "KvaCore/XMLObject.h"
#include "kvam_ipc_hdr.h"

enum class RqScope { kGlobal, kMachine };
enum class RqBody { kNone, kTextCopy, kUtf8, kRaw, kInt32, kXml };
enum class RqReply { kNone, kXml, kText, kTextOnSuccess, kRecord, kTextNul, kBytes };

// What an entry point gets and gives back, filled by the row's forms.
struct RqCall {
    const char *vmId = nullptr; // machine rows only
    const char *text = nullptr; // text copy
    std::string utf8;           // UTF-8 text
    const char *raw = nullptr;  // raw
    uint32_t rawLen = 0;
    int32_t value = 0;                    // int32
    KvaCore::XMLObject *object = nullptr; // parsed body, or the object to fill
    std::string reply;                    // text replies
    char *record = nullptr;               // record, text + NUL or bytes, malloc'ed
    int32_t recordLen = 0;                // bytes replies
};

using RqEntry = int (*)(RqCall &call);
using RqMake = KvaCore::XMLObject *(*)();

struct RqRow {
    int32_t code;
    const char *name;
    RqScope scope;
    RqBody body;
    RqReply reply;
    uint32_t lenOffset; // record replies: the record's u32 length field
    RqMake make;        // XML bodies and XML replies
    RqEntry entry;
    bool printFlag; // XML replies written with the print flag
};

// The row of a listed code; nullptr for any other.
const RqRow *do_rq_row(int32_t code);
// Runs one row as do_rq would (tests put their own entry behind a row).
int do_rq_run(const RqRow &row, const KvAmRqHdr *hdr, const char *body, uint32_t len,
              std::string &text, char **bin, int32_t *binLen);
// Answers -1: the rows whose entry point comes later.
int do_rq_pending(RqCall &call);

constexpr int32_t kHighestRequestCode = 49;

#endif
