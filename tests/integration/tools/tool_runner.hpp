// Runs a diagnostic tool as a program and compares what it printed with golden files
// (golden/<name>.out and .err). In golden files @DIR@ stands for the test's scratch folder.
// KV_UPDATE_GOLDEN=1 rewrites them from the current output.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_env.hpp"

namespace kvtools {

struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string tool(const std::string &name) { return kvtest::binary_dir() + "/tools/" + name + "/" + name; }

// Runs `program` with argv[0] = `argv0`, stdout and stderr kept apart (scratch files in `dir`).
inline Result run_split(const std::string &program, const std::string &argv0, const std::vector<std::string> &args,
                        const std::string &dir) {
  std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    int e = ::open(err_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char *> argv{const_cast<char *>(argv0.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  Result r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = kvtest::read_file(out_path);
  r.err = kvtest::read_file(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return r;
}

inline std::string neutral(std::string s, const std::string &dir) {
  for (size_t at; (at = s.find(dir)) != std::string::npos;) s.replace(at, dir.size(), "@DIR@");
  return s;
}

// Compares a run with golden/<name>.out and .err.
inline void expect_golden(const std::string &name, const Result &r, const std::string &dir) {
  SCOPED_TRACE(name);
  std::string golden = kvtest::source_dir() + "/tests/integration/tools/golden/" + name;
  std::string out = neutral(r.out, dir), err = neutral(r.err, dir);
  if (std::getenv("KV_UPDATE_GOLDEN")) {
    kvtest::write_file(golden + ".out", out);
    kvtest::write_file(golden + ".err", err);
    return;
  }
  EXPECT_EQ(out, kvtest::read_file(golden + ".out"));
  EXPECT_EQ(err, kvtest::read_file(golden + ".err"));
}

}  // namespace kvtools
