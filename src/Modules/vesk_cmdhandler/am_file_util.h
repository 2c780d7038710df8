// Replacing a stored file so that a crash never leaves a half-written one:
// a temporary file beside it (0600, no link followed), flushed to disk, a
// checked close, a rename and a sync of the folder.
#ifndef VESK_CMDHANDLER_AM_FILE_UTIL_H
#define VESK_CMDHANDLER_AM_FILE_UTIL_H

#include <cstddef>
#include <string>

namespace KvaPluginAm {

// Writes len bytes to path (created 0600, truncated, never through a link)
// and syncs them. 0 or a negative errno; what: which step failed, for the
// caller's log line ("open", "write", "sync", "close").
int write_file_synced(const std::string &path, const void *data, size_t len, const char **what);

// Renames tmp over final_path and syncs the folder of final_path. 0 or a
// negative errno; tmp is left for the caller to remove on failure.
int rename_synced(const std::string &tmp, const std::string &final_path);

// Both steps; on any failure the temporary file is removed and the final
// file keeps its previous content.
int replace_file(const std::string &tmp, const std::string &final_path, const void *data,
                 size_t len, const char **what);

// The folder part of a path ("." when it has none).
std::string dir_of(const std::string &path);

} // namespace KvaPluginAm

#endif
