// The whole-file dump of groupdump: tables to `out`, the message that stops it to `err`.
#pragma once

#include <cstdint>
#include <cstdio>

void groupdump_dump(const void *map, uint32_t size, FILE *out, FILE *err);
