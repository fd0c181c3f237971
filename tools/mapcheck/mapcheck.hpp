// Section printers and invariant checks of a persisted permission-map image.
#pragma once

#include <cstdio>

namespace kv::mapcheck {

struct Options {
  bool header = false;   // -h
  bool elements = false; // -f
  bool lists = false;    // -c
  bool acls = false;     // -a
  bool names = false;    // -n
  bool verbose = false;  // -v
  bool any_section() const { return header || elements || lists || acls || names; }
};

// Reads the image behind `fd` (from its start) and runs the requested sections in the order
// elements, names, access lists, child lists. Records go to `out`; the first failed check
// prints its text on `err` and ends the run. Every section size and offset is bounded by the
// file's real size before anything is allocated or walked.
// Returns 0 when every requested check passed, 1 after a failed check, or an errno value when
// the image cannot be allocated.
int run(int fd, const Options &opts, FILE *out, FILE *err);

}  // namespace kv::mapcheck
