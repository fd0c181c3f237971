// Exception patterns: names that may always be deleted, read from the file that the
// configuration names, one POSIX pattern per line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "kv_files.hpp"
#include "kalvor_params.h"
#include "kalvor_regex.h"
#include "kalvor_vfs.h"

namespace {

constexpr int kMaxPatterns = 256;
constexpr int kLineSize = 1024;

}  // namespace

extern "C" {

struct pattern_buf_s {
  int num_elems;
  struct {
    char *pattern;
    regex_t *compiled_pattern;
  } elems[kMaxPatterns];
};

// Process-wide; lives until the process ends.
pattern_buf_s g_kalvor_pattern_buf = {};

int read_and_compile_patterns(void) {
  const char *file = kv_param_str(PARAM_REGEX_FILE_NAME);
  if (!file || !*file) {
    KV_LOG_DBG(0, "no regex file specified\n");
    return -1;
  }
  if (access(file, F_OK) != 0) {
    KV_LOG_DBG(0, "regular expression file does not exist\n");
    return -1;
  }
  // Read inside every session process: a FIFO in the file's place must not block smbd.
  int fd = kv::files::open_regular(file);
  FILE *fp = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!fp) {
    int err = errno;
    if (fd >= 0) close(fd);
    KV_LOG_DBG(0, "cannot open regular expression file: %s\n", kv::files::open_regular_error(err));
    return -1;
  }
  // A second load replaces the patterns of the first.
  pattern_buf_s &buf = g_kalvor_pattern_buf;
  for (int i = 0; i < buf.num_elems; ++i) {
    std::free(buf.elems[i].pattern);
    if (buf.elems[i].compiled_pattern) {
      regfree(buf.elems[i].compiled_pattern);
      std::free(buf.elems[i].compiled_pattern);
    }
    buf.elems[i].pattern = nullptr;
    buf.elems[i].compiled_pattern = nullptr;
  }
  buf.num_elems = 0;

  char line[kLineSize];
  bool continuation = false;  // inside a line longer than the buffer
  while (buf.num_elems < kMaxPatterns && std::fgets(line, sizeof line, fp)) {
    size_t len = std::strlen(line);
    const bool complete = len > 0 && line[len - 1] == '\n';
    if (continuation || (!complete && !std::feof(fp))) {
      // A pattern cut at the buffer's end would match other names than written: drop the line.
      if (!continuation) KV_LOG_DBG(0, "pattern longer than %d bytes dropped\n", kLineSize - 1);
      continuation = !complete;
      continue;
    }
    if (complete) line[--len] = '\0';
    if (len == 0) continue;  // a blank line is no pattern (it would match every name)
    regex_t *compiled = nullptr;
    if (get_regex_matchbuf(line, &compiled) != REGEX_TRUE) continue;
    char *copy = strdup(line);
    if (!copy) {
      regfree(compiled);
      std::free(compiled);
      continue;
    }
    buf.elems[buf.num_elems].pattern = copy;
    buf.elems[buf.num_elems].compiled_pattern = compiled;
    ++buf.num_elems;
    KV_LOG_DBG(2, "read pattern %s\n", copy);
  }
  std::fclose(fp);
  return 0;
}

int is_deletable_file(const char *name) {
  if (!name) return 0;
  for (int i = 0; i < g_kalvor_pattern_buf.num_elems; ++i) {
    if (match_string_with_regex_buf(name, g_kalvor_pattern_buf.elems[i].compiled_pattern) == REGEX_TRUE) {
      KV_LOG_DBG(2, "Found deletable file %s\n", name);
      return 1;
    }
  }
  return 0;
}

}  // extern "C"
