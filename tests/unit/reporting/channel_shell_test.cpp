/*
 * Checks how events pass between threads, how waits are ended, how shell commands are run and how
 * a timestamp is parsed. A producer calling send waits until receive has taken its event; one
 * calling deliver waits on until the consumer calls complete, and gets that outcome back. Closing
 * the queue ends both kinds of wait, so a test must drain or close it before joining its threads,
 * or the join would hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "channel.hpp"
#include "pollers.hpp"
#include "shell.hpp"
#include "test_env.hpp"

using namespace std::chrono_literals;

TEST(EventQueue, ASenderWaitsUntilTheConsumerTookItsEvent) {
  events::EventQueue q;
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.send(events::Event{"m", "n", 1, {}}));
    returned = true;
  });
  // Leaves the producer time to reach send. A thread that starts late cannot make the next check
  // fail, as the flag is then still false.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  auto e = q.receive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, "n");
  producer.join();
  EXPECT_TRUE(returned);
}

TEST(EventQueue, ClosingReleasesBlockedSendersWithoutDeliveringAndInterruptWakesTheConsumer) {
  events::EventQueue q;
  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  for (int i = 0; i < 3; ++i) {
    producers.emplace_back([&, i] {
      if (!q.send(events::Event{"m", std::to_string(i), 0, {}})) ++refused;
    });
  }
  auto first = q.receive();
  ASSERT_TRUE(first);
  q.interrupt();
  // Comes back empty although the other two senders may still be waiting: an interrupt wakes the
  // consumer without handing out an event.
  EXPECT_FALSE(q.receive());
  q.close();
  for (auto &t : producers) t.join();
  // Three senders less the one event received above; close refuses the other two.
  EXPECT_EQ(refused, 2);
  EXPECT_FALSE(q.send(events::Event{}));
}

TEST(EventQueue, DeliverReturnsTheConsumersOutcomeOrClosed) {
  events::EventQueue q;
  std::thread consumer([&] {
    // Outcomes differ from event to event: each producer must get the one of its own.
    while (auto e = q.receive()) q.complete(e->Name == "keep");
  });
  std::vector<std::thread> producers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    producers.emplace_back([&, i] {
      // Four producers expect Stored and four NotStored, so an outcome given to the wrong producer
      // can bring the count below 8.
      bool keep = i % 2 == 0;
      events::Delivery d = q.deliver(events::Event{"m", keep ? "keep" : "drop", 0, {}});
      if (d == (keep ? events::Delivery::Stored : events::Delivery::NotStored)) ++right;
    });
  }
  for (auto &t : producers) t.join();
  EXPECT_EQ(right, 8);
  q.close();
  consumer.join();
  EXPECT_EQ(q.deliver(events::Event{}), events::Delivery::Closed);

  // Taken but not yet handled when the queue closes: the producer hears Closed, not Stored.
  events::EventQueue q2;
  std::thread producer([&] { EXPECT_EQ(q2.deliver(events::Event{}), events::Delivery::Closed); });
  ASSERT_TRUE(q2.receive());
  q2.close();
  producer.join();
}

TEST(StopSignal, WakesSleepersAtOnce) {
  events::StopSignal stop;
  EXPECT_FALSE(stop.wait_for(10ms));
  std::thread t([&] { std::this_thread::sleep_for(20ms), stop.close(); });
  auto start = std::chrono::steady_clock::now();
  // The hour is never waited out: the other thread closes the signal after 20 ms, and 5 s leaves
  // room for a slow machine.
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  stop.close();
  EXPECT_TRUE(stop.closed());
}

TEST(Shell, OutputStatusAndTimeLimit) {
  // Only standard output is returned, with its final newline kept.
  EXPECT_EQ(events::RunShell("echo hi; echo err >&2"), "hi\n");
  EXPECT_EQ(events::RunShell("printf '%s' \"a|b\" | tr '|' ' '"), "a b");
  try {
    events::RunShell("exit 3");
    FAIL();
  } catch (const events::ShellError &e) {
    EXPECT_STREQ(e.what(), "exit status 3");
  }
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output open as well, so a reader waiting for its end would take
  // 30 s. The limit has to cover both processes.
  EXPECT_THROW(events::RunShell("sleep 30 & sleep 30", 300ms), events::ShellError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Pollers, BootTimeConversion) {
  EXPECT_EQ(events::parse_timestamp(" 1700000000\n"), 1700000000u);
  // Blanks around the number are accepted, but not an empty text, trailing letters, a sign or a
  // value beyond 64 bits.
  for (const char *bad : {"", "\n", "12ab", "-5", "99999999999999999999999"}) {
    EXPECT_THROW(events::parse_timestamp(bad), events::PollError) << bad;
  }
}
