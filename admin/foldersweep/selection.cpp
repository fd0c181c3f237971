/*
 * Turns the selected paths into two sets of canonical strings and judges folders by exact lookup
 * in them. The constructor validates a path, stores it and records its parent prefixes; classify()
 * does no conversion of its own, so its argument must already have the form canonical() gives.
 * clean_list() works apart from the sets and compares the top folders in their exact spelling.
 */
#include "selection.hpp"

#include <cstdlib>

#include <utf8proc.h>

namespace foldersweep {

namespace {

bool is_top(const std::string &p, const char *top) {
  std::string_view t(top);
  // The prefix must be followed by a slash or the end, so "/Shared2" does not count as lying below
  // "/Shared".
  return p.compare(0, t.size(), t) == 0 && (p.size() == t.size() || p[t.size()] == '/');
}

bool below_shared_or_private(const std::string &p) { return is_top(p, "/Shared") || is_top(p, "/Private"); }

}  // namespace

std::string canonical(std::string_view name) {
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(name);
    for (char &c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  utf8proc_uint8_t *mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(name.data()),
                                    static_cast<utf8proc_ssize_t>(name.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  if (n < 0) return std::string(name);
  // utf8proc_map allocates the buffer with malloc, so the text is copied out before the buffer
  // goes back through free.
  std::string out(reinterpret_cast<char *>(mapped), static_cast<size_t>(n));
  std::free(mapped);
  return out;
}

Selection::Selection(const std::vector<std::string> &selected) {
  for (const std::string &path : selected) {
    std::string c = canonical(path);
    while (c.size() > 1 && c.back() == '/') c.pop_back();
    bool valid = is_top(c, "/shared") || is_top(c, "/private");
    // Empty, "." and ".." components would name some other folder than the one selected.
    for (size_t start = 1; valid;) {
      size_t end = c.find('/', start);
      std::string_view part = std::string_view(c).substr(start, end == std::string::npos ? std::string::npos : end - start);
      valid = !part.empty() && part != "." && part != "..";
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (!valid) throw Failure("Invalid selected folder path: " + path);
    // The search starts after the leading slash: "/shared/a/b" records the ancestors "/shared" and
    // "/shared/a", but not the path itself.
    for (size_t slash = c.find('/', 1); slash != std::string::npos; slash = c.find('/', slash + 1)) {
      ancestors_.insert(c.substr(0, slash));
    }
    selected_.insert(std::move(c));
  }
}

Selection::Verdict Selection::classify(const std::string &canonical_path) const {
  // The selected set is asked first: with "/Shared" and "/Shared/A" both selected, "/shared" is in
  // both sets and must be kept whole.
  if (selected_.count(canonical_path)) return Verdict::Keep;
  if (ancestors_.count(canonical_path)) return Verdict::Descend;
  return Verdict::Remove;
}

std::vector<std::string> clean_list(const std::vector<std::string> &listed,
                                    const std::function<std::vector<std::string>(const std::string &)> &entries_of) {
  std::vector<std::string> out;
  for (const std::string &p : listed) {
    if (p == "/Shared" || p == "/Private") {
      for (const std::string &name : entries_of(p)) out.push_back(p + "/" + name);
    } else if (below_shared_or_private(p)) {
      out.push_back(p);
    }
  }
  return out;
}

Answer answer_of(const std::string &line) {
  if (line == "yes") return Answer::Yes;
  if (line == "no") return Answer::No;
  return Answer::Again;
}

}  // namespace foldersweep
