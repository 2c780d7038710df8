// Switches of the compiler that stay inside it.
#ifndef KVC_INTERNAL_H
#define KVC_INTERNAL_H

// 1: the input is encrypted; -r clears it.
extern int kvc_use_bio;

#endif
