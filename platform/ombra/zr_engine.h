/* The ZR scan engine interface of libombra: engine instances, pattern files,
 * settings and configuration items, resources over an I/O plug-in record,
 * scanning with per-object callbacks, clean, backup and restore, data types
 * and the telemetry service. 0 is success and a negative value failure,
 * unless a function says otherwise. */
#ifndef ZR_ENGINE_H
#define ZR_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the C interface of a scan engine: handles, plug-in and callback records, and the calls
   that load patterns, scan, clean, back up and restore. A caller creates a handle with ZRInit,
   gives it patterns, settings and callbacks, then passes ZRScanResource a descriptor naming a path
   or an opened resource. Findings come back through the process-file callback in a ZRPFCB, whose
   vinfo leads to a linked list of detections, so the scan's return value says only whether it ran.
   Handles are untyped pointers, so the compiler cannot catch some other pointer passed in their
   place. Several records have fixed binary layouts, held by the size checks at the end. */
typedef void *ZRHANDLE;

/* Sizes the three per-layer arrays of ZRPFCB, so valid indices are 0 to 19. Each extra layer adds
   8 + 2 + 2 = 12 bytes there: going to 22 layers adds 24 bytes, and reserved would have to shrink
   from 1016 to 992 to keep the block at 1304. */
#define ZR_MAX_LAYER 20
/* The resource type tells the engine how to read an untyped source pointer. Type and pointer must
   be changed together, because a void pointer lets a mismatch compile without complaint. */
#define ZR_RTYPE_PATH 0x0u
#define ZR_RTYPE_IOPLUGIN 0x90u

/* Statuses of a scanned object (ZRPFCB.status) and results of calls. */
#define ZR_RC_NO_ERROR 0
/* Positive, so it falls outside the rule that negative means failure. Code that checks an object's
   status has to tell a detection (above 0) from an error (below 0) rather than test for non-zero. */
#define ZR_RC_VIRUS_FOUND 1
#define ZR_RC_READ_ERR (-1)
#define ZR_RC_NO_PATTERN (-2)
#define ZR_RC_CLOUD_QUERY_ERR (-66)
#define ZR_RC_ZIP_CRC_ERR (-70)
#define ZR_RC_EXTRACT_COUNT_LIMIT (-73)
#define ZR_RC_EXTRACT_SIZE_LIMIT (-74)
#define ZR_RC_RATIO_LIMIT (-65)
#define ZR_RC_CLEAN_FAILED (-81)
#define ZR_RC_CORRUPT_ARCHIVE (-82)
#define ZR_RC_STOP_SCAN (-88)
#define ZR_RC_UNSUPPORTED_METHOD (-91)
/* Like the other negative codes, this can be the status of one object inside a container, so on
   its own it does not mean that the whole scan call failed. */
#define ZR_RC_PASSWORD_PROTECTED (-92)

/* Process-file callback: times and return values. */
#define ZR_TIME_SCANNED 1
/* Times, actions and callback results are three separate sets passed as plain int. Their numbers
   overlap: 3 is both ZR_TIME_ACTION2 and ZR_ACTION_CLEAN, and 1 is both ZR_TIME_SCANNED and
   ZR_CB_ACT_NOW, so a constant from the wrong set still compiles. */
#define ZR_TIME_ACTION1 2
#define ZR_TIME_ACTION2 3
/* Negative, yet an action and not an error code; it has the same number as ZR_RC_READ_ERR. */
#define ZR_ACTION_REPORT (-1)
#define ZR_ACTION_CLEAN 3
#define ZR_ACTION_DELETE 4
#define ZR_ACTION_PASS 25
#define ZR_CB_CONTINUE 0
#define ZR_CB_ACT_NOW 1
#define ZR_CB_SCAN_ERROR 14

