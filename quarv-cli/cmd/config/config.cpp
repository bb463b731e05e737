/*
 * Builds one row for each configuration key and prints the rows as a boxed table or a list.
 * `print` calls BuildConfigTable, which reads the store, walks the command tree for a flag of the
 * same name and sorts the rows; null commands and descriptions then become dashes, and the rows go
 * to RenderTable or RenderList. RenderTable turns cells into text and leaves the drawing to
 * RenderBoxTable, which wraps all cells before it draws, as the column widths depend on the
 * wrapped pieces. Widths are counted in code points, not bytes.
 */
#include "quarv-cli/cmd/config/config.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <ostream>

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/text.h"

namespace lumetra::config {

namespace {

// Besides filling empty cells, this is the sort key of rows without a command: its first byte,
// 0xE2, is above every ASCII byte, so those rows come after ASCII command paths.
constexpr const char* kEmDash = "\xE2\x80\x94";  // —
constexpr size_t kCurrentValueWidth = 40;
constexpr size_t kDescriptionWidth = 47;

// Columns a text takes on a terminal: one per code point.
size_t DisplayWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and take no column, so the three bytes of an
    // em dash count as 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `cols` code points of `s` (as bytes).
size_t BytesForColumns(const std::string& s, size_t cols) {
  size_t i = 0, seen = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      // Stops at the lead byte of the next code point, not right after the last one counted, so
      // that a multi-byte character is not split: for an em dash followed by `ab` and `cols` 1 the
      // result is 3.
      if (seen == cols) break;
      ++seen;
    }
    ++i;
  }
  return i;
}

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Wraps one line at spaces so that no piece is wider than `width`; words
// longer than that are cut.
std::vector<std::string> WrapSoft(const std::string& line, size_t width) {
  // A line that fits keeps its spacing; only wrapped lines lose runs of spaces.
  if (width == 0 || DisplayWidth(line) <= width) return {line};
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i <= line.size()) {
    size_t sp = line.find(' ', i);
    std::string word = line.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
    i = sp == std::string::npos ? line.size() + 1 : sp + 1;
    if (word.empty() && sp != std::string::npos) continue;
    while (DisplayWidth(word) > width) {
      if (!cur.empty()) {
        out.push_back(cur);
        cur.clear();
      }
      // `width` is at least 1 here, so each cut takes at least one byte and the loop ends. With
      // width 11, a 15-letter word gives a full piece of 11 and leaves 4 letters, which following
      // words may join.
      size_t cut = BytesForColumns(word, width);
      out.push_back(word.substr(0, cut));
      word = word.substr(cut);
    }
    if (word.empty()) continue;
    // The 1 added is the joining space. At width 11, `alpha beta` takes 5 + 1 + 4 = 10 and stays
    // together, while `gamma` would make 16 and starts a new piece.
    if (cur.empty())
      cur = word;
    else if (DisplayWidth(cur) + 1 + DisplayWidth(word) <= width)
      cur += " " + word;
    else {
      out.push_back(cur);
      cur = word;
    }
  }
  // An overlong line of nothing but spaces still gives one empty piece, so its cell keeps a line.
  if (!cur.empty() || out.empty()) out.push_back(cur);
  return out;
}

std::vector<std::string> CellLines(const std::string& text, size_t width) {
  std::vector<std::string> out;
  for (const auto& line : SplitLines(text)) {
    for (auto& piece : WrapSoft(line, width)) out.push_back(std::move(piece));
  }
  return out;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string CellText(const configstore::Value& v) { return v.is_null() ? "" : configstore::ValueText(v); }

std::string CommandCell(const cli::Command& c) { return c.HasParent() ? c.CommandPath() : c.CommandPath() + " <all>"; }

}  // namespace

// ------------------------------------------------------------------ table

std::vector<ConfigRow> BuildConfigTable(const cli::Command& root, const configstore::Store& store) {
  const std::string& prefix = terminology::GetEnvVarPrefix();
  std::map<std::string, ConfigRow> by_key;
  for (const auto& key : store.AllKeys()) {
    ConfigRow row;
    row.key = key;
    // With the prefix QUVEXD the key `log-file` becomes QUVEXD_LOG_FILE; without a prefix no
    // leading separator is added.
    row.env_var = util::UpperASCII(util::EnvKeyReplacer().Replace(prefix.empty() ? key : prefix + "-" + key));
    row.current = store.Get(key);
    if (key == "log-file" && row.current.is_string() && row.current.get<std::string>() == "stdout") {
      row.current = "<depends on usage>";
    }
    by_key.emplace(key, std::move(row));
  }

  // Breadth first, so a command nearer the root claims a key before a deeper one.
  std::deque<const cli::Command*> queue = {&root};
  while (!queue.empty()) {
    const cli::Command* c = queue.front();
    queue.pop_front();
    for (cli::Flag* f : c->LocalFlags()) {
      auto it = by_key.find(f->Name());
      // A non-null command marks a row as taken: later flags of the same name change neither its
      // command nor its description. Flags without a store key are skipped.
      if (it == by_key.end() || !it->second.command.is_null()) continue;
      it->second.command = CommandCell(*c);
      it->second.description = f->Usage();
    }
    for (cli::Command* child : c->Commands()) queue.push_back(child);
  }

  std::vector<ConfigRow> rows;
  for (auto& [k, row] : by_key) rows.push_back(std::move(row));
  // Null commands compare as the dash but stay null in the result, so callers can still tell them
  // apart.
  std::stable_sort(rows.begin(), rows.end(), [](const ConfigRow& a, const ConfigRow& b) {
    std::string ca = a.command.is_null() ? kEmDash : CellText(a.command);
    std::string cb = b.command.is_null() ? kEmDash : CellText(b.command);
    if (ca != cb) return ca < cb;
    return CellText(a.key) < CellText(b.key);
  });
  return rows;
}

