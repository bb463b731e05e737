// The conversion of a directory of flight recordings into the JFR tables.
#include "injector/src/jfr_convert/convert.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "injector/src/main/folder.h"
#include "injector/src/parquet/jfr_tables.h"
#include "jni/src/jvmti/utf8.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::injector {

namespace fs = std::filesystem;
using jfr::JfrValueRef;

namespace {

// Turns each recording of one input directory into rows of a shared set of Parquet tables. The
// driver loads the schema, lists the recordings, opens the output tables and then gives each file
// its own FileConversion, which reads chunk by chunk and event by event and picks a row writer by
// the schema's handler. What the events tell about the file as a whole gathers in a
// RecordingSummary, written as one row once the file is done. Errors of a single file end up in
// that row, while errors of the schema, the listing or the recordings table end the run.
InjectorError reader_error(const jfr::JfrError& error) {
  return InjectorError::make(ErrorKind::Other, error.message());
}

// The whole file, or the errno of the failure.
Result<std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return InjectorError::system(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(fd, buffer, sizeof buffer); });
    // A directory can be opened for reading, so a directory of this name is noticed only here,
    // when the read fails with EISDIR.
    if (n < 0) {
      // errno is copied before the close, which may overwrite it; the other failure paths that
      // close something first do the same.
      const int error = errno;
      ::close(fd);
      return InjectorError::system(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The extension rule of the discovery: the text after the last "." of a name
// that does not start with that dot is exactly "jfr".
bool is_recording_name(const std::string& name) {
  // "a.b.jfr" has its last dot at 3 and passes; ".jfr" has it at 0 and is refused; "trace.JFR"
  // fails because the comparison heeds case.
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "jfr") == 0;
}

// Opens the recording `name` beneath the input directory once, and only a
// regular file: never through a link, and without waiting on a FIFO or a
// device, whoever owns the directory swaps in meanwhile. What is read is
// what was opened here.
Result<int> open_recording(int directory, const std::string& name) {
  // With O_NOFOLLOW a link as the last part of the name fails with ELOOP. O_NONBLOCK lets the open
  // of a FIFO return at once though it has no writer, so that the type check below can turn it
  // away.
  const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return InjectorError::system(errno);
  struct stat st {};
  // The type is asked of the descriptor, not of the name, so a rename after the open cannot make
  // the check speak of another file.
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return InjectorError::system(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return InjectorError::make(ErrorKind::InvalidInput, "not a regular file");
  }
  // The caller now owns the descriptor; FileConversion::run takes it over.
  return fd;
}

// The names of the regular files of the open directory whose names end in
// ".jfr", in the order of the listing. A link is not followed and not kept.
Result<std::vector<std::string>> list_recordings(int directory) {
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and the
  // caller's stays open for the later openat calls. Both share one file offset, which is why the
  // stream is rewound before the first read.
  const int listed = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return InjectorError::system(errno);
  DIR* d = ::fdopendir(listed);
  if (!d) {
    const int error = errno;
    ::close(listed);
    return InjectorError::system(error);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, and it
    // must be zero beforehand because success does not reset it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int error = errno;
      ::closedir(d);
      if (error != 0) return InjectorError::system(error);
      return names;
    }
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !is_recording_name(name)) continue;
    unsigned char type = e->d_type;
    // Some file systems do not report the type in the listing, so it is looked up. Anything but a
    // regular file, a link included, stays DT_UNKNOWN and is not added.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        ::closedir(d);
        return InjectorError::system(error);
      }
      type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_REG) names.push_back(name);
  }
}

// A gc_heap_summary table pairs rows by GC id, so its event must name one.
Status check_gc_summary_events(const jfr::JfrSchema& schema) {
  for (const auto& [name, event] : schema.events) {
    if (event.handler != jfr::native_handler::gc_heap_summary) continue;
    bool has_gc_id = false;
    // The name compared is that of the output column, not the event's own field, which is called
    // "gcId".
    for (const auto& field : event.fields) has_gc_id = has_gc_id || field.name == "gc_id";
    if (!has_gc_id) {
      return InjectorError::make(ErrorKind::InvalidInput,
                                 "gc_heap_summary event '" + name + "' must have a field named gc_id");
    }
  }
  return Ok();
}