/* Configuration items (ZRSetConfig / ZRSetConfigEx). */
#define ZRCFG_PAGING_FLAG 0xff00000au
#define ZRCFG_TESSEL_HANDLE 0xff000010u
#define ZRCFG_PLATFORM_INFO 0xff000048u
#define ZRCFG_GREY_FLAG 0x3000001u
#define ZRCFG_SPYWARE 0x2000001u
#define ZRCFG_PRODUCT_ID 0x11000001u
#define ZRCFG_PETRAP_SENSITIVITY 0x22000001u
#define ZRCFG_PTN_OPTION_FLAG 0xff000002u
#define ZRCFG_MAILTRAP_FLAG 0xff000003u
#define ZRCFG_AGGRESSIVE_FLAG 0xff000007u
#define ZRCFG_SILENT_PATTERN_REPORT 0xff00000fu
#define ZRCFG_POLICY_CATEGORY_FLAG 0xff000028u
#define ZRCFG_BULWARK_FLAG 0xff000029u
#define ZRCFG_ENABLE_MULTI_DETECTION_FLAG 0xff00002eu
#define ZRCFG_OMBRA_AGGRESSIVE_LEVEL 0x1010002u
#define ZRCFG_AFI_EVENT_ENABLE 0x100fffdu
#define ZRCFG_RULE_EXCLUSION 0x1010008u
#define ZRCFG_ENGINE_TLM_CFG 0xff000046u

/* Pattern and virus property items. */
#define ZRPP_VERSION 0x3000001u
/* Item numbers are unique only within one family of calls. ZRPP_VERSION equals ZRCFG_GREY_FLAG,
   and this value equals ZRVPN_QUERY_MAJOR, so the call that receives the number decides its
   meaning. */
#define ZRPP_QUERY_MAJOR 0x1000001u
#define ZRVPN_QUERY_MAJOR 0x1000001u

/* Advanced file information record ids. */
#define AFI_BASIC_ID 1
#define AFI_PTN_ID 6
#define AFI_LAYER_BGN_ID 7
#define AFI_LAYER_END_ID 8
#define AFI_SHA1_ID 9
#define AFI_RULEMATCHED_ID 14
#define AFI_CDMD_V1_ID 22
#define AFI_PW_PROTECT_ID 25

/* Detection list node kinds. */
#define ZR_DET_PATTERN 0
#define ZR_DET_CDF 1
#define ZR_DET_UDF 2

/* Greyware bits of ZRCFG_GREY_FLAG. */
#define ZRGREY_SPYWARE 0x01
/* Each greyware class is a single bit, so classes combine with OR: spyware and adware give 0x01 |
   0x02 = 0x03, and all seven give 0x7f. A new class needs the next free bit, 0x80. */
#define ZRGREY_ADWARE 0x02
#define ZRGREY_DIALER 0x04
#define ZRGREY_HACKTOOL 0x08
#define ZRGREY_JOKE 0x10
#define ZRGREY_REMOTEACCESS 0x20
#define ZRGREY_PASSWDCRACK 0x40

/* Engine's view of a file I/O plug-in record. Field for field the same
 * layout as the daemon's vesk_ioplugin; size stays 72 (the first nine). */
typedef struct ZRRESOURCE ZRRESOURCE;
/* The field order is a binary contract with the daemon's record, so fields cannot be moved or
   inserted on one side alone. With 8-byte pointers, size takes 4 bytes plus 4 of padding, and
   context and seven callbacks follow: 8 + 8 * 8 = 72. */
typedef struct ZRIOPLUGIN {
    uint32_t size;
    void *context;
    /* Reports through 32 bits, so it cannot express a size of 4 GiB or more; GetSizeEx has a
       64-bit result for that. cf_Seek likewise takes a 64-bit offset but reports the position in
       32 bits. */
    int (*cf_GetSize)(void *ctx, uint32_t *size);
    int (*cf_Seek)(void *ctx, int64_t offset, uint32_t *pos, int whence);
    int (*cf_Read)(void *ctx, void *buf, uint32_t count, uint32_t *done);
    int (*cf_Write)(void *ctx, const void *buf, uint32_t count, uint32_t *done);
    int (*cf_SetSize)(void *ctx, uint32_t length);
    int (*cf_Replace)(void *ctx, ZRRESOURCE *res);
    int (*cf_GetAttr)(void *ctx, int kind, void *filetimedata);
    /* This and the next three callbacks lie beyond the 72 bytes that size covers, so the size word
       does not tell a reader whether they are filled in. */
    int (*GetAttrEx)(void *ctx, uint32_t mask, void *buf, uint32_t *len);
    /* Takes the record itself, unlike the other callbacks, which take the context pointer. */
    void (*Free)(struct ZRIOPLUGIN *rec);
    int (*Ioctl)(void *ctx, int request, void *arg);
    int (*GetSizeEx)(void *ctx, uint64_t *size);
} ZRIOPLUGIN;

