/*
 * Parses the command line, checks the arguments, and either streams one conversion to standard
 * output or writes one JSON file per input. Main hands the parsed flags to Run, which in file mode
 * checks the inputs, directories and output names before it starts converting, so a bad argument
 * is reported before an output file appears. A conversion writes through a FileWriter into a
 * temporary file, which is renamed into place at the end. Failures travel back as Error values,
 * null meaning success, and Main prints the one it receives and returns 1.
 */
#include "quarv-cli/tools-builtin/rowspill/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>

#include "quarv-cli/tools-builtin/rowspill/convert.h"
#include "quarv-cli/tools-builtin/toolsupport/text.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

namespace lumetra::tools::rowspill {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelp =
    "Convert one or more Parquet data files to JSON.\n\nBy default, the converted files are written next to the "
    "originals; for example, the conversion of\n  /a/b.parquet\nwould be written to \n  /a/b.json\n\nUse the "
    "--output-dir flag to control where the converted files are written.\nAlternatively, if only one parquet file is "
    "being converted, use the --stdout flag to write the converted JSON to stdout instead.";

// Takes the error number as an argument instead of reading errno, because a caller may run another
// call, such as close, between the failure and the message. ENOENT for open on /a gives "open /a:
// No such file or directory".
Error SystemError(const std::string& op, const std::string& path, int code) {
  return errors::New(op + " " + path + ": " + std::strerror(code));
}

std::string RandomDigits() {
  // Seeded once per process. The remainder gives one to ten digits without padding, and repeats do
  // no harm, since CreateTemp draws again when a name is taken.
  static std::mt19937_64 engine(std::random_device{}());
  return std::to_string(engine() % 10000000000ull);
}

// Creates a new file in `dir` named prefix + random digits + suffix,
// exclusively with mode 0600; errno on failure.
int CreateTemp(const std::string& dir, const std::string& prefix, const std::string& suffix, std::string* path) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    *path = (fs::path(dir) / (prefix + RandomDigits() + suffix)).string();
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A taken name is the one failure worth another draw; others, such as EACCES, go to the caller
    // at once with errno intact. After the last attempt errno is still EEXIST.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool IsPermission(int code) { return code == EACCES || code == EPERM; }

// Writes to a file descriptor through a buffer.
class FileWriter {
 public:
  // Borrows the descriptor: nothing here closes it, and there is no flush on destruction, so the
  // owner must call Flush before closing or the buffered tail is lost.
  explicit FileWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view text) {
    buffer_.append(text);
    // The limit is 1 MiB, tested after the append, so a large piece can carry the buffer past it
    // before it is written out.
    return buffer_.size() >= (1u << 20) ? Flush() : nullptr;
  }
  Error Flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      // write may accept part of the data, so `done` advances by what was taken and the loop sends
      // the rest.
      const ssize_t n = util::RetryOnEINTR([&] { return ::write(fd_, buffer_.data() + done, buffer_.size() - done); });
      if (n < 0) {
        // Dropping the unsent text makes a later Flush succeed with nothing to do, so the caller
        // has to keep this first error.
        buffer_.clear();
        return errors::New(std::string("write: ") + std::strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return nullptr;
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace

Error validateInputFilePath(const std::string& path) {
  // Really opening the file tests the permissions that the conversion will need. The descriptor is
  // closed again, so the file can still change before it is converted.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT) return errors::New("input parquet file " + Quote(path) + " does not exist");
    if (IsPermission(code)) return errors::New("input parquet file " + Quote(path) + " exists but is not readable");
    return errors::Wrap("error opening input parquet file " + Quote(path), SystemError("open", path, code));
  }
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // Saved before close, which may overwrite errno.
  const int code = errno;
  ::close(fd);
  if (rc != 0) {
    return errors::Wrap("error checking if input parquet file " + Quote(path) + " is a directory",
                        SystemError("stat", path, code));
  }
  // Opening a directory for reading succeeds on POSIX systems, so it has to be ruled out by its
  // type.
  if (S_ISDIR(st.st_mode)) return errors::New("input path " + Quote(path) + " is a directory");
  return nullptr;
}

Error prepareOutputDir(const std::string& dir, bool create) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT) {
      if (!create) return errors::New("output directory " + Quote(dir) + " does not exist");
      std::error_code ec;
      // Missing parents are created as well: for out/x/y with no out, all three directories are
      // made.
      fs::create_directories(dir, ec);
      if (ec) {
        if (IsPermission(ec.value())) {
          return errors::New("output directory " + Quote(dir) +
                             " cannot be created because a parent directory is not writable");
        }
        return errors::Wrap("error creating output directory " + Quote(dir), SystemError("mkdir", dir, ec.value()));
      }
    } else if (IsPermission(code)) {
      return errors::New("output directory " + Quote(dir) + " exists but is not accessible");
    } else {
      return errors::Wrap("error inspecting output directory " + Quote(dir), SystemError("stat", dir, code));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return errors::New("output path " + Quote(dir) + " is not a directory");
  }
  // Creating a file is the test, since permission bits alone do not show a read-only mount, for
  // example.
  std::string probe;
  const int fd = CreateTemp(dir, ".rowspill-write-test-", ".tmp", &probe);
  if (fd < 0) {
    const int code = errno;
    if (IsPermission(code)) return errors::New("output directory " + Quote(dir) + " exists but is not writable");
    return errors::Wrap("error testing if output directory " + Quote(dir) + " is writable",
                        SystemError("open", probe, code));
  }
  // Both steps run even if the first fails, so that a failed close does not leave the probe file
  // behind.
  std::vector<Error> failures;
  if (::close(fd) != 0) failures.push_back(SystemError("close", probe, errno));
  if (::unlink(probe.c_str()) != 0) failures.push_back(SystemError("remove", probe, errno));
  if (!failures.empty()) {
    return errors::Wrap("error cleaning up output directory writability test", errors::Join(failures));
  }
  return nullptr;
}

