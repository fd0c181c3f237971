/*
 * Carries a migrated configuration into the live system: the proxy, the orchestrator's JSON and
 * two flags in the configuration database. `migrate_proxy` drives the proxy part: it installs the
 * environment file, reads it back through decryption and parsing into a `ProxySettings` map, and
 * turns that map into the package manager's files. The orchestrator merge and the database and
 * request-file signals are separate entry points that share no state with it. Failed file and
 * command steps mostly throw, while an unreadable proxy setting or a failed certificate or
 * automapping signal is only logged.
 */
#include "settings_migration.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "command_runner.hpp"
#include "crypto_settings.hpp"
#include "file_ops.hpp"
#include "migration.hpp"
#include "netconf.hpp"
#include "sqlite_db.hpp"
#include "storage_layout.hpp"
#include "tool_log.hpp"

namespace common_migration {
namespace cu = common_utils;
namespace fs = std::filesystem;

namespace {

ProxySettings empty_settings() {
  // All four keys are present from the start, because the text builders below use `at()`, which
  // throws on a missing key.
  return {{"proxy_server", ""}, {"proxy_port", ""}, {"proxy_username", ""}, {"proxy_passwd", ""}};
}

bool netrc_safe(const std::string &s) {
  // The loop variable is unsigned so that bytes from 0x80 up, such as UTF-8 letters, are not
  // negative and do not fall under the `<= 0x20` test. An empty string passes.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#') return false;
  return true;
}

// Writes `text` to `path` through a temporary file made with `mode`, renamed over the target.
void write_file_with_mode(const std::string &path, const std::string &text, mode_t mode) {
  // The temporary file sits beside the target, so the rename stays within one filesystem and
  // readers see either the old file or the complete new one.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  // `O_EXCL` makes an existing file or link of this name an error instead of something to write
  // through.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw cu::FileError("Cannot create " + tmp + ": " + strerror(errno));
  // The umask may have removed bits from the mode given to `open`: with umask 077, 0644 would
  // become 0600. Setting the mode again makes it exact.
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    // `write` may take only part of the text, so each round continues at `done`.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // `close` stands first so that the descriptor is released even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because `unlink` may overwrite `errno` before the message is built.
    const int err = errno;
    unlink(tmp.c_str());
    throw cu::FileError("Cannot write " + path + ": " + strerror(err));
  }
}

}  // namespace

ProxySettings parse_proxy_settings(const std::string &content) {
  // Groups 1 and 2 are the optional user and password, 3 the server and 4 the port. Text after the
  // port is not looked at.
  static const std::regex re(R"(^\s*http_proxy\s*=\s*https?://(?:([^:\n]*):([^@\n]*)@)?([^:\n]+):(\d+))",
                             std::regex::icase);
  auto s = empty_settings();
  std::smatch m;
  // `match_continuous` ties the match to the start of the content: blanks and empty lines may come
  // first, but an assignment after other text is not found.
  if (!std::regex_search(content, m, re, std::regex_constants::match_continuous)) return s;
  const std::string server = m[3], port = m[4];
  // The length test comes before `stoul`, so a long run of digits cannot make it throw. "99999"
  // passes the length test and fails the range test.
  if (!is_host_or_address(server) || port.size() > 5 || std::stoul(port) > 65535) {
    spdlog::warn("Proxy settings name an invalid server or port, ignoring them");
    return s;
  }
  s["proxy_server"] = server;
  s["proxy_port"] = port;
  // Without a user part in the URL this group is unmatched, and both credentials stay empty.
  if (m[1].matched) {
    if (!netrc_safe(m[1]) || !netrc_safe(m[2])) {
      spdlog::warn("Proxy credentials hold blanks or quotes, ignoring them");
      return s;
    }
    s["proxy_username"] = m[1];
    s["proxy_passwd"] = m[2];
  }
  return s;
}

// Only the marker's presence counts; its content is not read.
bool is_disable_proxy_file_encryption(const std::string &migration_dir) {
  return cu::path_exists(migration_dir + "/" + kPlainProxyMarker);
}