/* Data type of an opened object (the r_Handle of a resource). */
typedef struct ZRFD {
    /* Data type and subtype are 16-bit signed here, in ZRDT and in the ZRPFCB arrays, so values
       pass between them without narrowing. */
    int16_t dt;
    int16_t sub;
    /* Bounds the use of head, which has room for 512 bytes; an object shorter than that cannot
       fill it. */
    uint32_t head_len;
    unsigned char head[512];
} ZRFD;

struct ZRRESOURCE {
    const char *name;
    /* Despite its name this is the data type record of the object, not a ZRHANDLE, and it is what
       ZRDataTypeFD takes. */
    ZRFD *r_Handle;
    uint32_t rtype;
    void *priv; /* engine-owned */
};

typedef struct ZRSCANDESC {
    const char *path;
    const char *real_path;
    ZRRESOURCE *res; /* NULL: scan by path */
    uint32_t rtype;
} ZRSCANDESC;

typedef struct ZRDT {
    int16_t type;
    int16_t sub;
} ZRDT;

/* One detection in a singly linked list that starts at ZRVINFO.list and is followed through next.
   The kind field takes the ZR_DET_ values. */
typedef struct ZRDETNODE {
    uint16_t valid;
    uint16_t kind;
    const char *second_name;
    /* Raw digest bytes without a terminator, so string functions must not be used on it, and it
       needs a NULL check before it is read. */
    const uint8_t *sha1; /* 20 bytes or NULL */
    uint16_t action;
    struct ZRDETNODE *next;
    const char *name; /* this node's own detection name */
} ZRDETNODE;

#define ZR_VINFO_LAYOUT 28u
typedef struct ZRVINFO {
    char name[64];
    uint32_t layout;
    int32_t level;
    ZRDETNODE *list;
} ZRVINFO;

/* Carries the result for one object to the process-file callback. A plain copy duplicates the
   pointers but not what they point to, so the names, vinfo and its list in a copy are still those
   of the original block. */
typedef struct ZRPFCB {
    int32_t status;
    int32_t layer;
    /* The process-file callback has no context parameter of its own, unlike the other three
       callback types, so it has to take its context from here. */
    void *ctx;
    const char *name[ZR_MAX_LAYER];
    int16_t type[ZR_MAX_LAYER];
    int16_t subtype[ZR_MAX_LAYER];
    ZRVINFO *vinfo;
    const char *file_name;
    const char *new_name;
    const char *file_path;
    unsigned char reserved[1016];
} ZRPFCB;

typedef struct ZROEI {
    int32_t layer;
    ZRRESOURCE *res;
} ZROEI;

typedef struct ZRPTNINFO {
    char name[256];
    int32_t number;
    int32_t status; /* 0 good, 1 bad checksum */
} ZRPTNINFO;

typedef struct ZRPTNSLOT {
    uint32_t families;
} ZRPTNSLOT;

typedef struct ZRVERSION {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t patch;
} ZRVERSION;

typedef struct ZRVPROP {
    uint16_t suggest1;
    uint16_t suggest2;
    char major[18];
} ZRVPROP;

/* Packed to 4 + 18 = 22 bytes; natural alignment would round it up to 24. In an array the second
   record starts at byte 22, which is not a multiple of 4, so read index through the struct rather
   than through a uint32_t pointer. */
typedef struct ZRMAJOR {
    uint32_t index;
    char name[18];
} __attribute__((packed)) ZRMAJOR;

