// reporting: watches the appliance's health and reports it to the cloud.
#include <atomic>
#include <csignal>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "agent.hpp"
#include "config/config.hpp"
#include "events/pollers.hpp"
#include "events/reporter.hpp"
#include "logger/logger.hpp"

using namespace std::chrono;

int main() {
  // Blocked before any thread starts, so that only the signal task ever receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  logger::Init("Info");
  config::Config cfg;
  try {
    cfg = config::GetConfig();
  } catch (const config::ConfigError &e) {
    spdlog::critical("Failed to get configuration: {}", e.what());
    return 1;
  }
  if (cfg.log.Level != "Info") logger::Init(cfg.log.Level);

  std::unique_ptr<events::EventDB> db;
  try {
    db = std::make_unique<events::EventDB>(cfg.db.Events);
  } catch (const events::DbError &e) {
    spdlog::critical("Failed to initialize the database: {}", e.what());
    return 1;
  }

  events::StopSignal stop;
  events::EventQueue queue;
  agent::TaskGroup tasks;
  const milliseconds poll_interval = seconds(cfg.poll.Interval);
  events::EventDB &store = *db;

  tasks.spawn([&] { events::ReportEvents(stop, store, seconds(cfg.report.Interval)); });
  tasks.spawn([&] { events::PollSystemShutdown(queue); });
  tasks.spawn([&] { events::PollSystemBoot(queue); });
  for (const std::string &unit : cfg.poll.Services) {
    tasks.spawn([&, unit] { events::PollService(queue, unit, poll_interval, stop); });
  }
  tasks.spawn([&] { events::PollUpdates(queue, poll_interval, stop); });
  tasks.spawn([&] { events::PollCoreDumps(stop, queue, events::kCoreDumpFolder); });
  tasks.spawn([&] { events::PollIPAddressChange(queue, events::kWatchedInterface, store, poll_interval, stop); });
  tasks.spawn([&] { events::PollNTPTimeShift(stop, queue, cfg.poll.NTPThreshold, poll_interval); });
  tasks.spawn([&] { events::PollStorageSyncEvents(queue, events::kEventFileFolder, poll_interval, stop); });

  std::atomic<int> received{0};
  std::thread signals([&] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    received = sig;
    queue.interrupt();
  });

  agent::RunEventLoop(queue, store);
  signals.join();

  spdlog::info("{} signal received. Stopping...", agent::signal_text(received));
  spdlog::info("Stopped.");
  queue.close();
  stop.close();
  // Tasks observe the stop signal or the closed queue; one stuck in a slow command must not hold
  // the agent up, and must not outlive the database either.
  if (!tasks.wait_all(seconds(10))) {
    spdlog::warn("Some tasks did not end in time; leaving without waiting for them");
    spdlog::shutdown();
    _exit(0);
  }
  db->Close();
  spdlog::shutdown();
  return 0;
}
