/*
 * Renders rows as a box in two passes: the cells of each row are fetched once and the widest per
 * column is measured, then header and rows are padded to those widths. Column count and titles
 * come from the first record, so the rows of a table must be of one kind.
 */
#include "quelt/commands/tables.h"

#include <algorithm>

namespace quelt::commands {
namespace {

// Surplus cells are dropped and missing ones left blank. A width must be at least its cell's size,
// or the unsigned subtraction wraps.
void appendRow(std::string& out, const std::vector<std::string>& cells,
               const std::vector<std::size_t>& widths) {
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const std::string empty;
    const std::string& cell = i < cells.size() ? cells[i] : empty;
    out += "| ";
    out += cell;
    out.append(widths[i] - cell.size(), ' ');
    out += "   ";
  }
  out += "|\n";
}

}  // namespace

std::string repeat(std::string_view text, int count) {
  if (count < 1 || text.empty()) return {};
  return std::string(static_cast<std::size_t>(count), text.front());
}

std::string TableRecords::String() const {
  if (records_.empty()) return {};
  const Record& first = *records_.front();
  std::size_t n = static_cast<std::size_t>(std::max(first.NumColumns(), 0));
  std::vector<std::string> headers = first.Headers();

  std::vector<std::vector<std::string>> rows;
  rows.reserve(records_.size());
  for (const auto& r : records_) rows.push_back(r->RowData());

  // Widths count bytes, not what a terminal shows.
  std::vector<std::size_t> widths(n, 0);
  auto widen = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < n && i < cells.size(); ++i)
      widths[i] = std::max(widths[i], cells[i].size());
  };
  widen(headers);
  for (const auto& row : rows) widen(row);

  std::size_t inner = 0;
  // Five is the "| " before a cell and the three spaces after it. A single column of width 4 gives
  // 9, so 8 dashes between two plus signs match the 10 characters of its row.
  for (std::size_t w : widths) inner += w + 5;
  std::string rule = "+" + std::string(inner > 0 ? inner - 1 : 0, '-') + "+\n";

  std::string out = rule;
  appendRow(out, headers, widths);
  out += rule;
  for (const auto& row : rows) {
    appendRow(out, row, widths);
    out += rule;
  }
  return out;
}

void TableRecords::Print(std::ostream& out) const {
  std::string text = String();
  if (text.empty()) return;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

}  // namespace quelt::commands
