// The three jobs of permdump, each returning the tool's exit status.
#pragma once

#include <cstddef>

namespace kv::permdump {

// Summary of the header, then the tree depth first from the root. `image` holds `size` bytes.
int print_tree(const void *image, size_t size);

// The effective access list of `path` as the enforcer would obtain it, except that a component
// missing from the map is skipped and the next one is searched among the same children.
int print_effective_acl(const void *image, const char *path);

// Both builder passes into a heap buffer; the image replaces the persisted map and the JSON pair
// is removed, as in the daemon.
int build_map(const char *size_file, const char *data_file);

}  // namespace kv::permdump