// Adds without wrapping. An overflow needs two operands of the same sign, so the sign of `b` alone
// tells which limit was passed: the maximum plus 1 stays the maximum, the minimum plus -1 stays
// the minimum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// The string behind `ref`, or nothing when the field is absent, is not a primitive or holds a
// primitive of another type.
std::optional<std::string> text_value(std::optional<JfrValueRef> ref) {
  if (!ref) return std::nullopt;
  const jfr::JfrPrimitive* p = ref->value->primitive();
  if (auto* s = p ? std::get_if<std::string>(p) : nullptr) return *s;
  return std::nullopt;
}

// A missing field gives nothing, just as one that integer_view cannot read as an integer, so
// callers need a single test.
std::optional<std::int64_t> integer_field(JfrValueRef event, std::string_view name) {
  auto value = jfr::event_field(event, name);
  if (!value) return std::nullopt;
  return integer_view(*value->value);
}

using SchemaEntry = std::pair<const std::string, jfr::SchemaEvent>;

// The two halves of one collection's row, each holding the cells of one event. The halves arrive
// as separate events, possibly in different chunks.
struct PendingSummary {
  std::optional<std::vector<CellValue>> before;
  std::optional<std::vector<CellValue>> after;
};

// The state of one input file.
class FileConversion {
 public:
  FileConversion(const jfr::JfrSchema& schema, ParquetOutputSet& tables, RecordingSummary& summary)
      : schema_(schema), tables_(tables), summary_(summary) {}

  // Reads the recording open on `fd`, which it takes over.
  Status run(int fd) {
    jfr::JfrRecordingCursor recording = jfr::JfrRecordingCursor::adopt(fd);
    for (;;) {
      auto read = jfr::read_jfr_chunk(recording, false);
      if (!read) return reader_error(read.error());
      if (std::holds_alternative<jfr::JfrEndOfRecording>(*read)) break;
      jfr::JfrChunk& chunk = std::get<jfr::JfrChunk>(*read);
      const jfr::ChunkHeader& header = chunk.header;
      // Only the first chunk sets the start, while each chunk overwrites the end. Chunks starting
      // at 1, 2 and 3 s and lasting 0.5 s give 1 s and 3.5 s. Both are set before the events are
      // read, so they remain when an event fails.
      if (!summary_.recording_start_epoch_ns) summary_.recording_start_epoch_ns = header.start_time_nanos;
      summary_.recording_end_epoch_ns = saturating_add(header.start_time_nanos, header.duration_nanos);
      if (Status done = convert_chunk(chunk); !done) return done;
    }
    summary_.parse_complete = true;
    return Ok();
  }

 private:
  // The schema event of a class of the current chunk, or null.
  const SchemaEntry* spec_of(const jfr::JfrEvent& event) {
    const std::int64_t id = event.klass->id;
    auto cached = specs_.find(id);
    if (cached != specs_.end()) return cached->second;
    const SchemaEntry* entry = nullptr;
    if (event.klass->name) {
      auto it = schema_.events.find(*event.klass->name);
      if (it != schema_.events.end()) entry = &*it;
    }
    // Classes the schema does not name are cached too, as null, so their further events cost one
    // lookup. The pointer leads into the schema's own map, which must stay unchanged while this
    // object lives.
    specs_.emplace(id, entry);
    return entry;
  }

  Status convert_chunk(jfr::JfrChunk& chunk) {
    // Class ids hold only within their chunk; an entry kept from the previous one could map an id
    // to the wrong schema event.
    specs_.clear();
    jfr::JfrEventIterator events(chunk);
    for (;;) {
      auto next = jfr::next_event(events);
      if (!next) return reader_error(next.error());
      if (std::holds_alternative<jfr::JfrEndOfChunk>(*next)) return Ok();
      const jfr::JfrEvent& event = std::get<jfr::JfrEvent>(*next);
      const SchemaEntry* entry = spec_of(event);
      if (!entry) continue;
      if (Status handled = handle(event, entry->first, entry->second); !handled) return handled;
    }
  }

