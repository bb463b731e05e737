#pragma once

// Masking values (a run's environment values) where they stand as words of
// a text: command lines, log lines, the log files a support package ships.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/copy.h"

namespace lumetra::run {

// A run's log, JSON lines below the run folder (the runtime writes it).
inline constexpr const char* kRunLogFileName = "log.json";

// Every one of a set of values where it stands as a word of a text (whole,
// with neither a letter, a digit, a byte of a multi-byte character nor one
// of "-_./" right before or after it: between separators, quotes, the "="
// of NAME=value) becomes "********", the longest value first where several
// start at one place; the rest of the text stays as it was. Empty values
// are never masked.
class ValueMask {
 public:
  explicit ValueMask(std::vector<std::string> values);

  bool Empty() const { return values_.empty(); }
  // The length of the longest value.
  size_t Longest() const { return longest_; }

  // `text` masked.
  std::string Text(std::string_view text) const;

  // One line of a log: a line that is a JSON object or array has each of its
  // string values masked (as Text does) and is written out again, so that it
  // stays valid JSON and no key, number or literal changes; any other line is
  // masked as Text. A line the mask does not change comes back as it was.
  std::string LogLine(std::string_view line) const;

  // Masks `text` from `from`, looking for values that start before `upto`,
  // onto `out`; a value may end past `upto`. `complete` says that `text`
  // ends where the text does (else a value must be followed by a byte of
  // `text`). Returns where it stopped: `upto`, or the end of a value that
  // went past it.
  size_t MaskInto(std::string_view text, size_t from, size_t upto, bool complete, std::string& out) const;

 private:
  std::vector<std::string> values_;                // longest first
  std::array<std::vector<size_t>, 256> by_first_;  // indexes into values_, by first byte
  size_t longest_ = 0;
};

// The values of `values` and, where it differs, each one's spelling inside a
// quoted JSON or log text (`"` as `\"`, `\` as `\\`, control characters
// escaped): what a log line holds of a value it quoted.
std::vector<std::string> WithQuotedSpellings(const std::vector<std::string>& values);

// A writer that hands what it is given to `next` line by line, each line
// masked with `mask` (ValueMask::LogLine). A line is held until its end, up
// to kMaxHeldLine bytes; a longer one is masked as text in stretches, so
// that what the writer holds stays bounded. Finish() writes a last line that
// has no line end.
class LogMaskWriter final : public util::Writer {
 public:
  static constexpr size_t kMaxHeldLine = 4u << 20;

  LogMaskWriter(const ValueMask& mask, util::Writer& next) : mask_(mask), next_(next) {}
  util::WriteResult Write(const char* data, size_t len) override;
  Error Finish();

 private:
  Error Emit(const std::string& text);
  // Masks and writes a stretch of the long line held, keeping what a value
  // starting near its end may still need.
  Error EmitStretch();

  const ValueMask& mask_;
  util::Writer& next_;
  std::string line_;
  // The held line is a continuation of a long one: its first byte was
  // written already and is kept only as the byte before the rest.
  bool continued_ = false;
};

}  // namespace lumetra::run
