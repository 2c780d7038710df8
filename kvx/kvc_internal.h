// Switches of the compiler that stay inside it.
#ifndef KVC_INTERNAL_H
#define KVC_INTERNAL_H

// 1: the input is encrypted; -r clears it.
extern int kvc_use_bio;

#ifdef __cplusplus
#include <string>
// The folder of the input path, where the preload file is looked for; the
// empty text when the path names none.
std::string kvc_input_dir(const char *path);
#endif

#endif
