// The compile state that the reader, every parser and the assembly are
// handed (one per compile), the error reporter, and the small shared
// routines every parser of the compiler uses.
#ifndef KVX_CFG_PARSE_H
#define KVX_CFG_PARSE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <expat.h>
#include <openssl/bio.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cfg_maps.h"
#include "kvx_records.h"
#include "pkt_state.h"

// Reader states: a start tag goes to the parser of the current state.
enum kvx_state : int {
    KVX_ST_TOP = 0,
    KVX_ST_TYPEDEF = 1,
    KVX_ST_CONTEXT = 2,
    KVX_ST_PAYLOAD = 3,
    KVX_ST_PKTENGINE = 4,
    KVX_ST_PKTFILTER = 5,
    KVX_ST_CONTYPE = 6,
    KVX_ST_LOGPOLICY = 7,
    KVX_ST_NONE = 8,
    KVX_ST_USERLIST = 9,
    KVX_NSTATES = 10
};

// Byte pool: starts with one byte 0x1C, so offset 0 never names a string.
using kvx_pool = std::vector<uint8_t>;

// An open block of a lexer type: its kind, the index of its first
// operation and one more index (the do of a while, the open branch of an if).
enum kvx_block_kind : uint8_t {
    KVX_BLK_PIF, // the conditional of rule code
    KVX_BLK_FOR, // the table loop of rule code
    KVX_BLK_LIMIT,
    KVX_BLK_TRY,
    KVX_BLK_CATCH,
    KVX_BLK_WHILE,
    KVX_BLK_IF,
    KVX_BLK_TOKBUF
};
// Symbolic jumps (lexer operation 35) name a label of their own block: the
// end of a try, the exit of a while, the end of an if.
struct kvx_block {
    kvx_block_kind kind;
    int32_t start;
    int32_t label = -1;
    int32_t second = -1;
    bool then_seen = false, final_else = false;
    kvx_insn loop = {}; // a for: its TABLE_FIRST
};
constexpr int KVX_EVENT_LIST = KVX_TAGS;

// Settings the compiler keeps outside the settings block.
struct kvx_syscfg {
    int userfw = 0;
    bool has_manager_port = false;
    std::string manager_port;
    bool has_agent_port = false;
    std::string agent_port;
    int32_t posture = 0;
    int32_t failmode = 0;
    int32_t logrules = 0;
    int32_t ignore[3] = {0, 0, 0};
    int32_t dhcpdns = 2;
    int32_t icmpt3c4 = 1;
};

// Error context the reporter prefixes messages with.
struct kvx_erfu {
    std::string filter, apptype, context;
    bool in_filter = false, in_apptype = false, in_context = false;
    int rule = 0;
};

// Reader flags.
enum : uint32_t {
    KVX_PF_PENDING_LIMIT = 1u << 0,
    KVX_PF_DEBUG_LOG = 1u << 1,
};

// The state of one compile.
struct kvx_pinfo {
    XML_Parser parser = nullptr;
    kvx_topcfg *top = nullptr;
    kvx_ruletab *rt = nullptr;
    kvx_pkttab *pt = nullptr;
    uint32_t *sys = nullptr;

    int state = KVX_ST_TOP;
    uint16_t depth = 0;
    uint32_t flags = 0;
    int nerrors = 0;
    // Checks of final assembly after the error count that failed: the
    // compile ends without a file.
    int nfailed_checks = 0;
    // Fuzzing and tests only: errors never end the process (the compile
    // returns 1 instead). Kept across kvx_reader_reset.
    bool keep_going = false;
    kvx_erfu erfu;

    // Filter definitions; entry 0 is never a filter. nflt counts the kept
    // ones; the one being read sits at index nflt until its end tag, and a
    // dropped one stays there until the next takes its place.
    std::vector<kvx_fltdef> flt = std::vector<kvx_fltdef>(1);
    int nflt = 1;
    int cur_rules = 0; // rules of the open filter (payload filters count them)
    bool counter_pending = false;
    uint32_t cmask = 0, ctest = 0;
    int cur_state = 255;
    int next_ext = 1; // next extended pattern part of the open filter

    // Application types (the connection-type reader fills them).
    int ntypes = 1;
    uint16_t type_nfilters[KVX_MAX_APPTYPES] = {};
    uint8_t type_flags[KVX_MAX_APPTYPES] = {};
    imap ctypes; // document ctype number -> internal type
    std::vector<kvx_apptype> apprecs;
    fltmap fltnames;

    // Contexts; index 0 is never given out.
    std::vector<kvx_context> ctx = std::vector<kvx_context>(1);
    smap ctxnames;
    imap ctxids;

    // Interface configurations.
    std::vector<kvx_ifcfg> ifc;
    imap ifids;
    int maxifid = -1;
    bool udp_unstateful = false;

    kvx_pool strpool, pktpool;

    // Instructions (index 0 is a BREAK) and the type-definition table.
    std::vector<kvx_insn> ops;
    int blockmark = 0;
    std::vector<kvx_lexop> typetab;

    kvx_syscfg syscfg;
    std::string text; // character data since the last tag or line end

