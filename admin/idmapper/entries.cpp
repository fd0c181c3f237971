/*
 * Reads mapping lists into flat Entry records and turns failed records back into XML that
 * read_xml() accepts. read_entries() picks the reader by extension; the readers log what is wrong
 * and skip the record, or return an empty list when the whole file is unusable, whereas
 * write_failed_entries() throws. appliances_of() groups records by address, both for the caller
 * and for failed_entries_xml(), which uses it to put the entries of one address under a single DV.
 */
#include "entries.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include "file_ops.hpp"
#include "tool_log.hpp"
#include "xlsx_sheet.hpp"

namespace idmapper {

using common_utils::printable;
using common_utils::strip;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The reason to refuse a document that declares or uses entities beyond XML's predefined five,
// or empty. pugixml would leave an undeclared reference as text and skip a DTD silently; a
// mapping list needs neither, so either is refused rather than interpreted.
std::string entity_problem(const std::string &text) {
  // Comments and CDATA sections are jumped over whole, because an ampersand inside them is plain
  // text and must not count as a reference.
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 4, "<!--") == 0) {
      size_t end = text.find("-->", i + 4);
      if (end == std::string::npos) return "";  // the parser reports the broken comment
      i = end + 3;
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      size_t end = text.find("]]>", i + 9);
      if (end == std::string::npos) return "";
      i = end + 3;
    } else if (text.compare(i, 9, "<!DOCTYPE") == 0) {
      return "document type declarations (entities, external entities) are not accepted";
    } else if (text[i] == '&') {
      size_t end = text.find(';', i);
      std::string name = end == std::string::npos ? "" : text.substr(i + 1, end - i - 1);
      // "&amp;" and "&#65;" pass, while "&foo;" and the empty "&#;" do not. An ampersand with no
      // semicolon after it leaves the name empty and is refused here, so the step to end + 1 below
      // is reached only with a real position.
      bool known = name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos" ||
                   (name.size() > 1 && name[0] == '#');
      if (!known) return "entity references are not accepted";
      i = end + 1;
    } else {
      ++i;
    }
  }
  return "";
}

std::string text_of(const pugi::xml_node &n) { return strip(n.child_value()); }

}  // namespace

std::vector<Entry> read_xml(const std::string &path) {
  std::string text;
  try {
    text = common_utils::read_text_file(path);
  } catch (const std::exception &e) {
    spdlog::error("Cannot parse XML '{}': {}", printable(path), printable(e.what()));
    return {};
  }
  if (std::string problem = entity_problem(text); !problem.empty()) {
    spdlog::error("Cannot parse XML '{}': {}", printable(path), problem);
    return {};
  }
  pugi::xml_document doc;
  auto result = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
  if (!result) {
    spdlog::error("Cannot parse XML '{}': {} at offset {}", printable(path), result.description(), result.offset);
    return {};
  }
  std::vector<Entry> entries;
  // The name of the root element is not checked; only DV elements directly below it are read.
  for (auto dv : doc.document_element().children("DV")) {
    std::string ip = text_of(dv.child("IP"));
    if (ip.empty()) {
      spdlog::warn("IP tag missing or blank for an DV. Skipping.");
      continue;
    }
    std::vector<std::string> locals, clouds;
    for (auto n : dv.children("LOCAL_NAME")) locals.push_back(text_of(n));
    for (auto n : dv.children("CLOUD_NAME")) clouds.push_back(text_of(n));
    if (locals.empty() || clouds.empty()) {
      spdlog::error("LOCAL_NAME/CLOUD_NAME missing for DV {}. Skipping.", printable(ip));
      continue;
    }
    // Names are paired by position, so with unequal counts there is no telling which pair is
    // incomplete, and the whole DV is dropped rather than risk mapping a user to the wrong
    // account.
    if (locals.size() != clouds.size()) {
      spdlog::error("LOCAL_NAME/CLOUD_NAME count mismatch for DV {}. Skipping.", printable(ip));
      continue;
    }
    for (size_t i = 0; i < locals.size(); ++i) {
      if (locals[i].empty()) {
        spdlog::error("LOCAL_NAME blank at index {} for DV {}. Skipping entry.", i, printable(ip));
      } else if (clouds[i].empty()) {
        spdlog::error("CLOUD_NAME blank at index {} for DV {}. Skipping entry.", i, printable(ip));
      } else {
        // USER, PASSWORD and RESETPERMS are given once per DV and copied into each pair, so a DV
        // with three complete pairs gives three entries with the same credentials.
        entries.push_back({ip, text_of(dv.child("USER")), text_of(dv.child("PASSWORD")), locals[i], clouds[i],
                           text_of(dv.child("RESETPERMS"))});
      }
    }
  }
  return entries;
}

