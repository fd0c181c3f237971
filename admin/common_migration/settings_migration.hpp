// The settings a configuration migration hands to the services beside this system: the outbound
// proxy (for the system's tools and the package manager) with its trusted certificate, the
// orchestrator's settings, and the signals for the synchronisation and user-mapping services.
// Proxy credentials go only into a root-only file; the world-readable proxy lines never hold them.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace common_migration {

inline constexpr const char *kEnvironmentFile = "/etc/environment";
inline constexpr const char *kAptProxyFile = "/etc/apt/apt.conf.d/proxy.conf";
inline constexpr const char *kAptAuthFile = "/etc/apt/auth.conf.d/kalvor-proxy.conf";
inline constexpr const char *kProxyCertName = "kalvor-trusted-proxy.crt";
inline constexpr const char *kTrustedCert = "/etc/trusted-proxy-certificate.pem";
// update-ca-certificates takes only files named *.crt from this folder.
inline constexpr const char *kCaCert = "/usr/local/share/ca-certificates/kalvor-trusted-proxy.crt";
inline constexpr const char *kPlainProxyMarker = "disable_proxy_file_encryption";
inline constexpr const char *kOrchestratorSettings = "/orchestrator/config/settings.json";
inline constexpr const char *kConfigDb = "/kalvor/.conf/config.db";
inline constexpr const char *kAutomappingRequest = "/kalvor/.conf/.do_automapping";

// proxy_server, proxy_port, proxy_username, proxy_passwd (all present, empty by default).
using ProxySettings = std::map<std::string, std::string>;

// The proxy assignment at the start of `content`. Values that could not stand safely in the
// package manager's files (a server that is no host name or address, a port out of range,
// credentials with blanks or quotes) give the empty settings.
ProxySettings parse_proxy_settings(const std::string &content);
ProxySettings get_proxy_server_settings(const std::string &migration_dir,
                                        const std::string &settings_file = kEnvironmentFile);
bool is_disable_proxy_file_encryption(const std::string &migration_dir);
// The two Acquire lines (no newline at the end), and the login entry for the auth file ("" when
// there are no credentials).
std::string apt_proxy_lines(const ProxySettings &s);
std::string apt_auth_text(const ProxySettings &s);
void configure_apt_proxy(const ProxySettings &s);
void update_trusted_proxy_certificate(const std::string &migration_dir);
void migrate_proxy(const std::string &migration_dir);

// `current` with every key the migrated object also has taken from it; order and key set kept.
nlohmann::ordered_json merged_orchestrator_settings(const nlohmann::ordered_json &current,
                                                    const nlohmann::ordered_json &migrated);
void update_orchestrator_settings(const std::string &migration_dir, const std::string &path = kOrchestratorSettings);

void force_update_ssl_certificate(const std::string &db = kConfigDb);
void make_next_sync_ffs(const std::string &db = kConfigDb);
void trigger_user_automapping(const std::string &path = kAutomappingRequest);

}  // namespace common_migration
