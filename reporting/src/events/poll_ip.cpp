// The IPv4 address of the watched interface; a loss counts only after ten grace polls.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <spdlog/spdlog.h>

#include "pollers.hpp"

namespace events {

namespace {
// Interfaces listed once: present?, up?, first IPv4 address.
struct IfInfo {
  bool present = false, up = false;
  std::string address;
};

// getifaddrs returns one entry per address, so one interface can appear several times. The walk
// covers the whole list and merges the entries with the same name; an unknown name leaves present
// false, which is not an error.
IfInfo lookup(const std::string &name) {
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0) throw PollError(std::string("Failed to get network interfcaces: ") + std::strerror(errno));
  IfInfo info;
  for (ifaddrs *a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || name != a->ifa_name) continue;
    info.present = true;
    info.up = info.up || (a->ifa_flags & IFF_UP);
    // The first address found is kept. An entry may carry no address at all, so the pointer is
    // checked before its family is read.
    if (!info.address.empty() || !a->ifa_addr) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      info.address = buf;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr &v6 = reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
        info.address = buf;
      }
    }
  }
  ::freeifaddrs(list);
  return info;
}
}  // namespace

std::string GetIPAddress(const std::string &interface) {
  IfInfo info = lookup(interface);
  if (info.present && !info.up) spdlog::warn("Interface {} is down", interface);
  // An interface that is down yields empty text even if it still has an address assigned.
  return info.present && info.up ? info.address : std::string();
}

IpPoller::IpPoller(std::string interface, EventDB &db) : interface_(std::move(interface)), db_(db) {
  try {
    // Starting from the stored address means a restart with an unchanged address raises no event.
    last_ = db_.ReadDeviceInfo("ip");
  } catch (const DbError &e) {
    spdlog::error("Failed to get last IP address: {}. Assuming no IP address was assigned before", e.what());
    last_.clear();
  }
}

std::optional<Event> IpPoller::poll_once() {
  std::string address;
  try {
    address = GetIPAddress(interface_);
  } catch (const PollError &e) {
    spdlog::error("{}", e.what());
    // A failed listing says nothing about the address, so neither last_ nor the grace count
    // changes.
    return std::nullopt;
  }
  if (address.empty()) {
    spdlog::warn("No IP address found for {}", interface_);
    // The first ten empty results stop here, taking grace_ from 10 to 0; the eleventh goes on to
    // the comparison and can be reported as a loss.
    if (grace_ > 0) {
      --grace_;
      return std::nullopt;
    }
  }
  // This also covers a loss already reported: empty equals empty, so it is not sent again.
  if (address == last_) return std::nullopt;
  try {
    db_.StoreDeviceInfo("ip", address);
  } catch (const DbError &e) {
    // A failed store does not hold back the event. last_ still moves on in memory, so the same
    // change is not reported at the next poll.
    spdlog::error("Failed to store IP address: {}", e.what());
  }
  last_ = address;
  return Event{"system", "ip_address_changed", static_cast<uint64_t>(std::time(nullptr)), {{"ip", address}}};
}

void PollIPAddressChange(EventQueue &queue, const std::string &interface, EventDB &db, Interval interval,
                         const StopSignal &stop) {
  if (!interval_usable(interval, "the IP address poller")) return;
  IpPoller poller(interface, db);
  spdlog::info("Start polling IP address change with interval {} seconds", seconds_of(interval));
  while (!stop.wait_for(interval)) {
    if (auto ev = poller.poll_once()) {
      if (!queue.send(std::move(*ev))) return;
    }
  }
}

}  // namespace events
