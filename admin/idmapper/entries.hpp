// The mapping list of idmapper: reading it from XML or .xlsx, and writing the failed entries
// back in the XML form so that a run can be repeated with just those.
#pragma once

#include <string>
#include <vector>

namespace idmapper {

// One local user to map on one appliance. Absent values are empty: the service account's
// defaults are applied only when a request is made, so they are never written to a file.
struct Entry {
  std::string ip, username, password, lname, cname, rstperm;
  bool operator==(const Entry &) const = default;
};

// Reads .xml or .xlsx (by extension, in any case). Problems are logged with the input's own
// words; whatever cannot be read gives no entries.
std::vector<Entry> read_entries(const std::string &path);
std::vector<Entry> read_xml(const std::string &path);
std::vector<Entry> read_xlsx(const std::string &path);

// One appliance's request details, first seen per address, in order of first appearance; a
// later non-empty reset request replaces the remembered one.
struct Appliance {
  std::string ip, username, password, rstperm;
};
std::vector<Appliance> appliances_of(const std::vector<Entry> &entries);

// The failed-entries document: NEWMAP, one DV per address, indented by two blanks, no
// declaration line.
std::string failed_entries_xml(const std::vector<Entry> &failed);
// Writes it readable and writable by the owner only (it holds passwords); throws on failure.
void write_failed_entries(const std::string &path, const std::vector<Entry> &failed);

// The local user name in a user listing's "DOMAIN\name": after the first backslash, up to a
// second one, stripped.
std::string listed_name(const std::string &local_user_name);

}  // namespace idmapper
