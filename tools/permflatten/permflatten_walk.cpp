#include "permflatten_walk.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "quoted_literal.hpp"

namespace kv::permflatten {
namespace {

using json = nlohmann::ordered_json;

// A name that begins with "/" (the root's) replaces the parent; a parent that ends with "/" gets
// no second one.
std::string join(const std::string &parent, const std::string &name) {
  if (parent.empty() || (!name.empty() && name[0] == '/')) return name;
  if (parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

const json &array_of(const json &v, const char *what) {
  if (!v.is_array()) throw std::runtime_error(std::string(what) + " is not an array but " + v.type_name());
  return v;
}

// A mask as the file holds it: text without quotes, anything else in its JSON form.
std::string text_of(const json &v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Text from the file as it is when it prints, else as a quoted literal: control characters
// must not reach the terminal raw.
std::string shown(const std::string &text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return quoted_literal(text);
  return text;
}

void entries(const json &map, const char *key, const char *label, FILE *out) {
  const json &m = map.at(key);
  if (!m.is_object()) throw std::runtime_error(std::string(key) + " is not an object but " + m.type_name());
  for (const auto &[id, mask] : m.items())
    std::fprintf(out, "%s %s => %s\n", label, shown(id).c_str(), shown(text_of(mask)).c_str());
}

}  // namespace

void flatten(const json &data, FILE *out) {
  std::fprintf(out, "0 => NONE, 1 => R, 3 => RW, 7 => RWD, 8 => NAV\n\n");
  // Depth first without recursion: a hostile file may nest as deep as it likes.
  struct Frame {
    const json *array;
    size_t next;
    std::string parent;
  };
  std::vector<Frame> stack{{&array_of(data, "the top level"), 1, ""}};
  while (!stack.empty()) {
    Frame &f = stack.back();
    if (f.next >= f.array->size()) {
      stack.pop_back();
      continue;
    }
    const json &node = (*f.array)[f.next++];
    std::string path = join(f.parent, node.at("DIR").get<std::string>());
    std::fprintf(out, "Permissions for %s\n", quoted_literal(path).c_str());
    const json &acl = array_of(node.at("ACL"), "ACL");
    entries(acl.at(2), "USERS", "uid", out);
    entries(acl.at(3), "GROUPS", "gid", out);
    std::fprintf(out, "\n\n");
    const json &children = array_of(node.at("CHILDREN"), "CHILDREN");
    if (children.at(0).at("NUMCHILDREN") == 0) continue;
    stack.push_back({&children, 1, path});  // invalidates f
  }
}

}  // namespace kv::permflatten
