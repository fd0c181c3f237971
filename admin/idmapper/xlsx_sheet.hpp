// The active worksheet of an .xlsx workbook as text: each cell's value as last computed (the
// cached value, never the formula), read with libzip and pugixml.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace idmapper {

class XlsxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SheetRow {
  long number = 0;                                // 1 for the first row of the sheet
  std::vector<std::optional<std::string>> cells;  // by column, A first; nothing for an empty cell
};

// Rows in sheet order, empty rows left out. Throws XlsxError on anything unreadable.
std::vector<SheetRow> read_active_sheet(const std::string &path);

}  // namespace idmapper