// An absent or empty file and a failed decryption all give the empty settings, so a caller cannot
// tell them apart except by the log. A failure of `read_text_file` is outside the `try` and
// reaches the caller.
ProxySettings get_proxy_server_settings(const std::string &migration_dir, const std::string &settings_file) {
  struct stat st {};
  if (stat(settings_file.c_str(), &st) != 0 || st.st_size == 0) {
    spdlog::info("Could not get proxy info, {} is absent or empty", kEnvironmentFile);
    return empty_settings();
  }
  spdlog::info("Reading proxy settings from {}", settings_file);
  std::string content = cu::read_text_file(settings_file);
  if (is_disable_proxy_file_encryption(migration_dir)) {
    spdlog::info("Configuration setting to disable proxy file encryption detected. Reading as plaintext.");
  } else {
    try {
      // Loading the crypto settings is inside the `try` too, so a failure there is handled like
      // undecryptable content.
      secure_storage::SecureStorage storage(secure_storage::CryptoSettings::load());
      content = storage.decrypt(content);
    } catch (const std::exception &e) {
      spdlog::error(
          "Could not decrypt proxy settings. Note: 1) For unencrypted file, create touch file {} or 2) to "
          "reencrypt and resave the file, remove touch file and re-enter UI network proxy settings. ({})",
          kPlainProxyMarker, e.what());
      return empty_settings();
    }
  }
  return parse_proxy_settings(content);
}

std::string apt_proxy_lines(const ProxySettings &s) {
  // Both lines share this address, so HTTPS repositories also go through an http proxy URL.
  const std::string address = "\"http://" + s.at("proxy_server") + ":" + s.at("proxy_port") + "/\";";
  return "Acquire::http::Proxy " + address + "\nAcquire::https::Proxy " + address;
}

std::string apt_auth_text(const ProxySettings &s) {
  // A user name without a password counts as no credentials, and `configure_apt_proxy` then
  // removes the auth file.
  if (s.at("proxy_username").empty() || s.at("proxy_passwd").empty()) return "";
  // Blanks separate the fields of this format, which is why `parse_proxy_settings` checks
  // credentials with `netrc_safe`.
  return "machine " + s.at("proxy_server") + ":" + s.at("proxy_port") + "\nlogin " + s.at("proxy_username") +
         "\npassword " + s.at("proxy_passwd") + "\n";
}

void configure_apt_proxy(const ProxySettings &s) {
  spdlog::info("Configuring apt proxy");
  write_file_with_mode(kAptProxyFile, apt_proxy_lines(s), 0644);
  const auto auth = apt_auth_text(s);
  // The auth file always follows the current settings: rewritten when there is a login, removed
  // when there is none. A file already absent (`ENOENT`) counts as removed.
  if (!auth.empty()) {
    fs::create_directories(fs::path(kAptAuthFile).parent_path());
    write_file_with_mode(kAptAuthFile, auth, 0600);
  } else if (unlink(kAptAuthFile) != 0 && errno != ENOENT) {
    // Stale credentials of an earlier proxy must not stay behind.
    throw cu::FileError(std::string("Cannot remove ") + kAptAuthFile + ": " + strerror(errno));
  }
  spdlog::info("Clearing apt cache");
  auto r = cu::run_command(cu::Command({"apt-get", "clean"}));
  if (!r.ok()) throw MigrationError("apt-get clean failed: " + r.failure());
}

void update_trusted_proxy_certificate(const std::string &migration_dir) {
  spdlog::info("Installing trusted proxy certificate");
  const auto cert = migration_dir + "/" + kProxyCertName;
  fs::create_directories(fs::path(kCaCert).parent_path());
  // One copy lies at a fixed path in /etc, the other in the folder that the system's CA tool
  // reads.
  for (const char *dest : {kTrustedCert, kCaCert})
    fs::copy_file(cert, dest, fs::copy_options::overwrite_existing);
  // Must follow the copies, since the command builds the system CA list from the files it finds at
  // that moment.
  auto r = cu::run_command(cu::Command({"update-ca-certificates"}));
  if (!r.ok())
    throw MigrationError("Failed to update system CA list, error: " + r.failure() +
                         (r.err.empty() ? "" : ": " + cu::printable(cu::strip(r.err))));
}

