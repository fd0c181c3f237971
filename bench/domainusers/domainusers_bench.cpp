// domainusers over N users of a passwd file served by nss_wrapper, against N getpwnam calls
// through the same file in this process. The program's cost per record must stay flat as N
// grows (the result file is extended, never rewritten) and close to the look-ups alone.
//
// The process re-executes itself with nss_wrapper preloaded, so both sides use the same NSS.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kDir = "/tmp/domainusers-bench";

std::string user(int i) { return "bench_user_" + std::to_string(i); }

void write_files(int users) {
  ::mkdir(kDir, 0755);
  std::ofstream passwd(std::string(kDir) + "/passwd");
  passwd << "root:x:0:0:root:/root:/bin/bash\n";
  for (int i = 0; i < users; ++i) {
    passwd << user(i) << ":x:" << 100000 + i << ":100000:Bench User " << i << ":/home/" << user(i) << ":/bin/false\n";
  }
  std::ofstream(std::string(kDir) + "/group") << "root:x:0:\nbench:x:100000:\n";
}

void write_input(int n) {
  std::ofstream in(std::string(kDir) + "/input.json");
  in << '[';
  for (int i = 0; i < n; ++i) in << (i ? "," : "") << '"' << user(i) << '"';
  in << ']';
}

void BM_GetpwnamAlone(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(user(i));
  std::vector<char> buf(4096);
  for (auto _ : state) {
    for (const auto &name : names) {
      passwd pw{}, *found = nullptr;
      ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
      if (!found) state.SkipWithError("user not found");
      benchmark::DoNotOptimize(found);
    }
  }
  state.counters["per_record_us"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DomainUsers(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  write_input(n);
  std::string input = std::string(kDir) + "/input.json";
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::freopen("/dev/null", "w", stdout);
      ::execl(KV_DOMAINUSERS, "domainusers", input.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("domainusers failed");
  }
  state.counters["per_record_us"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// nss_wrapper searches its file from the start for every name, so the look-ups themselves grow
// with the file: DOMAINUSERS_BENCH_USERS (default 100,000) sets a smaller file for a quick run.
int file_users() {
  const char *env = ::getenv("DOMAINUSERS_BENCH_USERS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 100000;
}

void sizes(benchmark::internal::Benchmark *b) {
  int users = file_users();
  for (int n : {users / 10, users / 2, users}) b->Arg(n);
  // Wall time: the program runs in a child process.
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_GetpwnamAlone)->Apply(sizes);
BENCHMARK(BM_DomainUsers)->Apply(sizes);

}  // namespace

int main(int argc, char **argv) {
  const int users = file_users();
  if (!::getenv("NSS_WRAPPER_PASSWD")) {
    write_files(users);
    ::setenv("NSS_WRAPPER_PASSWD", (std::string(kDir) + "/passwd").c_str(), 1);
    ::setenv("NSS_WRAPPER_GROUP", (std::string(kDir) + "/group").c_str(), 1);
    ::setenv("LD_PRELOAD", KV_NSS_WRAPPER, 1);
    ::execv("/proc/self/exe", argv);
    std::perror("re-exec");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