  // Writes, holds back or drops one event according to its handler. Ok also covers a dropped
  // event; an error ends the whole file.
  Status handle(const jfr::JfrEvent& event, const std::string& name, const jfr::SchemaEvent& spec) {
    const std::uint64_t id = summary_.recording_id;
    const JfrValueRef ref{event.chunk, &event.value};
    if (!spec.handler) return append_event_row(tables_, spec.table_name, id, event, spec, schema_.field_sets);
    switch (*spec.handler) {
      case jfr::native_handler::jvm_information: {
        // Later chunks repeat this event, so only the first one of the file makes a row and sets
        // the summary.
        if (seen_jvm_information_) return Ok();
        seen_jvm_information_ = true;
        summary_.jvm_pid = integer_field(ref, "pid");
        if (auto start = integer_field(ref, "jvmStartTime")) {
          // The unit of the number is part of the field's description in the recording, so the
          // descriptor is needed for the conversion: 1700000000123 in milliseconds becomes
          // 1700000000123000000 ns.
          const jfr::JfrField* descriptor = field_descriptor(*event.chunk, event.klass->id, {"jvmStartTime"});
          summary_.jvm_start_epoch_ns = timestamp_ns(*start, descriptor, event.chunk->header);
        }
        return append_event_row(tables_, spec.table_name, id, event, spec, schema_.field_sets);
      }
      case jfr::native_handler::initial_system_property: {
        // The first event of a key wins for the whole file. An event without a text key skips this
        // test and is written each time.
        if (auto key = text_value(jfr::event_field(ref, "key"))) {
          if (!property_keys_.insert(std::move(*key)).second) return Ok();
        }
        return append_event_row(tables_, spec.table_name, id, event, spec, schema_.field_sets);
      }
      case jfr::native_handler::jvm_flags: {
        auto kind = jfr::flag_value_kind(name);
        if (!kind) return Ok();  // the schema reader admits only the six flag events
        return append_jvm_flag_row(tables_, spec.table_name, id, event, spec, kind->first);
      }
      case jfr::native_handler::gc_heap_summary:
        return handle_gc_summary(event, spec);
    }
    return Ok();
  }

  // Holds one phase's cells until the other phase of the same GC id arrives, then writes both as
  // one row. Events without an id or with another phase are dropped, and a half that finds no
  // partner goes away with this object.
  Status handle_gc_summary(const jfr::JfrEvent& event, const jfr::SchemaEvent& spec) {
    const JfrValueRef ref{event.chunk, &event.value};
    auto gc_id = integer_field(ref, "gcId");
    if (!gc_id) return Ok();
    // The event's `when` is itself an object with a single text field `when`, hence the doubled
    // path. A missing text equals neither phase.
    auto phase = text_value(resolve_field_path(ref, {"when", "when"}));
    const bool before = phase == "Before GC";
    if (!before && phase != "After GC") return Ok();
    std::vector<CellValue> cells;
    for (const auto& field : spec.fields) {
      // The id is handed over separately and the phase is told by which half the cells fill, so
      // neither belongs among the cells.
      if (field.name == "gc_id" || field.name == "gc_phase") continue;
      cells.push_back(extract_field_cell(ref, field));
    }
    for (const auto& object : spec.objects) append_object_cells(cells, ref, object, schema_.field_sets);
    // A repeated phase replaces the earlier cells: "before" values 20 and then 21 leave 21.
    PendingSummary& pending = pending_[*gc_id];
    (before ? pending.before : pending.after) = std::move(cells);
    if (!pending.before || !pending.after) return Ok();
    // Moved out first, because the erase destroys the entry that `pending` refers to. A later
    // event with this id starts a new pair.
    PendingSummary complete = std::move(pending);
    pending_.erase(*gc_id);
    return append_gc_summary_row(tables_, spec.table_name, summary_.recording_id, *gc_id, *complete.before,
                                 *complete.after);
  }

  const jfr::JfrSchema& schema_;
  ParquetOutputSet& tables_;
  RecordingSummary& summary_;
  // This and the next two members last for the whole file, since repeats and pairs cross chunks; a
  // new file starts with them empty.
  std::set<std::string> property_keys_;
  std::map<std::int64_t, PendingSummary> pending_;
  bool seen_jvm_information_ = false;
  // Valid for the current chunk only.
  std::unordered_map<std::int64_t, const SchemaEntry*> specs_;
};

}  // namespace

