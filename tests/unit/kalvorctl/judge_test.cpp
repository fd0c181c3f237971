// Verdicts of kalvorctl status on observed states: which findings make the exit status non-zero
// and which are only shown.
#include <gtest/gtest.h>

#include <functional>

#include "status_model.hpp"

namespace {

using kalvorctl::Severity;
using kalvorctl::Snapshot;

// A running appliance with nothing to report.
Snapshot sound() {
  // The cases below change one or two fields of this state, so it must itself produce no finding.
  // A new rule in judge that reads another field needs a sound value here, or cases that expect
  // exactly one finding will see two.
  Snapshot s;
  s.pid_file = s.pid_alive = true;
  s.pid = 100;
  s.params_present = s.staging_present = s.map_semaphore = s.map_loaded = true;
  s.staging_size = 20800;
  s.staging_threshold = 16640;
  s.staging_next = 16;
  s.map_elements = 5;
  s.messenger_socket = true;
  s.messenger_pid = 101;
  s.staging_dir = "/kalvor/.staging";
  s.staging_dir_present = true;
  s.agent_pid = 200;
  return s;
}

TEST(KalvorctlJudge, FindingsAndTheirWeight) {
  // The two boundary cases measure the fill from 16 up to the threshold, a span of 16624. 89
  // percent rounded down gives staging_next 14811 and stays healthy; 90 percent rounded up gives
  // 14978 and is a finding. stale_pid clears messenger_pid as well, yet expects one finding, so a
  // dead process must not also be reported as a missing messenger.
  struct Case {
    const char *name;
    std::function<void(Snapshot &)> change;
    bool healthy;
    const char *finding;  // a text part of the one finding expected, or nullptr for none
  } cases[] = {
      {"sound", [](Snapshot &) {}, true, nullptr},
      {"stale_pid", [](Snapshot &s) { s.pid_alive = false; s.messenger_pid = 0; }, false, "stale pid file"},
      {"staging_just_below_full", [](Snapshot &s) { s.staging_next = 16 + (16640 - 16) * 89 / 100; }, true, nullptr},
      {"staging_full", [](Snapshot &s) { s.staging_next = 16 + ((16640 - 16) * 90 + 99) / 100; }, false, "producers stall"},
      {"staging_corrupt", [](Snapshot &s) { s.staging_next = 30000; }, false, "corrupt"},
      {"live_table_gone", [](Snapshot &s) { s.map_elements = -1; }, false, "live permission table"},
      {"no_map_yet", [](Snapshot &s) { s.map_loaded = false; s.map_elements = -1; }, true, "no permission map"},
      {"messenger_gone", [](Snapshot &s) { s.messenger_pid = 0; }, false, "messenger"},
      {"stale_loader", [](Snapshot &s) { s.loader_pid_file = true; }, true, "stale loader"},
      {"failed_load", [](Snapshot &s) { s.last_load = "failure"; }, true, "load failed"},
      {"staging_dir_gone", [](Snapshot &s) { s.staging_dir_present = false; }, false, "staging directory"},
      {"sync_off", [](Snapshot &s) { s.sync_off = true; }, false, "sync.off"},
      {"dirty", [](Snapshot &s) { s.dirty = true; }, true, "rescan"},
      {"agent_down", [](Snapshot &s) { s.agent_pid = 0; }, true, "agent"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = sound();
    c.change(s);
    const auto f = kalvorctl::judge(s);
    EXPECT_EQ(kalvorctl::healthy(f), c.healthy);
    if (!c.finding) {
      // The streamed text is evaluated only when the expectation fails, so f[0] is not touched
      // while f is empty.
      EXPECT_TRUE(f.empty()) << f[0].text;
      continue;
    }
    // This has to be an ASSERT, because the lines below index f[0]. A failure here ends the whole
    // test, so later cases do not run.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NE(f[0].text.find(c.finding), std::string::npos) << f[0].text;
    EXPECT_EQ(f[0].severity == Severity::Unhealthy, !c.healthy);
    EXPECT_EQ(kalvorctl::to_json(s, f)["healthy"], c.healthy);
  }
}

TEST(KalvorctlJudge, OutsideTextReachesTheTerminalWithoutControlCharacters) {
  Snapshot s = sound();
  s.dirty = true;
  s.dirty_reason = "rescan\x1b]0;owned\x07\n";
  s.map_name = "map\x1b[2J";
  const std::string text = kalvorctl::to_text(s, kalvorctl::judge(s));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The doubled backslashes expect visible escapes: the ESC byte must appear as the four
  // characters \x1b, and the newline as \n.
  EXPECT_NE(text.find("rescan\\x1b]0;owned\\x07\\n"), std::string::npos) << text;
}

}  // namespace
