// Events stored per second. Baseline: EventDB::StoreEvent alone. Entry routine: a poller hands
// each event over the unbuffered queue and the entry routine adds the common properties (two
// shell commands), stores and logs it, as the agent does; "Delivered": the producer also waits
// for the outcome, as the event-file poller does. Both write to a database below
// /var/lib (an overlay on the machine's disk inside the sandbox), with SQLite's default settings.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "agent.hpp"
#include "channel.hpp"
#include "eventdb.hpp"
#include "logger.hpp"

namespace {

std::string fresh_db(const char *name) {
  std::string dir = "/var/lib/kalvor-reporting-bench";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name + ".db";
  std::filesystem::remove(path);
  return path;
}

void quiet_logger() {
  logger::Options o;
  o.file = "/var/log/kalvor_reporting_bench.log";
  o.to_stdout = false;
  logger::Init("Info", o);
}

events::Event make_event(uint64_t i) {
  return events::Event{"system", "core_dump_found", 1700000000 + i, {{"file", "/kalvor/.core/core." + std::to_string(i)}}};
}

void BM_StoreEventBaseline(benchmark::State &state) {
  events::EventDB db(fresh_db("baseline"));
  uint64_t i = 0;
  for (auto _ : state) {
    auto e = make_event(i++);
    db.StoreEvent(e.Module, e.Name, e.Timestamp, e.properties);
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}

void BM_EntryRoutine(benchmark::State &state) {
  quiet_logger();
  events::EventDB db(fresh_db("entry"));
  events::EventQueue queue;
  std::thread consumer([&] { agent::RunEventLoop(queue, db); });
  uint64_t i = 0;
  for (auto _ : state) queue.send(make_event(i++));
  queue.close();
  consumer.join();
  state.SetItemsProcessed(static_cast<int64_t>(i));
}

// As the event-file poller hands events over: it waits for the outcome, not only the hand-over.
void BM_EntryRoutineDelivered(benchmark::State &state) {
  quiet_logger();
  events::EventDB db(fresh_db("delivered"));
  events::EventQueue queue;
  std::thread consumer([&] { agent::RunEventLoop(queue, db); });
  uint64_t i = 0, stored = 0;
  for (auto _ : state) stored += queue.deliver(make_event(i++)) == events::Delivery::Stored;
  queue.close();
  consumer.join();
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.counters["stored"] = static_cast<double>(stored);
}

void BM_CommonPropertiesOnly(benchmark::State &state) {
  quiet_logger();
  for (auto _ : state) benchmark::DoNotOptimize(agent::CommonProperties());
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_StoreEventBaseline)->MinTime(3)->UseRealTime();
BENCHMARK(BM_EntryRoutine)->MinTime(3)->UseRealTime();
BENCHMARK(BM_EntryRoutineDelivered)->MinTime(3)->UseRealTime();
BENCHMARK(BM_CommonPropertiesOnly)->MinTime(3)->UseRealTime();
BENCHMARK_MAIN();
