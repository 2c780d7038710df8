/* GetProcessChain stand-in: the ancestors of a process read from /proc, as
 * a cJSON tree {"process_chain_info": [{"pid", "ppid", "name"}, ...]}. */
#ifndef PROCESS_CHAIN_H
#define PROCESS_CHAIN_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The caller frees the tree; NULL when the process is unknown. The two
 * process values are not used by the stand-in. */
cJSON *GetProcessChain(int32_t pid, uint64_t value_b, uint64_t value_a);

/* Test seam: mode 0 reads /proc; 1 answers NULL; 2 a tree without the item;
 * 3 a chain whose printed item holds at least size bytes. */
void process_chain_standin_set(int mode, size_t size);

#ifdef __cplusplus
}
#endif

#endif
