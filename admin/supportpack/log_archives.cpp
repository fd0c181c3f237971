/*
 * Finds the logs that have numbered rotations in a folder and repacks the zip archives of each
 * into a single zip whose members carry on the rotation numbers. The entry point at the end
 * gathers the log names and hands them one by one to merge_one, turning exceptions into reported
 * messages. Within a merge, the members of one source are read into memory, queued on the target
 * and written when the target is closed; only then is the source deleted. A failure before that
 * point therefore leaves the source in place. One running index spans the sources of a log, so
 * member names stay distinct.
 */
#include "log_archives.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <vector>

#include <zip.h>

namespace supportpack {

namespace fs = std::filesystem;

namespace {

// Discards on scope exit, so an archive abandoned by an exception, or opened only for reading, is
// dropped without writing changes. Keeping changes takes an explicit zip_close.
struct ZipCloser {
  void operator()(zip_t *z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

Zip open_zip(const std::string &path, int flags) {
  int err = 0;
  zip_t *z = zip_open(path.c_str(), flags, &err);
  // A failed zip_open gives no handle to ask for a message, so the text is built from the error
  // code and copied into msg before zip_error_fini frees it.
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string msg = "Cannot open " + path + ": " + zip_error_strerror(&e);
    zip_error_fini(&e);
    throw std::runtime_error(msg);
  }
  return Zip(z);
}

bool all_digits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The number after the last dot, for ordering members (none: 0).
unsigned long long suffix_number(const std::string &name) {
  size_t dot = name.rfind('.');
  std::string tail = dot == std::string::npos ? "" : name.substr(dot + 1);
  // At most 18 digits are accepted, which fits the type, so stoull cannot throw. "app.log.12"
  // gives 12, while "app.log" has the tail "log" and gives 0.
  return all_digits(tail) && tail.size() < 19 ? std::stoull(tail) : 0;
}

std::string read_member(zip_t *z, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0) throw std::runtime_error(zip_strerror(z));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z, index, 0), zip_fclose);
  if (!f) throw std::runtime_error(zip_strerror(z));
  std::string data;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) throw std::runtime_error(zip_file_strerror(f.get()));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

void merge_one(const std::string &base, const std::string &log_dir, const std::string &archive_dir,
               const std::string &target_dir, const std::function<void(const std::string &, bool)> &say) {
  say("Generating full logs archives for " + base, false);
  unsigned long long index = 0;
  for (const auto &e : fs::directory_iterator(log_dir)) {
    std::string name = e.path().filename().string();
    // The length test counts the dot too, so at most 17 digits reach stoull. With app.log.3 and
    // app.log.12 in the folder, index ends at 12 and the first merged member becomes app.log.13.
    if (name.rfind(base + ".", 0) == 0 && all_digits(name.substr(base.size() + 1)) && name.size() - base.size() < 19) {
      index = std::max(index, std::stoull(name.substr(base.size() + 1)));
    }
  }
  ++index;
  std::vector<std::string> sources;
  if (fs::is_regular_file(archive_dir + "/" + base + ".zip")) sources.push_back(archive_dir + "/" + base + ".zip");
  // Keyed by number rather than text, so app.log.zip.2 is merged before app.log.zip.10.
  std::map<unsigned long long, std::string> numbered;
  if (fs::is_directory(archive_dir)) {
    for (const auto &e : fs::directory_iterator(archive_dir)) {
      std::string name = e.path().filename().string();
      std::string prefix = base + ".zip.";
      if (name.rfind(prefix, 0) == 0 && all_digits(name.substr(prefix.size())) && name.size() - prefix.size() < 19) {
        numbered[std::stoull(name.substr(prefix.size()))] = e.path().string();
      }
    }
  }
  for (auto &[n, path] : numbered) sources.push_back(path);
  if (sources.empty()) return;

  fs::create_directories(target_dir);
  std::string target = target_dir + "/" + base + ".full.zip";
  for (const auto &source : sources) {
    Zip in = open_zip(source, ZIP_RDONLY);
    std::vector<std::pair<std::string, zip_uint64_t>> members;
    zip_int64_t count = zip_get_num_entries(in.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char *name = zip_get_name(in.get(), static_cast<zip_uint64_t>(i), 0);
      members.emplace_back(name ? name : "", static_cast<zip_uint64_t>(i));
    }
    if (members.size() > 1) {
      // Stable, so members with equal numbers, such as several without a suffix (0), keep their
      // order in the archive.
      std::stable_sort(members.begin(), members.end(),
                       [](auto &a, auto &b) { return suffix_number(a.first) < suffix_number(b.first); });
    }
    // Each source is added and written out on its own, so a later failure keeps what is merged.
    Zip out = open_zip(target, ZIP_CREATE);
    for (auto &[name, idx] : members) {
      std::string data = read_member(in.get(), idx);
      // libzip reads the buffer only when the archive is closed, so each member needs a heap copy
      // that outlives data; the final 1 passed to zip_source_buffer makes the source free it. An
      // empty member still asks for one byte, because malloc(0) may return null and would look
      // like exhausted memory.
      void *copy = std::malloc(data.size() ? data.size() : 1);
      if (!copy) throw std::bad_alloc();
      std::memcpy(copy, data.data(), data.size());
      zip_source_t *src = zip_source_buffer(out.get(), copy, data.size(), 1);
      if (!src) {
        std::free(copy);
        throw std::runtime_error(zip_strerror(out.get()));
      }
      std::string member = base + "." + std::to_string(index++);
      zip_int64_t added = zip_file_add(out.get(), member.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
      // The archive takes over the source only on success. On failure it is still owned here, and
      // freeing it frees the copy as well.
      if (added < 0) {
        zip_source_free(src);
        throw std::runtime_error(zip_strerror(out.get()));
      }
      zip_set_file_compression(out.get(), static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE, 0);
    }
    // The queued members are compressed and written here. After a failed zip_close the handle is
    // still valid and the deleter discards it; after a successful one it is already freed, so it
    // must be released from the pointer.
    if (zip_close(out.get()) != 0) throw std::runtime_error("Cannot write " + target + ": " + zip_strerror(out.get()));
    (void)out.release();
    fs::remove(source);
  }
}

}  // namespace

void merge_log_archives(const std::string &log_dir, const std::string &archive_dir, const std::string &target_dir,
                        const std::function<void(const std::string &, bool)> &say) {
  std::set<std::string> bases;
  try {
    static const std::regex rotated(R"((.+\.log)\.\d+)");
    for (const auto &e : fs::directory_iterator(log_dir)) {
      std::smatch m;
      // app.log.3 yields app.log, and the set reduces several rotations of one log to a single
      // merge.
      std::string name = e.path().filename().string();
      if (std::regex_match(name, m, rotated)) bases.insert(m[1]);
    }
  } catch (const std::exception &e) {
    say(e.what(), true);
    return;
  }
  for (const auto &base : bases) {
    try {
      merge_one(base, log_dir, archive_dir, target_dir, say);
    } catch (const std::exception &e) {
      say(e.what(), true);
    }
  }
}

}  // namespace supportpack
