// stagingproducer: appends event-like records to the running daemon's staging buffer, the way the
// Samba session processes do, or reads event-store files back.
//
//   stagingproducer [-n COUNT] [-s BYTES] [-p PROCS] [-i FIRST_ID] [-d PACE_US]
//       PROCS processes (ids FIRST_ID...) append COUNT records each with BYTES-byte payloads,
//       sleeping PACE_US microseconds after every record.
//   stagingproducer --scan FILE...
//       prints, per event-store file, its size, its record count and the records per producer.
//
// Payload: "KVPR", producer id, sequence number, pid (four little-endian u32), then filler.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "kalvor_params.h"
#include "kalvor_staging.h"

namespace {

constexpr uint32_t k_magic = 0x5250564b;  // "KVPR"
// The size of the four-word head that produce copies into every payload; a smaller buffer would be
// overrun.
constexpr int k_min_payload = 16;

// One record is allocated and reused for the whole run. Only the head changes between writes, so
// the filler is laid down once.
int produce(uint32_t id, long count, int payload, long pace_us) {
  staging_data_t *rec = alloc_staging_data(payload);
  if (!rec) return 1;
  uint32_t head[4] = {k_magic, id, 0, static_cast<uint32_t>(getpid())};
  // The letters are shifted by the producer id: with id 1, byte 16 is 'a' + 17, an 'r', and with
  // id 2 it is an 's'.
  for (int i = k_min_payload; i < payload; ++i) rec->buffer[i] = static_cast<unsigned char>('a' + (i + id) % 26);
  rec->size = static_cast<uint32_t>(payload);
  for (long seq = 0; seq < count; ++seq) {
    head[2] = static_cast<uint32_t>(seq);
    std::memcpy(rec->buffer, head, sizeof head);
    // The first refusal ends this producer with 1; the records it appended before are not taken
    // back.
    if (write_to_staging_buffer(rec) != 0) {
      std::fprintf(stderr, "stagingproducer: producer %u: record %ld refused\n", id, seq);
      std::free(rec);
      return 1;
    }
    if (pace_us > 0) usleep(static_cast<useconds_t>(pace_us));
  }
  std::free(rec);
  return 0;
}

// Takes only the file names, without the program name and --scan. An unreadable or damaged file
// sets the status to 1 but the remaining files are still scanned.
int scan(int argc, char **argv) {
  int status = 0;
  for (int a = 0; a < argc; ++a) {
    FILE *f = std::fopen(argv[a], "rb");
    if (!f) {
      std::fprintf(stderr, "%s: %s\n", argv[a], std::strerror(errno));
      status = 1;
      continue;
    }
    long records = 0, bytes = 0;
    std::map<uint32_t, long> per_producer;
    bool bad = false;
    uint32_t rh[2];
    while (std::fread(rh, sizeof rh, 1, f) == 1) {
      bytes += sizeof rh;
      // Each record starts with its payload length and then the signature. The signature is
      // checked before the length is used, so a header without it never decides how much to
      // allocate and read.
      if (rh[1] != KV_STAGING_SIG) {
        bad = true;
        break;
      }
      std::string payload(rh[0], '\0');
      if (rh[0] && std::fread(payload.data(), 1, rh[0], f) != rh[0]) {
        bad = true;
        break;
      }
      bytes += rh[0];
      ++records;
      uint32_t head[2];
      // Payloads that are too short or lack the magic still count as records, so the producers'
      // counts can add up to less than the total.
      if (payload.size() >= sizeof head) {
        std::memcpy(head, payload.data(), sizeof head);
        if (head[0] == k_magic) per_producer[head[1]]++;
      }
    }
    std::fclose(f);
    std::printf("%s: %ld bytes, %ld records%s", argv[a], bytes, records, bad ? " (damaged)" : "");
    // Only the first producer prints the opening text, giving for example " [producer:records
    // 1:100 2:100]".
    const char *sep = " [producer:records";
    for (auto &[id, n] : per_producer) {
      std::printf("%s %u:%ld", sep, id, n);
      sep = "";
    }
    std::printf("%s\n", per_producer.empty() ? "" : "]");
    if (bad) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--scan") == 0) return scan(argc - 2, argv + 2);
  long count = 100, pace_us = 0;
  int payload = 32, procs = 1;
  uint32_t first_id = 1;
  int opt;
  while ((opt = getopt(argc, argv, "n:s:p:i:d:")) != -1) {
    switch (opt) {
      case 'n': count = std::atol(optarg); break;
      case 's': payload = std::atoi(optarg); break;
      case 'p': procs = std::atoi(optarg); break;
      case 'i': first_id = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 10)); break;
      case 'd': pace_us = std::atol(optarg); break;
      default:
        std::fprintf(stderr, "usage: %s [-n COUNT] [-s BYTES] [-p PROCS] [-i FIRST_ID] [-d PACE_US] | --scan FILE...\n",
                     argv[0]);
        return 2;
    }
  }
  if (payload < k_min_payload || procs < 1 || count < 0) {
    std::fprintf(stderr, "stagingproducer: payload must be at least %d bytes, processes at least 1\n", k_min_payload);
    return 2;
  }
  // Read once before the forks, so each child inherits the parameters.
  if (read_kalvor_config() != 0) {
    std::fprintf(stderr, "stagingproducer: cannot read the parameter block\n");
    return 1;
  }
  int status = 0;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = fork();
    if (pid < 0) {
      // No more producers are started, but those already running are still waited for below.
      std::perror("fork");
      status = 1;
      break;
    }
    // _exit keeps the child out of the parent's loop and exit handlers, and from flushing a copy
    // of its stdio buffers. With -i 5 -p 3 the ids are 5, 6 and 7.
    if (pid == 0) _exit(produce(first_id + static_cast<uint32_t>(p), count, payload, pace_us));
  }
  int ws;
  // Runs until no child is left; one killed by a signal counts as a failure too.
  while (wait(&ws) > 0)
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
  if (status == 0) std::printf("stagingproducer: %ld records from %d processes\n", count * procs, procs);
  return status;
}
