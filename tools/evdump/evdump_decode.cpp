/*
 * Turns the bytes of a dump file into JSON values, one per record, and reports each damaged
 * stretch as a JSON value of its own. decode_buffer walks the data by offset: it checks the
 * signature and then the size, hands the payload to decode_payload, which tries the schemas the
 * caller allows, and passes the result to the sink. An undecodable payload costs only its own
 * record, whereas a record that runs past the end stops the walk. Unpacked messages are freed in
 * the function that unpacked them.
 */
#include "evdump_decode.hpp"

#include <cstring>
#include <ctime>

#include "audit_events.pb-c.h"
#include "kalvor_staging.h"
#include "samba.pb-c.h"

namespace evdump {
namespace {

using nlohmann::json;

// memcpy is used because off need not be aligned once the search has stepped byte by byte; the
// caller makes sure that four bytes are left.
uint32_t le32(const std::string &d, size_t off) {
  uint32_t v;
  std::memcpy(&v, d.data() + off, sizeof v);
  return v;
}

json opt_string(const char *s) { return s ? json(s) : json(nullptr); }

// Seconds and microseconds as an RFC 3339 UTC time, for people reading the dump.
std::string iso_time(int64_t sec, int32_t usec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm_utc;
  if (!gmtime_r(&t, &tm_utc)) return "";
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm_utc);
  if (n == 0) return "";
  std::string out(buf, n);
  // A value outside 0 to 999999 leaves the fraction out; 5 becomes .000005.
  if (usec >= 0 && usec < 1000000) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06d", usec);
    out += frac;
  }
  return out + "Z";
}

const char *operation_name(VFSEvent__OpType t) {
  static const char *names[] = {"connect", "disconnect", "opendir", "mkdir", "rmdir", "open",
                                "close",   "rename",     "unlink",  "chmod", "create"};
  // The table follows the numbers of the enum. An unknown number gives null, and decode_event then
  // prints the number itself.
  return (t >= 0 && t < static_cast<int>(sizeof names / sizeof *names)) ? names[t] : nullptr;
}

bool decode_event(const uint8_t *p, size_t n, json *out) {
  VFSEvent *ev = vfsevent__unpack(nullptr, n, p);
  if (!ev) return false;
  const char *op = operation_name(ev->optype);
  json j = {{"kind", "event"},
            {"operation", op ? json(op) : json(static_cast<int>(ev->optype))},
            {"element", ev->fselem_type == VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR ? "dir" : "file"},
            {"path", opt_string(ev->path)},
            {"rename_path", opt_string(ev->rename_path)},
            {"uid", ev->uid},
            {"client_pid", ev->client_pid},
            {"time", iso_time(ev->time_sec, ev->time_usec)},
            {"time_sec", ev->time_sec},
            {"time_usec", ev->time_usec}};
  if (ev->kalvor_user) j["user"] = ev->kalvor_user;
  // The strings were copied into j, so the message can be freed before j is handed over.
  vfsevent__free_unpacked(ev, nullptr);
  *out = std::move(j);
  return true;
}

bool decode_audit(const uint8_t *p, size_t n, json *out) {
  AuditEvent *ev = audit_event__unpack(nullptr, n, p);
  if (!ev) return false;
  *out = {{"kind", "audit"},
          {"operation", "read"},
          {"element", "file"},
          {"path", opt_string(ev->path)},
          {"uid", ev->uid},
          {"ip_address", opt_string(ev->ip_address)},
          {"size", ev->size},
          {"time", iso_time(ev->time_sec, 0)},
          {"time_sec", ev->time_sec}};
  audit_event__free_unpacked(ev, nullptr);
  return true;
}

bool decode_payload(const uint8_t *p, size_t n, Kind kind, json *out) {
  // Auto falls through to the audit schema when the event schema fails; Event and Audit try just
  // their own.
  if (kind != Kind::Audit && decode_event(p, n, out)) return true;
  // The two schemas differ in the wire type of field 1, so a payload never decodes as both.
  return kind != Kind::Event && decode_audit(p, n, out);
}

// A head that could start a record: the signature and a non-empty payload inside the data.
bool plausible_head(const std::string &d, size_t off) {
  // This test comes first: it keeps both le32 reads inside the data and the subtraction below from
  // wrapping.
  if (off + KV_STAGING_REC_HDR_SIZE > d.size()) return false;
  uint32_t size = le32(d, off);
  return le32(d, off + 4) == KV_STAGING_SIG && size > 0 && size <= d.size() - off - KV_STAGING_REC_HDR_SIZE;
}

}  // namespace

bool parse_kind(const std::string &text, Kind *out) {
  if (text == "auto") *out = Kind::Auto;
  else if (text == "event") *out = Kind::Event;
  else if (text == "audit") *out = Kind::Audit;
  else return false;
  return true;
}

size_t decode_buffer(const std::string &file, const std::string &data, Kind kind, const Sink &sink) {
  size_t problems = 0;
  auto report = [&](size_t off, const char *error, json extra) {
    ++problems;
    extra["file"] = file;
    extra["offset"] = off;
    extra["error"] = error;
    sink.problem(extra);
  };
  size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < KV_STAGING_REC_HDR_SIZE) {
      report(off, "torn record head", {{"bytes", data.size() - off}});
      break;
    }
    const uint32_t size = le32(data, off);
    const uint32_t sig = le32(data, off + 4);
    if (sig != KV_STAGING_SIG) {
      // Foreign bytes: their size field cannot be trusted, so resynchronise on the next head.
      size_t next = off + 1;
      while (next < data.size() && !plausible_head(data, next)) ++next;
      // With five foreign bytes at offset 100 the search stops at 105 and reports 5 skipped;
      // without a further head it runs to the end of the data.
      report(off, "bad signature", {{"signature", sig}, {"skipped", next - off}});
      off = next;
      continue;
    }
    const size_t avail = data.size() - off - KV_STAGING_REC_HDR_SIZE;
    if (size > avail) {
      report(off, "torn record", {{"size", size}, {"available", avail}});
      break;
    }
    json rec;
    const auto *payload = reinterpret_cast<const uint8_t *>(data.data() + off + KV_STAGING_REC_HDR_SIZE);
    if (size == 0 || !decode_payload(payload, size, kind, &rec)) {
      report(off, "undecodable payload", {{"size", size}});
    } else {
      rec["file"] = file;
      rec["offset"] = off;
      sink.record(rec);
    }
    // An undecodable payload is stepped over as well, since its head was sound, and the next
    // record follows directly behind it.
    off += KV_STAGING_REC_HDR_SIZE + size;
  }
  return problems;
}

std::string to_line(const nlohmann::json &j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace evdump
