/* Layout pins for records shared with modules built elsewhere: a changed
 * member order or width must fail the build, not a peer at run time. */
#ifndef VESK_LAYOUT_H
#define VESK_LAYOUT_H

#ifdef __cplusplus
#define VESK_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VESK_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The pins hold for the LP64 ABI the system ships on. */
#if defined(__LP64__)
#define VESK_LAYOUT_LP64 1
#else
#define VESK_LAYOUT_LP64 0
#endif

#endif
