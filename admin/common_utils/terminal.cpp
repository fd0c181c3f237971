/*
 * Reads answers from standard input, and for passwords turns the terminal's echo off around the
 * same ask call. The saved settings are global because the signal handler needs them too.
 */
#include "terminal.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace common_utils {

namespace {

// The terminal settings to put back if a signal ends the process while echo is off.
termios g_saved;
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// With the default action back in place, the second raise has the signal's normal effect, so the
// parent sees the usual cause of death.
extern "C" void restore_and_reraise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::optional<std::string> ask(const std::string &prompt) {
  std::cout << prompt << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> ask_password(const std::string &prompt) {
  // g_saved is filled before the handlers are installed, so they cannot restore unset settings.
  bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &g_saved) == 0;
  struct sigaction previous[std::size(kSignals)];
  if (tty) {
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &previous[i]);
    termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The user's Enter still moves to a new line although the typed text is hidden.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  auto answer = ask(prompt);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    // The old handlers return only after echo is back on; a signal in between is still covered.
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  }
  return answer;
}

}  // namespace common_utils