typedef struct ZRBUF {
    uint32_t len;
    uint32_t cap;
    char *p;
} ZRBUF;

typedef struct ZRBKINFO {
    char file_name[4096];
    char platform[32];
    /* An st_mode value holds the file type as well as the permission bits. For a regular file with
       mode 0100644, masking with 07777 leaves 0644, the part that chmod takes. */
    uint32_t attributes; /* st_mode */
    uint32_t uid;
    uint32_t gid;
    int32_t unicode;
    int64_t backup_time;
} ZRBKINFO;

/* The data pointer is untyped, so check id against the AFI_ values before casting it. */
typedef struct ZRAFIREC {
    uint32_t id;
    uint32_t size;
    uint32_t flag;
    uint32_t reserved;
    void *data;
} ZRAFIREC;

typedef int (*ZRPROCESSFILECB)(ZRHANDLE h, ZRPFCB *pfcb, int time, int *action);
typedef int (*ZRPREEXTRACTCB)(ZRHANDLE h, const char *path, const char *arch_name, void *ctx);
typedef int (*ZRPOSTEXTRACTCB)(ZRHANDLE h, ZRRESOURCE *res, void *ctx);
typedef int (*ZROLEEMBEDCB)(ZRHANDLE h, ZROEI *oei, void *ctx);

/* Instances. A child copies its parent's settings, items, tables, callbacks
 * and patterns; patterns are shared by reference. */
int ZRInit(int flags, const char *caller, ZRHANDLE parent, ZRHANDLE *out);
/* Patterns are shared by reference between parent and child, so ending one instance must leave
   them usable for any other that still refers to them. */
int ZRQuit(ZRHANDLE h);

/* Patterns. Names reported are the part after the prefix ("345"). */
int ZRSetPatternPath(ZRHANDLE h, const char *path);
int ZRGetLastPattern(const char *path, const char *prefix, ZRPTNINFO *info, int validate);
int ZRFindNewestPattern(ZRHANDLE h, const char *path, const char *prefix, char *name, size_t size);
int ZRReadVirusPattern(ZRHANDLE h, ZRHANDLE src, const char *prefix, ZRPTNSLOT *slot);
int ZRLoadBulwarkList(ZRHANDLE h, uint32_t size, const void *list);
int ZRGetPatternProperty(ZRHANDLE h, uint32_t item, const char *prefix, void *buf, uint32_t len);
int ZRGetVirusPropertyByName(ZRHANDLE h, const char *name, uint32_t item, ZRVPROP *prop);
int ZRGetDetectableVirusCount(ZRHANDLE h, int *count);
int ZRGetVersion(ZRVERSION *v);

/* Flag settings, stored per handle and read back. */
#define ZR_FLAG_LIST(X)                                                                            \
    X(ActiveScan)                                                                                  \
    X(BackupEncode)                                                                                \
    X(CleanBackup)                                                                                 \
    X(CleanZip)                                                                                    \
    X(Decode)                                                                                      \
    X(EncryptTempFile)                                                                             \
    X(ExpandLite)                                                                                  \
    X(ExtractAmg)                                                                                  \
    X(ExtractArchive)                                                                              \
    X(KeepDecompressFile)                                                                          \
    X(Log)                                                                                         \
    X(ProcessAllFile)                                                                              \
    X(ProcessAllFileInArc)                                                                         \
    X(ProcessAllSubDir)                                                                            \
    X(RedAlert)                                                                                    \
    X(ScanBP)                                                                                      \
    X(ScanMemory)                                                                                  \
    X(SmartDecompress)                                                                             \
    X(SoftMice)                                                                                    \
    X(ScanMacro)                                                                                   \
    X(StripMacro)
/* Token pasting turns each list name into a setter and a getter: X(Log) declares ZRSetLogFlag and
   ZRGetLogFlag. The number list pastes without the suffix, so ZRVerboseLevel becomes
   ZRSetZRVerboseLevel. */
