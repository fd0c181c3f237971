// Opening files that other people name (configuration, pattern and list files, tool inputs).
#pragma once

namespace kv::files {

// Opens `path` read-only when it is a regular file, never blocking on the open itself: a FIFO or
// device named in its place would otherwise stop the reader for ever. The descriptor is returned in
// blocking mode. -1 with errno set otherwise: EINVAL when the path is no regular file (EISDIR for
// a directory). With `nofollow`, a symbolic link in the last component is refused too (ELOOP).
int open_regular(const char *path, bool nofollow = false);

// Text for the errno of a failed open_regular, naming what the path was.
const char *open_regular_error(int err);

}  // namespace kv::files
