// Message checks and the busy / pending bookkeeping of the messenger.
#include "sweeper_msg_core.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "kalvor_log.h"

namespace kv::msg {

// Starts at most one loader at a time and remembers at most one request behind it. A load request
// must pass load_paths and come from uid 0 before it changes any state; then it goes to start_, or
// into pending_req_ while busy_ is set. The loader's own report or its exit leads to
// finish_current, which frees the slot and starts the waiting request. busy_, loader_pid_ and
// pending_ carry this from call to call without a lock, so calls must not overlap.
void Messenger::on_message(const char *buf, size_t n, const Peer &peer) {
  uint32_t cmd = n >= 4 ? get_u32(buf, 0) : 0;
  switch (cmd) {
    case MSG_CMD_LOAD:
      on_load(buf, n, peer);
      break;
    case MSG_CMD_LOAD_DONE:
      on_load_done(n, peer);
      break;
    default:
      KV_LOG_ERR("SWEEPER sweeper:%s:invalid message command %d, message: %s", KALVOR_MESSENGER_NAME,
                 static_cast<int>(cmd), buf);
      break;
  }
}

void Messenger::on_load(const char *buf, size_t n, const Peer &peer) {
  std::string size_path, data_path, why;
  if (!load_paths(buf, n, &size_path, &data_path, &why)) {
    KV_LOG_ERR("SWEEPER sweeper:%s:bad load message dropped: %s", KALVOR_MESSENGER_NAME, why.c_str());
    return;
  }
  // A request makes root read and then remove the files it names: only root may ask.
  if (peer.uid != 0) {
    KV_LOG_ERR("SWEEPER sweeper:%s:load message from uid %d pid %d dropped", KALVOR_MESSENGER_NAME,
               static_cast<int>(peer.uid), static_cast<int>(peer.pid));
    return;
  }
  KV_LOG_ERR("\nsweeper:%s:received load perm map message", KALVOR_MESSENGER_NAME);
  // load_paths has limited n to the size of these arrays, so the copy fits. A request that already
  // waits in pending_req_ is overwritten here.
  char *dst = busy_ ? pending_req_ : current_;
  std::memset(dst, 0, KALVOR_MAX_SWEEPER_MESSAGE_SIZE);
  std::memcpy(dst, buf, n);
  if (busy_) {
    pending_ = true;
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper: a previous update is in progress copying to backup.");
    return;
  }
  busy_ = true;
  pid_t pid = start_(current_);
  // A failed start drops this request; busy_ must be cleared or later requests would only ever be
  // queued.
  if (pid == -1) {
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD load_perm_map failed returns -1");
    busy_ = false;
    return;
  }
  loader_pid_ = pid;
  KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper: loaded current perm map.");
}

void Messenger::on_load_done(size_t n, const Peer &peer) {
  if (n != KALVOR_LOAD_DONE_MSG_SIZE) {
    KV_LOG_ERR("SWEEPER sweeper:%s:load done message of %u bytes dropped", KALVOR_MESSENGER_NAME,
               static_cast<unsigned>(n));
    return;
  }
  KV_LOG_ERR("\nsweeper:%s:received perm map load done message. Current permissions loader child pid=%d",
             KALVOR_MESSENGER_NAME, static_cast<int>(loader_pid_));
  // Only the running loader reports its own load; anything else would start the pending
  // request while a loader still builds.
  if (!busy_ || peer.pid != loader_pid_) {
    KV_LOG_ERR("SWEEPER sweeper:%s:load done message from pid %d that is not the running loader dropped",
               KALVOR_MESSENGER_NAME, static_cast<int>(peer.pid));
    return;
  }
  finish_current();
}

// A loader that reported first no longer matches: finish_current has already set loader_pid_ to -1
// or to the next loader, so its later exit is ignored.
void Messenger::on_child_exit(pid_t pid, int status) {
  if (!busy_ || pid != loader_pid_) return;
  // Death by signal is logged as 128 plus the signal number, so signal 9 gives 137.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  KV_LOG_ERR("SWEEPER sweeper:%s:permissions loader pid=%d ended without reporting, status %d; load counted as done",
             KALVOR_MESSENGER_NAME, static_cast<int>(pid), code);
  if (dead_loader_) dead_loader_(pid);
  finish_current();
}

// A missing file is the normal case after a report, because the loader removes its own first.
void Messenger::remove_loader_pidfile() {
  if (unlink(pidfile_.c_str()) == 0) {
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:remnant messenger pidfile %s removed.", KALVOR_MESSENGER_NAME,
               pidfile_.c_str());
  } else if (errno != ENOENT) {
    int err = errno;
    KV_LOG_ERR("SWEEPER sweeper:%s:remove_pidfile %s failed, code=%d (%s)", KALVOR_MESSENGER_NAME, pidfile_.c_str(), err,
               strerror(err));
  }
}

// The pid file has to go before start_ runs, or this could delete the one the next loader creates.
void Messenger::finish_current() {
  remove_loader_pidfile();
  busy_ = false;
  loader_pid_ = -1;
  if (!pending_) return;
  busy_ = true;
  pending_ = false;
  std::memcpy(current_, pending_req_, sizeof current_);
  pid_t pid = start_(current_);
  if (pid == -1) {
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper: was unable to load a pending permmap.");
    busy_ = false;
    return;
  }
  loader_pid_ = pid;
  KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper: load a pending permmap succesfully.");
}

}  // namespace kv::msg