std::vector<Entry> read_xlsx(const std::string &path) {
  std::vector<SheetRow> rows;
  try {
    rows = read_active_sheet(path);
  } catch (const std::exception &e) {
    spdlog::error("Cannot read Excel '{}': {}", printable(path), printable(e.what()));
    return {};
  }
  // The first row holds the headers, so at least two rows are needed for any data.
  if (rows.size() < 2) {
    spdlog::error("Excel file has no data rows.");
    return {};
  }
  std::map<std::string, size_t> column;
  std::string found;
  for (size_t i = 0; i < rows[0].cells.size(); ++i) {
    if (!rows[0].cells[i]) continue;
    std::string name = upper(strip(*rows[0].cells[i]));
    found += (found.empty() ? "" : ", ") + name;
    // emplace leaves an existing key alone, so when a header appears twice the leftmost column is
    // used.
    column.emplace(name, i);
  }
  std::string missing;
  for (const char *required : {"IP", "LOCAL_NAME", "CLOUD_NAME"}) {
    if (!column.count(required)) missing += (missing.empty() ? "" : ", ") + std::string(required);
  }
  if (!missing.empty()) {
    spdlog::error("Excel missing required columns: {}. Found: {}", missing, printable(found));
    return {};
  }
  std::vector<Entry> entries;
  for (size_t r = 1; r < rows.size(); ++r) {
    auto cell = [&](const char *name) -> std::string {
      auto it = column.find(name);
      // An optional column that is absent, a row shorter than the header row and a cell without a
      // value all read as an empty string. The size check has to come before the cell is indexed.
      if (it == column.end() || it->second >= rows[r].cells.size() || !rows[r].cells[it->second]) return "";
      return strip(*rows[r].cells[it->second]);
    };
    Entry e{cell("IP"), cell("USER"), cell("PASSWORD"), cell("LOCAL_NAME"), cell("CLOUD_NAME"), cell("RESETPERMS")};
    // Rows without an address are passed over without a message, so blank rows in the sheet do not
    // fill the log.
    if (e.ip.empty()) continue;
    if (e.lname.empty() || e.cname.empty()) {
      spdlog::error("Row {}: LOCAL_NAME or CLOUD_NAME blank for IP {}. Skipping.", rows[r].number, printable(e.ip));
      continue;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<Entry> read_entries(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    spdlog::error("Input file not found: {}", printable(path));
    return {};
  }
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "/lists.d/users" has no extension, while
  // "/lists.d/users.XML" gives ".xml".
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : lower(path.substr(dot));
  if (ext == ".xml") return read_xml(path);
  if (ext == ".xlsx") return read_xlsx(path);
  spdlog::error("Unsupported file format '{}'. Use .xml or .xlsx", printable(ext));
  return {};
}

std::vector<Appliance> appliances_of(const std::vector<Entry> &entries) {
  std::vector<Appliance> out;
  for (const Entry &e : entries) {
    // A linear search over a vector keeps the order of first appearance, which a map keyed by
    // address would lose.
    auto it = std::find_if(out.begin(), out.end(), [&](const Appliance &a) { return a.ip == e.ip; });
    if (it == out.end()) {
      out.push_back({e.ip, e.username, e.password, e.rstperm});
    } else if (!e.rstperm.empty()) {
      // Only the reset request is updated; user and password stay those of the first entry.
      // Entries for A with no request, then B, then A with "yes" give A and B, with "yes" on A.
      it->rstperm = e.rstperm;
    }
  }
  return out;
}

std::string failed_entries_xml(const std::vector<Entry> &failed) {
  pugi::xml_document doc;
  auto root = doc.append_child("NEWMAP");
  for (const Appliance &a : appliances_of(failed)) {
    auto dv = root.append_child("DV");
    dv.append_child("USER").text().set(a.username.c_str());
    dv.append_child("PASSWORD").text().set(a.password.c_str());
    dv.append_child("IP").text().set(a.ip.c_str());
    // Local and cloud names are written alternately. read_xml() collects each kind in document
    // order, so the nth local name meets its own cloud name again.
    for (const Entry &e : failed) {
      if (e.ip != a.ip) continue;
      dv.append_child("LOCAL_NAME").text().set(e.lname.c_str());
      dv.append_child("CLOUD_NAME").text().set(e.cname.c_str());
    }
    dv.append_child("RESETPERMS").text().set(a.rstperm.c_str());
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
  return out.str();
}

void write_failed_entries(const std::string &path, const std::vector<Entry> &failed) {
  std::string text = failed_entries_xml(failed);
  // The mode given here applies only to a newly created file. O_NOFOLLOW makes the call fail when
  // the last path component is a symbolic link, so the passwords are not written through it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0;  // an older file of that name may have had a wider mode
  for (size_t done = 0; ok && done < text.size();) {
    // write() may take only part of the text, so done advances by what was accepted and the loop
    // goes on from there; an interrupted call is simply repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += n;
  }
  // Kept before close(), which may overwrite errno.
  int saved = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) throw std::runtime_error("Cannot write " + path + ": " + std::strerror(saved));
}

std::string listed_name(const std::string &local_user_name) {
  auto first = local_user_name.find('\\');
  if (first == std::string::npos) return strip(local_user_name);
  auto second = local_user_name.find('\\', first + 1);
  // "CORP\bob" and "CORP\bob\x" both give "bob"; a name without a backslash was already returned
  // whole above.
  return strip(local_user_name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
}

}  // namespace idmapper