#define ZR_DECLARE_FLAG(n)                                                                         \
    int ZRSet##n##Flag(ZRHANDLE h, int value);                                                     \
    int ZRGet##n##Flag(ZRHANDLE h, int *value);
/* One added line in the list yields both declarations, which keeps setters and getters in step.
   Renaming an entry renames two exported functions, so callers break when they are built or
   linked. */
ZR_FLAG_LIST(ZR_DECLARE_FLAG)
#undef ZR_DECLARE_FLAG

/* Numeric settings. Layers are 1..20. */
#define ZR_NUMBER_LIST(X)                                                                          \
    X(DecompressLayer)                                                                             \
    X(OleEmbedScanLayer)                                                                           \
    X(MsgScanLayer)                                                                                \
    X(OleScanLayer)                                                                                \
    X(RTFScanLayer)                                                                                \
    X(ExtractFileCountLimit)                                                                       \
    X(ExtractFileRatioLimit)                                                                       \
    X(ExtractFileSizeLimit)                                                                        \
    X(HeuristicLevel)                                                                              \
    X(MemoryDecompressSize)                                                                        \
    X(ZRVerboseLevel)                                                                              \
    X(VirusAction)
#define ZR_DECLARE_NUMBER(n)                                                                       \
    int ZRSet##n(ZRHANDLE h, int64_t value);                                                       \
    int ZRGet##n(ZRHANDLE h, int64_t *value);
ZR_NUMBER_LIST(ZR_DECLARE_NUMBER)
#undef ZR_DECLARE_NUMBER

/* Paths, each read back into a buffer of the caller. */
#define ZR_PATH_LIST(X)                                                                            \
    X(VirusHospitalPath)                                                                           \
    X(TempPath)                                                                                    \
    X(ExtractPath)                                                                                 \
    X(DefaultHospitalPath)                                                                         \
    X(DefaultPatternFile)                                                                          \
    X(DefaultPatternPath)                                                                          \
    X(DefaultTempPath)
#define ZR_DECLARE_PATH(n)                                                                         \
    int ZRSet##n(ZRHANDLE h, const char *path);                                                    \
    int ZRGet##n(ZRHANDLE h, char *buf, size_t size);
ZR_PATH_LIST(ZR_DECLARE_PATH)
#undef ZR_DECLARE_PATH
int ZRGetPatternPath(ZRHANDLE h, char *buf, size_t size);

/* Extension tables (names without the dot, compared without case). Getters
 * fill at most max names and give the count. */
int ZRClearProcessExcludeExtNameTable(ZRHANDLE h);
int ZRClearArchProcessExtNameTable(ZRHANDLE h);
int ZRAddArchProcessExtName(ZRHANDLE h, const char *ext);
int ZRClearArchProcessExcludeExtNameTable(ZRHANDLE h);
int ZRAddArchProcessExcludeExtName(ZRHANDLE h, const char *ext);
/* Fills the caller's array with pointers, not copies of the text, so it needs room for max
   pointers and no string buffers. When walking the result, stop at the smaller of max and count. */
int ZRGetArchProcessExtName(ZRHANDLE h, const char **names, int max, int *count);
int ZRGetProcessExtName(ZRHANDLE h, const char **names, int max, int *count);
int ZRGetSpywareExcludeName(ZRHANDLE h, const char **names, int max, int *count);

/* Configuration items; a NULL handle reaches the process-wide items. */
int ZRSetConfig(ZRHANDLE h, uint32_t item, intptr_t value, void *out);
/* The value is intptr_t wide, so an item can hold either a number or a pointer; the Ex calls
   handle data blocks, with a length. */
int ZRGetConfig(ZRHANDLE h, uint32_t item, intptr_t *out);
int ZRSetConfigEx(ZRHANDLE h, uint32_t item, const void *data, uint32_t len);
int ZRGetConfigEx(ZRHANDLE h, uint32_t item, void *buf, uint32_t len);

