/*
 * Opens the workbook as a zip archive and follows its own references to the cells: the workbook
 * part gives the active tab's relationship id, the relationships part turns that id into a part
 * name, and that part holds the rows. Shared strings are loaded before the sheet, because cells of
 * type "s" carry just an index into them. Elements are matched by local name through child and
 * children, so a namespace prefix makes no difference to them. A part that is absent or not XML
 * ends the read with XlsxError, so the caller gets no partial list.
 */
#include "xlsx_sheet.hpp"

#include <cstring>
#include <memory>
#include <zip.h>

#include <pugixml.hpp>

namespace idmapper {

namespace {

// Far beyond any mapping list; keeps a crafted archive from inflating without end.
constexpr zip_uint64_t kMaxMember = 64u << 20;

// Sole owner of the zip handle; a copy would discard the same handle a second time.
class Archive {
 public:
  explicit Archive(const std::string &path) {
    int error = 0;
    zip_ = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!zip_) {
      // zip_open reports failure as a bare code. The message is copied into a std::string before
      // zip_error_fini releases the buffer behind it.
      zip_error_t e;
      zip_error_init_with_code(&e, error);
      std::string text = zip_error_strerror(&e);
      zip_error_fini(&e);
      throw XlsxError("not an .xlsx workbook (" + text + ")");
    }
  }
  // zip_discard closes the archive without writing. A constructor that throws never gets here, so
  // zip_ is not null.
  ~Archive() { zip_discard(zip_); }
  Archive(const Archive &) = delete;
  Archive &operator=(const Archive &) = delete;

  bool has(const std::string &name) const { return zip_name_locate(zip_, name.c_str(), 0) >= 0; }

  std::string read(const std::string &name) const {
    zip_stat_t st;
    if (zip_stat(zip_, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      throw XlsxError("the workbook has no part " + name);
    }
    // Tested before the buffer is allocated, on the uncompressed size the archive declares. A part
    // of exactly 67108864 bytes still passes.
    if (st.size > kMaxMember) throw XlsxError("the workbook part " + name + " is too large");
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen(zip_, name.c_str(), 0), zip_fclose);
    if (!f) throw XlsxError("cannot open the workbook part " + name);
    std::string data(st.size, '\0');
    // An empty part needs no read and counts as 0 bytes, which equals its size. A short read is a
    // failure, so callers never parse half a part.
    zip_int64_t got = data.empty() ? 0 : zip_fread(f.get(), data.data(), data.size());
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw XlsxError("cannot read the workbook part " + name);
    return data;
  }

  pugi::xml_document xml(const std::string &name) const {
    // load_buffer makes its own copy, so data may go out of scope while the returned document
    // lives on.
    std::string data = read(name);
    pugi::xml_document doc;
    // No DOCTYPE node and no entity expansion beyond XML's five predefined ones.
    auto result = doc.load_buffer(data.data(), data.size(), pugi::parse_default);
    if (!result) throw XlsxError("the workbook part " + name + " is not XML: " + result.description());
    return doc;
  }

 private:
  zip_t *zip_ = nullptr;
};

// Element names without their namespace prefix: workbooks from different writers use different ones.
const char *local(const pugi::xml_node &n) {
  const char *name = n.name();
  const char *colon = std::strchr(name, ':');
  return colon ? colon + 1 : name;
}

// Gives a null node when nothing matches. pugixml lets a null node be searched and read as empty,
// so calls can be nested without a test at each level.
pugi::xml_node child(const pugi::xml_node &n, const char *name) {
  for (auto c : n.children()) {
    if (std::strcmp(local(c), name) == 0) return c;
  }
  return {};
}

std::vector<pugi::xml_node> children(const pugi::xml_node &n, const char *name) {
  std::vector<pugi::xml_node> out;
  for (auto c : n.children()) {
    if (std::strcmp(local(c), name) == 0) out.push_back(c);
  }
  return out;
}

// An attribute by local name (r:id has a namespace prefix that writers choose).
pugi::xml_attribute attribute(const pugi::xml_node &n, const char *name) {
  for (auto a : n.attributes()) {
    const char *colon = std::strchr(a.name(), ':');
    if (std::strcmp(colon ? colon + 1 : a.name(), name) == 0) return a;
  }
  return {};
}

// All text of a rich or plain string item (<t>, or <r><t> runs), phonetic runs left out.
std::string string_item(const pugi::xml_node &si) {
  std::string out;
  for (auto c : si.children()) {
    if (std::strcmp(local(c), "t") == 0) out += c.text().get();
    if (std::strcmp(local(c), "r") == 0) out += child(c, "t").text().get();
  }
  return out;
}

// A part named by a relationship target, relative to the xl/ folder unless absolute.
std::string part_path(const std::string &target) {
  if (!target.empty() && target[0] == '/') return target.substr(1);
  // Archive names have no leading slash. "worksheets/sheet1.xml" becomes
  // "xl/worksheets/sheet1.xml", and "../custom/a.xml" becomes "custom/a.xml".
  std::string t = target;
  std::string base = "xl/";
  while (t.rfind("../", 0) == 0) t = t.substr(3), base = "";
  return base + t;
}

// Column index from a cell reference such as "BC12" (A is 0); -1 when malformed.
long column_of(const std::string &ref) {
  long col = 0;
  size_t i = 0;
  // The letters are base-26 digits from 1 to 26: for "BC12", B gives 2, C gives 2 * 26 + 3 = 55,
  // and the result is 54. Stopping beyond 16384 (XFD, the format's last column) also keeps col
  // from overflowing on a long run of letters.
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) {
    col = col * 26 + (ref[i] - 'A' + 1);
    if (col > 16384) return -1;
  }
  return i == 0 ? -1 : col - 1;
}

}  // namespace