// The environment file decides whether anything happens: without it, a certificate or marker in
// the folder is not installed either.
void migrate_proxy(const std::string &migration_dir) {
  const auto env = migration_dir + "/environment";
  if (!cu::is_regular_file(env)) {
    spdlog::info("Configuration file for proxy is absent, skipping..");
    return;
  }
  // Copied first, because the next step reads the settings from the installed file. The choice
  // between plain text and decryption still comes from the marker in `migration_dir`.
  fs::copy_file(env, kEnvironmentFile, fs::copy_options::overwrite_existing);
  configure_apt_proxy(get_proxy_server_settings(migration_dir, kEnvironmentFile));
  if (cu::is_regular_file(migration_dir + "/" + kProxyCertName)) update_trusted_proxy_certificate(migration_dir);
  // The environment file was copied unchanged, so the marker that says it is plain text goes along
  // with it.
  if (is_disable_proxy_file_encryption(migration_dir))
    fs::copy_file(migration_dir + "/" + kPlainProxyMarker, std::string("/kalvor/.conf/") + kPlainProxyMarker,
                  fs::copy_options::overwrite_existing);
}

nlohmann::ordered_json merged_orchestrator_settings(const nlohmann::ordered_json &current,
                                                    const nlohmann::ordered_json &migrated) {
  if (!current.is_object() || !migrated.is_object()) throw MigrationError("Orchestrator settings are not a JSON object");
  nlohmann::ordered_json out = current;
  // Only top-level keys are compared, and a nested object is replaced whole. Current {a:1, b:2}
  // with migrated {b:5, c:6} gives {a:1, b:5}.
  for (auto it = out.begin(); it != out.end(); ++it)
    if (migrated.contains(it.key())) it.value() = migrated.at(it.key());
  return out;
}

void update_orchestrator_settings(const std::string &migration_dir, const std::string &path) {
  // Read in file order: the orchestrator's file keeps its keys where they were.
  auto load = [](const std::string &p) {
    // Only JSON errors are translated here; a failed read keeps its own exception type.
    try {
      return nlohmann::ordered_json::parse(cu::read_text_file(p));
    } catch (const nlohmann::json::exception &e) {
      throw MigrationError("Cannot read JSON " + p + ": " + e.what());
    }
  };
  // Both files are parsed and merged before anything is written, so bad input leaves the existing
  // settings untouched.
  const auto merged = merged_orchestrator_settings(load(path), load(migration_dir + "/settings.json"));
  cu::replace_file_atomically(merged.dump(), path);
}

// Failure is logged and swallowed, so the caller goes on; `make_next_sync_ffs` rethrows instead.
void force_update_ssl_certificate(const std::string &db) {
  spdlog::info("Make SSL certificate NOT_PULLED");
  const std::string sql = "UPDATE configuration SET cert_state = 'NOT_PULLED'";
  try {
    cu::Database(db).exec(sql);
  } catch (const std::exception &e) {
    spdlog::error("Failed to exec {}, error: {}", sql, e.what());
  }
}

void make_next_sync_ffs(const std::string &db) {
  spdlog::info("Triggering FFS.. ");
  try {
    // There is no WHERE clause, so every row of the table is changed.
    cu::Database(db).exec("UPDATE configuration SET last_event = -1");
  } catch (const std::exception &e) {
    spdlog::error("Failed to trigger FFS, error: {}", e.what());
    throw;
  }
}

void trigger_user_automapping(const std::string &path) {
  // Without `O_TRUNC` an existing request file keeps its content; the call only ensures that the
  // file exists.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    spdlog::info("Failed to trigger user automapping, error: {}", strerror(errno));
  else
    close(fd);
}

}  // namespace common_migration