// "/x/a.b.parquet" gives "a.b", as just the last extension goes, and "a/" gives "a".
std::string retrieveFileName(const std::string& path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // Searched after the directories are cut off, so the dot in "/v1.2/data" does not shorten the
  // name.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// An early answer for the user. The name can still be taken afterwards, which the rename in
// convertToFileAtomically handles.
Error verifyOutputPathDoesNotExist(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return errors::New("output path " + Quote(path) + " already exists");
  if (errno == ENOENT) return nullptr;
  return errors::Wrap("error checking output path " + Quote(path), SystemError("lstat", path, errno));
}

Error convertToFileAtomically(const std::string& input, const std::string& output) {
  const fs::path out(output);
  // A bare file name has an empty parent path, which stands for the current directory.
  const std::string dir = out.parent_path().empty() ? "." : out.parent_path().string();
  const std::string name = out.filename().string();
  // The folder is opened once; the temporary file and the final name are
  // both made beneath it.
  util::UniqueFd dir_fd(util::RetryOnEINTR([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir_fd) {
    return errors::Wrap("error creating a temporary file for output JSON file " + Quote(output),
                        SystemError("open", dir, errno));
  }
  std::string temp_name;
  // The temporary file lies in the output's own directory because a rename cannot cross file
  // systems.
  const int fd = util::CreateTempAt(dir_fd.get(), name, &temp_name);
  const std::string temporary = (fs::path(dir) / temp_name).string();
  if (fd < 0) {
    return errors::Wrap("error creating a temporary file for output JSON file " + Quote(output),
                        SystemError("open", temporary, errno));
  }
  Error result;
  {
    FileWriter writer(fd);
    Error converted = Convert(input, [&writer](std::string_view text) { return writer.Write(text); });
    if (!converted) converted = writer.Flush();
    // Closed whether or not the conversion succeeded, so the descriptor does not leak. A failure
    // counts, because some file systems report a failed write at close.
    Error closed = ::close(fd) != 0 ? SystemError("close", temporary, errno) : nullptr;
    if (converted && closed) {
      result = errors::Wrap("error converting input parquet file " + Quote(input) +
                                " to JSON and closing its temporary output file",
                            errors::Join({converted, closed}));
    } else if (converted) {
      result = errors::Wrap("error converting input parquet file " + Quote(input) + " to JSON", converted);
    } else if (closed) {
      result = errors::Wrap("error closing the temporary file for output JSON file " + Quote(output), closed);
    }
  }
  // The output never replaces what took its name meanwhile, not even a
  // dangling link: the rename itself refuses a taken name.
  bool placed = false;
  // Reached without an error only after the text is flushed and the file closed, so the final name
  // does not show a half-written file.
  if (!result) {
    const int code = util::RenameNoReplaceAt(dir_fd.get(), temp_name.c_str(), dir_fd.get(), name.c_str());
    placed = code == 0;
    if (code != 0) {
      if (code == EEXIST) {
        result = errors::New("output path " + Quote(output) + " already exists");
      } else if (IsPermission(code)) {
        result = errors::New("output JSON file " + Quote(output) +
                             " cannot be created because the output directory is not writable");
      } else {
        result = errors::Wrap("error creating output JSON file " + Quote(output), SystemError("rename", output, code));
      }
    }
  }
  // Covers a failed conversion and a refused rename alike. ENOENT is accepted because the file is
  // then already gone.
  if (!placed && ::unlinkat(dir_fd.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT) {
    Error removed = errors::Wrap("error removing the temporary file for output JSON file " + Quote(output),
                                 SystemError("remove", temporary, errno));
    result = result ? errors::Join({result, removed}) : removed;
  }
  return result;
}

namespace {

Error Run(const std::vector<std::string>& inputs, bool has_output_dir, const std::string& output_dir, bool to_stdout,
          bool validate) {
  if (has_output_dir && to_stdout) {
    return errors::New("the " + Quote("--output-dir") + " and " + Quote("--stdout") + " flags are mutually exclusive");
  }
  if (to_stdout && inputs.size() >= 2) {
    return errors::New("the " + Quote("--stdout") + " flag can only be used with one file to convert; received " +
                       std::to_string(inputs.size()));
  }
  if (validate && !to_stdout) return errors::New("--validate-counter-series requires --stdout");
  if (to_stdout) {
    // The input checks below are skipped here; opening the file in the converter reports a bad
    // path. Flush runs after a failed conversion too, so rows already buffered still go out, and
    // the conversion's error wins over the flush error.
    FileWriter writer(STDOUT_FILENO);
    const Writer out = [&writer](std::string_view text) { return writer.Write(text); };
    Error err = validate ? ConvertCounterSeries(inputs[0], out) : Convert(inputs[0], out);
    Error flushed = writer.Flush();
    return err ? err : flushed;
  }
  for (const std::string& input : inputs) {
    if (Error err = validateInputFilePath(input)) return err;
  }
  if (has_output_dir) {
    if (Error err = prepareOutputDir(output_dir, true)) return err;
  }
  std::vector<std::string> outputs;
  std::set<std::string> seen;
  for (const std::string& input : inputs) {
    std::string dir = output_dir;
    if (!has_output_dir) {
      dir = fs::path(input).parent_path().string();
      if (dir.empty()) dir = ".";
      // Without --output-dir the directory is the input's own, so it is not created, just tested
      // for writing.
      if (Error err = prepareOutputDir(dir, false)) return err;
    }
    // Normalizing makes different spellings equal for the duplicate test: "./a.json" becomes
    // "a.json".
    const std::string output = (fs::path(dir) / (retrieveFileName(input) + ".json")).lexically_normal().string();
    // With --output-dir out, a/x.parquet and b/x.parquet both lead to out/x.json. Without this
    // test the second would fail after the first had been converted.
    if (!seen.insert(output).second) {
      return errors::New("multiple input parquet files resolve to the same output path (" + Quote(output) + ")");
    }
    if (Error err = verifyOutputPathDoesNotExist(output)) return err;
    outputs.push_back(output);
  }
  // Stops at the first failure; outputs already placed for earlier inputs stay.
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (Error err = convertToFileAtomically(inputs[i], outputs[i])) return err;
  }
  return nullptr;
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app(kHelp, "rowspill");
  std::string output_dir;
  bool to_stdout = false;
  bool validate = false;
  std::vector<std::string> inputs;
  // Kept so that count() can tell whether the flag was given, which the text of output_dir alone
  // would not show.
  auto* dir_option = app.add_option("-o,--output-dir", output_dir,
                                    "Specify the path to the directory in which the output JSON files will be written.");
  app.add_flag("-s,--stdout", to_stdout,
               "Output the converted JSON directly to stdout, rather than writing to a file. This can only be used if "
               "only one file is to be converted.");
  app.add_flag("--validate-counter-series", validate,
               "Check the CPU counter-series schema and row values; output a JSON validity and device summary "
               "instead of rows (requires --stdout).");
  app.add_option("input_file_path", inputs);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so this handler must stay ahead of the next one, or
    // --help would be reported as an error.
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  Error err;
  // Run reads inputs[0] in its stdout branch without a test and relies on this check.
  if (inputs.empty()) {
    err = errors::New("requires at least 1 arg(s), only received 0");
  } else {
    err = Run(inputs, dir_option->count() > 0, output_dir, to_stdout, validate);
  }
  if (err) {
    std::cerr << "Error: " << err->Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace lumetra::tools::rowspill
