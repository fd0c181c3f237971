// The walk over a permission data file: every node's full path and its user and group entries.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>

namespace kv::permflatten {

// Prints the legend and then every node below the top-level array, depth first in file order.
// Throws nlohmann::json::exception (or std::runtime_error) when a node lacks a key or position
// of the format; what was printed before stays printed.
void flatten(const nlohmann::ordered_json &data, FILE *out);

}  // namespace kv::permflatten