/* Callbacks; they run on the scanning thread inside ZRScanResource. */
int ZRSetProcessFileCallBackFunc(ZRHANDLE h, ZRPROCESSFILECB cb);
/* Since callbacks run on the scanning thread, a slow one holds up its scan, and state shared by
   scans on several threads needs its own locking. A child copies callbacks when it is created, so
   set them on the parent before that or on each handle. */
int ZRSetPreExtractArchFunc(ZRHANDLE h, ZRPREEXTRACTCB cb);
int ZRSetPostExtractArchFunc(ZRHANDLE h, ZRPOSTEXTRACTCB cb);
int ZRSetOleEmbedCallBackFunc(ZRHANDLE h, ZROLEEMBEDCB cb);

/* Resources: type 0x90 takes a ZRIOPLUGIN*, type 0 a path. */
int ZROpenResource(void *src, uint32_t type, uint32_t mode, uint32_t r1, uint32_t r2,
                   ZRRESOURCE **out);
/* Pairs with ZROpenResource, which hands the resource back through its out parameter. */
int ZRCloseResource(ZRRESOURCE *res);
/* The count is 16 bits while size is 32, so keep a single request to 65535 bytes or less and loop
   for more; a count of 70000 could not be represented. */
int ZRReadResource(ZRRESOURCE *res, void *buf, uint32_t size, uint16_t *count);
int64_t ZRLseekResource(ZRRESOURCE *res, int64_t offset, int whence);

/* Scanning: 0 when the scan ran; detections arrive through the callbacks. */
int ZRScanResource(ZRHANDLE h, const ZRSCANDESC *desc, void *ctx);

/* Data types. */
int ZRResourceDataType(ZRHANDLE h, void *src, uint32_t type, uint32_t r1, uint32_t r2, ZRDT *out);
int ZRDataTypeFD(ZRHANDLE h, ZRFD *fd);

/* Clean: 0 cleaned or nothing found, -1 cannot clean. */
int ZRCleanVirus(ZRHANDLE h, const char *path, int r1, int r2, int r3);

/* Backup: 0, -1 source unreadable, -2 backup not writable, -3 no space. */
int ZREncBackupFile(const char *src, const char *dst);
/* The backup calls have their own small result set: -2 from ZREncBackupFile means the backup is
   not writable, not ZR_RC_NO_PATTERN, so do not feed it to code that decodes ZR_RC_ values. */
int ZRGetBackupFileInfo(const char *qtn, ZRBKINFO *info);
int ZRRestoreFile(const char *qtn, const char *target);

/* Telemetry service. ZRStartService gives the worker count. */
int ZRStartService(int threads);
/* Counterpart of ZRStartService, whose success value is a worker count. A start that returns 4 has
   succeeded, so test that call for a negative result, not for non-zero. */
int ZRStopService(int timeout);
int ZRGetGenericData(int type, ZRBUF *buf);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* With 8-byte pointers: 16 for status, layer and ctx, 160 for names, 40 + 40 for types and
   subtypes, 32 for four pointers and 1016 reserved make 1304. A build with 4-byte pointers stops
   here. */
static_assert(sizeof(ZRPFCB) == 1304, "process-file block is copied as a plain block");
/* 2 + 2 + 18 = 22 without packing, because the widest member needs only 2-byte alignment. */
static_assert(sizeof(ZRVPROP) == 22, "virus property record");
static_assert(sizeof(ZRMAJOR) == 22, "major type record");
static_assert(offsetof(ZRMAJOR, name) == 4, "major type name at byte 4");
/* The last callback that size covers starts at byte 64 and ends at 72, so inserting a field before
   it fails the build. */
static_assert(offsetof(ZRIOPLUGIN, cf_GetAttr) + sizeof(void *) == 72, "plug-in size word");
/* Four more pointers after byte 72 give 72 + 32 = 104. */
static_assert(sizeof(ZRIOPLUGIN) == 104, "plug-in record");
#else
/* C units check only this block; the other layouts are checked when a C++ unit includes the
   header, so a layout change needs a C++ build as well. */
_Static_assert(sizeof(ZRPFCB) == 1304, "process-file block is copied as a plain block");
#endif

#endif