std::string RenderBoxTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                           const std::vector<size_t>& max_widths) {
  const size_t n = headers.size();
  auto limit = [&](size_t col) { return col < max_widths.size() ? max_widths[col] : 0; };
  std::vector<std::string> head;
  for (const auto& h : headers) head.push_back(util::UpperASCII(h));
  std::vector<std::vector<std::vector<std::string>>> cells;  // row, column, lines
  std::vector<size_t> width(n, 0);
  // Headers are not wrapped, so a header wider than its limit widens the column.
  for (size_t c = 0; c < n; ++c) width[c] = DisplayWidth(head[c]);
  for (const auto& row : rows) {
    std::vector<std::vector<std::string>> lines(n);
    for (size_t c = 0; c < n; ++c) {
      lines[c] = CellLines(c < row.size() ? row[c] : "", limit(c));
      for (const auto& l : lines[c]) width[c] = std::max(width[c], DisplayWidth(l));
    }
    cells.push_back(std::move(lines));
  }
  auto rule = [&](const char* left, const char* mid, const char* right) {
    std::string out = left;
    for (size_t c = 0; c < n; ++c) out += Repeat("\xE2\x94\x80", width[c] + 2) + (c + 1 < n ? mid : right);
    return out + "\n";
  };
  auto line = [&](const std::vector<std::string>& texts) {
    std::string out = "\xE2\x94\x82";
    for (size_t c = 0; c < n; ++c) {
      // The padding is an unsigned subtraction: it relies on `width` having been raised first to
      // the widest header or piece of the column.
      out += " " + texts[c] + std::string(width[c] - DisplayWidth(texts[c]), ' ') + " \xE2\x94\x82";
    }
    return out + "\n";
  };
  std::string out = rule("\xE2\x94\x8C", "\xE2\x94\xAC", "\xE2\x94\x90");  // ┌ ┬ ┐
  out += line(head);
  out += rule("\xE2\x94\x9C", "\xE2\x94\xBC", "\xE2\x94\xA4");  // ├ ┼ ┤
  for (size_t r = 0; r < cells.size(); ++r) {
    size_t height = 0;
    for (const auto& col : cells[r]) height = std::max(height, col.size());
    for (size_t i = 0; i < height; ++i) {
      std::vector<std::string> texts(n);
      for (size_t c = 0; c < n; ++c) texts[c] = i < cells[r][c].size() ? cells[r][c][i] : "";
      out += line(texts);
    }
    if (r + 1 < cells.size()) out += rule("\xE2\x94\x9C", "\xE2\x94\xBC", "\xE2\x94\xA4");
  }
  out += rule("\xE2\x94\x94", "\xE2\x94\xB4", "\xE2\x94\x98");  // └ ┴ ┘
  // Drops the last newline; RenderTable adds its own.
  out.pop_back();
  return out;
}

void RenderTable(std::ostream& out, const std::vector<ConfigRow>& rows) {
  std::vector<std::vector<std::string>> texts;
  for (const auto& r : rows) {
    texts.push_back(
        {CellText(r.command), CellText(r.key), CellText(r.env_var), CellText(r.current), CellText(r.description)});
  }
  out << RenderBoxTable(ColumnNames(), texts, {0, 0, 0, kCurrentValueWidth, kDescriptionWidth}) << "\n";
}

void RenderList(std::ostream& out, const std::vector<ConfigRow>& rows) {
  const auto& names = ColumnNames();
  for (const auto& r : rows) {
    // Same order as ColumnNames(), whose size bounds the loop: a new name needs a cell here too,
    // or the loop reads past the array.
    const configstore::Value* cells[] = {&r.command, &r.key, &r.env_var, &r.current, &r.description};
    for (size_t c = 0; c < names.size(); ++c) out << names[c] << ": " << configstore::ValueText(*cells[c]) << "\n";
    out << "\n";
  }
}

// ------------------------------------------------------------------ commands

std::unique_ptr<cli::Command> NewPrintCmd() {
  auto cmd = std::make_unique<cli::Command>("print");
  cmd->short_desc = "Print the current configuration.";
  cmd->long_desc =
      "Print the configuration options for the CLI and the daemon, and the current effective \n"
      "value of the settings before any command line flags are applied.";
  cmd->annotations[grouping::kGroupAnnotation] = "configSub";
  cmd->Flags().Bool("list", "l", false, "Display the configuration as a simple list rather than a table.");
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) -> Error {
    // Starts at the root, not at `print`, so that flags of the whole tree are found; the command
    // must therefore be attached to it.
    auto rows = BuildConfigTable(*c.Root(), configstore::Global());
    for (auto& row : rows) {
      // Done after sorting and only for printing; RenderTable would show a null as a blank cell.
      if (row.command.is_null()) row.command = kEmDash;
      if (row.description.is_null()) row.description = kEmDash;
    }
    std::ostream& out = c.OutOrStdout();
    if (c.Flags().Lookup("list")->GetBool())
      RenderList(out, rows);
    else
      RenderTable(out, rows);
    out << "Note: You must restart the daemon for some configuration changes to take effect.\n";
    out.flush();
    return nullptr;
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewConfigCmd() {
  auto cmd = std::make_unique<cli::Command>("config");
  cmd->short_desc = "View and update configuration.";
  cmd->long_desc = "View configuration options and current values, and update supported settings.";
  cmd->annotations[grouping::kGroupAnnotation] = "config";
  cmd->AddCommand(NewPrintCmd());
  return cmd;
}

}  // namespace lumetra::config