std::vector<SheetRow> read_active_sheet(const std::string &path) {
  Archive zip(path);
  auto workbook = zip.xml("xl/workbook.xml");
  auto wb = workbook.document_element();
  // activeTab counts from 0 in the order of the sheet elements. When the view or the attribute is
  // absent, the first sheet is taken.
  long active = attribute(child(child(wb, "bookViews"), "workbookView"), "activeTab").as_int(0);
  auto sheets = children(child(wb, "sheets"), "sheet");
  if (active < 0 || static_cast<size_t>(active) >= sheets.size()) throw XlsxError("the workbook has no active worksheet");
  std::string rid = attribute(sheets[active], "id").value();

  std::string sheet_part, strings_part;
  auto rels = zip.xml("xl/_rels/workbook.xml.rels");
  // The loop runs to the end even after the sheet is found, since the shared strings entry may
  // come later.
  for (auto rel : children(rels.document_element(), "Relationship")) {
    std::string type = rel.attribute("Type").value();
    if (rid == rel.attribute("Id").value()) sheet_part = part_path(rel.attribute("Target").value());
    // Just the last 14 characters, the length of "/sharedStrings", are compared, because the start
    // of the type URI differs between the format's strict and transitional variants.
    if (type.size() >= 14 && type.compare(type.size() - 14, 14, "/sharedStrings") == 0) {
      strings_part = part_path(rel.attribute("Target").value());
    }
  }
  if (sheet_part.empty()) throw XlsxError("the active worksheet's part is not named in the workbook");

  std::vector<std::string> shared;
  // A workbook without shared strings is valid; the list then stays empty and a cell that refers
  // to it is refused below.
  if (!strings_part.empty() && zip.has(strings_part)) {
    auto sst = zip.xml(strings_part);
    // Empty items are kept too, because a cell finds its string by position.
    for (auto si : children(sst.document_element(), "si")) shared.push_back(string_item(si));
  }

  auto sheet = zip.xml(sheet_part);
  std::vector<SheetRow> rows;
  long next_row = 1;
  for (auto row : children(child(sheet.document_element(), "sheetData"), "row")) {
    SheetRow out;
    // The row number is optional and then continues from the row before: after row 5, an
    // unnumbered row is 6. Rows dropped later still count.
    out.number = row.attribute("r").as_llong(next_row);
    next_row = out.number + 1;
    long next_col = 0;
    for (auto c : children(row, "c")) {
      auto ref = c.attribute("r");
      // Cells work the same way: after "C3" (index 2), a cell without a reference goes to index 3.
      long col = ref ? column_of(ref.value()) : next_col;
      if (col < 0) throw XlsxError(std::string("malformed cell reference ") + ref.value());
      next_col = col + 1;
      std::string type = c.attribute("t").value();
      std::optional<std::string> value;
      auto v = child(c, "v");
      if (type == "inlineStr") {
        value = string_item(child(c, "is"));
      } else if (!v) {
        value = std::nullopt;  // formatted but empty, or a formula never computed
      } else if (type == "s") {
        // An empty v element yields shared.size(), which the range check below rejects.
        size_t index = v.text().as_ullong(shared.size());
        if (index >= shared.size()) throw XlsxError("a cell names a shared string that does not exist");
        value = shared[index];
      } else if (type == "b") {
        value = std::string(v.text().get()) == "1" ? "True" : "False";
      } else {
        value = v.text().get();  // number, cached formula result or error text, as stored
      }
      if (value) {
        // The row grows just as far as its last value: a lone value in D gives four entries, the
        // first three empty. Cells without a value don't lengthen it, so a row of formatted blanks
        // stays empty and is left out.
        if (out.cells.size() <= static_cast<size_t>(col)) out.cells.resize(col + 1);
        out.cells[col] = std::move(value);
      }
    }
    if (!out.cells.empty()) rows.push_back(std::move(out));
  }
  return rows;
}

}  // namespace idmapper