Result<fs::path> executable_directory() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return InjectorError::system(error.value());
  const fs::path directory = exe.parent_path();
  if (directory.empty()) return InjectorError::make(ErrorKind::NotFound, "unable to find binary directory");
  return directory;
}

Result<jfr::JfrSchema> load_jfr_schema(const fs::path& directory) {
  std::string text;
  auto read = read_text_file(directory / "jfr_schema.xml");
  if (read) {
    text = std::move(*read);
  } else if (read.error().os_error == ENOENT) {
    // Only a missing file leads to the built-in schema; one that exists but cannot be read is an
    // error, so it is not silently replaced.
    text = std::string(jfr::default_jfr_schema());
  } else {
    return read.error();
  }
  auto schema = jfr::parse_jfr_schema(text);
  if (!schema) return InjectorError::make(ErrorKind::InvalidInput, schema.error().message);
  if (Status checked = check_gc_summary_events(*schema); !checked) return checked.error();
  return std::move(*schema);
}

Status convert_jfr_directory(const std::string& input_dir, const std::string& output_dir, std::ostream& out,
                             std::ostream& err) {
  auto directory = executable_directory();
  if (!directory) return directory.error();
  auto schema = load_jfr_schema(*directory);
  if (!schema) return schema.error();
  return convert_jfr_directory(*schema, input_dir, output_dir, out, err);
}

Status convert_jfr_directory(const jfr::JfrSchema& schema, const std::string& input_dir,
                             const std::string& output_dir, std::ostream& out, std::ostream& err) {
  const fs::path input(input_dir);
  // The directory is opened once; every recording is listed and opened
  // beneath this descriptor.
  // Entered link by link: another user's link on the way would have root
  // convert (and publish as tables) recordings of a folder of their choice.
  auto entered = open_existing_folder(input_dir, "JFR input folder");
  // An error without an errno, such as the refusal of another user's link, keeps its own message.
  // System errors, such as a missing path or a plain file, share the one below.
  if (!entered) {
    if (entered.error().os_error == 0) return entered.error();
    return InjectorError::make(ErrorKind::InvalidInput, "JFR input path must be a directory");
  }
  const util::UniqueFd directory_fd = std::move(*entered);
  const int directory = directory_fd.get();
  auto listed = list_recordings(directory);
  if (!listed) return listed.error();
  const std::vector<std::string>& files = *listed;

  // Created only after the input was opened and listed, so a refused input leaves no output
  // behind.
  auto tables = create_output_tables(output_dir, schema);
  if (!tables) return tables.error();

  std::uint64_t failed = 0;
  for (std::size_t n = 0; n < files.size(); ++n) {
    RecordingSummary summary;
    summary.recording_id = n;
    // For the table only, where bytes that are not UTF-8 get replaced; the open below uses the raw
    // name.
    summary.source_jfr_relative_path = jvmti::decode_utf8_lossy(files[n]);
    FileConversion conversion(schema, *tables, summary);
    auto opened = open_recording(directory, files[n]);
    Status done = opened ? conversion.run(*opened) : Status(opened.error());
    if (!done) {
      summary.parse_complete = false;
      summary.parse_error = done.error().message;
      ++failed;
      err << "Failed to parse JFR recording " << (input / files[n]).string() << " (recording_id=" << n
          << "): " << done.error().message
          << "; rows parsed before the error are retained, so data for this recording may be partial" << std::endl;
    }
    // Appended after the conversion, which fills the summary, and for failed files as well, so
    // each listed file has its row.
    if (Status appended = append_recording_row(*tables, summary); !appended) {
      // Finish the tables written so far before giving up.
      (void)close_output_tables(*tables);
      return appended.error();
    }
  }
  if (Status closed = close_output_tables(*tables); !closed) return closed.error();

  const std::size_t total = files.size();
  // Failed recordings change the message and its stream, but not the returned status.
  if (failed > 0) {
    err << "Parsed " << total - failed << " of " << total << " JFR recording(s); " << failed
        << " recording(s) failed" << std::endl;
  } else {
    out << "Parsed all " << total << " JFR recording(s)" << std::endl;
  }
  out << "Wrote parquet output to " << output_dir << std::endl;
  return Ok();
}

}  // namespace lumetra::injector
