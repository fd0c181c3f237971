// The whole-file dump of groupdump: tables to `out`, the message that stops it to `err`.
#pragma once

#include <cstdint>
#include <cstdio>

// False when the file stops being a valid group list before its end (the reason is on `err`).
// Names are printed with bytes that do not print as \xhh.
bool groupdump_dump(const void *map, uint32_t size, FILE *out, FILE *err);