    // The assembler: the opcode tables (filled before the document is read,
    // cleared after it), the table instructions, the pattern tags.
    std::vector<uint8_t> opcheck; // per opcode below 250: defined
    std::vector<uint32_t> opbar;  // per opcode 0-121: kinds it may not stand in
    smap parsemap;                // table instruction name -> row
    std::string tag_names[KVX_TAGS] = {"", "bwd", "uri", "uriquery", "setcount"};
    int cur_tag = 0;         // tag of the patterns that follow
    bool code_rule = false;  // a code-bearing rule element is open
    bool event_rule = false; // ... and it is an event rule
    int32_t jump_max = 0;    // highest jump target of the open block
    int pg_count = 0;        // "pg" numbers of the open filter
    // The rule whose code is being read: its tag (KVX_EVENT_LIST for an
    // event rule, -1 none) and index.
    int cur_rule_tag = -1;
    int32_t cur_rule_idx = -1;

    // Dynamic ports: one numbering (from 65537) for the names defined by
    // application types and those code referred to before, the (id,
    // number) pairs and the number -> id map.
    int32_t next_dyn = 65537;
    smap dyn_defined, dyn_referenced;
    std::vector<uint32_t> dynpairs;
    imap dyn_ids;

    // Application types beyond the tables above: per type its port count
    // (32 bits: a full range must count) and dynamic port; the open
    // definition (its records from app_run_start on, continued while
    // "more" is given); the runs of closed definitions by first record.
    uint32_t type_ports[KVX_MAX_APPTYPES] = {};
    int32_t type_dynport[KVX_MAX_APPTYPES] = {};
    bool app_more = false;
    size_t app_run_start = 0;
    std::vector<std::pair<size_t, size_t>> ctmap; // (first record, count)
    bool types_full = false;                      // "too many application types" was reported
    bool preload_types_cleared = false;

    // Names the code refers to (the lexer-type and connection-type readers
    // fill them): subs -> first instruction, types -> index, events ->
    // index, global variables -> index, connection variables -> slot and
    // application type (slot | type << 16).
    smap subs, types, events, gvars, cvars;

    // Connection types and lexer types: the application type whose conType
    // is open and the index of its first record (-1: none); its open fwd or
    // bwd block; the lexer type being defined, its default byte order
    // (0 none, 1 little, 3 big), the open blocks, the choice and loop state,
    // the labels the symbolic jumps name (label -> position), the exec
    // block; the named tables; events, variables.
    int cur_apptype = 0;
    long cur_apprec = -1;
    int32_t init_start = -1;
    bool in_type = false;
    int byte_order = 0;
    std::vector<kvx_block> blocks;
    bool in_choice = false;
    int32_t choice_start = -1;
    std::vector<int32_t> case_ends;
    int32_t loop_start = -1;
    imap labels; // label -> position
    int32_t next_label = 1;
    int32_t exec_entry = -1, exec_code = -1;
    bool in_sub = false;
    std::vector<kvx_byteset> bytesets;
    std::vector<kvx_regex> regexes;
    std::vector<kvx_strsearch> strs;
    std::vector<std::string> event_names; // event k is event_names[k - 1]
    smap allvars;
    uint32_t type_nvars[KVX_MAX_APPTYPES] = {};

    // Payload filters: the rules per tag and the event rules, the init rule
    // and counter counts per tag with their counter -> rule tables, the
    // highest tag used, the pending counter, the open rule element, the URI
    // option table, the instruction labels (label -> index).
    std::vector<kvx_rule> tag_rules[KVX_TAGS];
    std::vector<kvx_rule> event_rules;
    int tag_inits[KVX_TAGS] = {};
    int tag_counters[KVX_TAGS] = {};
    std::vector<int32_t> counter_rule[KVX_TAGS];
    int ntags_used = 0;
    int pending_tag = 0;
    int32_t pending_counter = 0;
    bool in_rule_elem = false;
    bool rule_record = false;
    int32_t rule_code = 0;
    kvx_uriopt uriopt = {};
    bool uriopt_used = false;
    imap ilabels;

    // Set when the document brings payload content (application types,
    // lexer types, subs, contexts with code, payload filters with rules).
    bool payload_content = false;

    kvx_pktstate pkt; // what the packet-engine parsers collect
};

// Reporter: errors are counted (the eleventh ends the process), notes not.
void errf(kvx_pinfo *P, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void notef(kvx_pinfo *P, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// An error of a check that runs after the error count: reported and
// counted as errf does, and the compile then fails before writing.
void errf_check(kvx_pinfo *P, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The reader proper.
void kvx_read_document(kvx_pinfo *P, BIO *in);

// Parsers of later parts of the compiler plug in here: each is called with
// the reader state, the element name and its attribute pairs.
typedef void (*kvx_elem_fn)(kvx_pinfo *P, const char *el, const char **attr);
// The simple logging policy builder: id, priority, protocol, selector,
// lowest and highest status, option bits.
typedef void (*kvx_simple_policy_fn)(kvx_pinfo *P, int id, int prio, int proto, int sel, int32_t lo,
                                     int32_t hi, int opts);
extern kvx_simple_policy_fn kvx_build_simple_policy;

#include "cfg_util.h"

#endif
