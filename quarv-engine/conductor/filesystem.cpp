#include "quarv-engine/conductor/filesystem.h"

#include <fcntl.h>

#include <limits>

#include "quarv-engine/message/message.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/vfsutils/vfsutils.h"

namespace lumetra::conductor {

ProgressReadIntercept::ProgressReadIntercept(cdf::ReadStream* src, int64_t size,
                                             std::vector<ReportProgressRequest> requests)
    : src_(src), size_(size), lastUpdates_(requests.size()), progUpdates_(std::move(requests)) {}

Result<size_t> ProgressReadIntercept::Read(char* buf, size_t n) {
  auto r = src_->Read(buf, n);
  auto now = std::chrono::steady_clock::now();
  if (r.ok()) transferred_ += static_cast<int64_t>(*r);
  for (size_t i = 0; i < progUpdates_.size(); ++i) {
    bool due = transferred_ >= size_ || !lastUpdates_[i] || now - *lastUpdates_[i] > progUpdates_[i].Interval;
    if (!due) continue;
    if (progUpdates_[i].Callback) progUpdates_[i].Callback(transferred_, size_, now);
    lastUpdates_[i] = now;
  }
  return r;
}

namespace {

FileInfo InfoOf(const std::string& path, const cdf::FileStat& st) {
  FileMode mode = st.Perm & 0777;
  if (st.IsDir) mode |= kModeDir;
  return FileInfo(util::BasePath(path), st.Size, mode, st.ModTime);
}

}  // namespace

Error CopyFile(const std::string& src_path, const cdf::FileSystem& src_fs, const std::string& dst_path,
               const cdf::FileSystem& dst_fs, const std::vector<ReportProgressRequest>& requests) {
  message::Metadata md = {{"srcFilePath", src_path}, {"dstFilePath", dst_path}};
  auto fail = [&](const char* key, const Error& cause, message::Metadata extra = {}) -> Error {
    auto all = md;
    all.insert(extra.begin(), extra.end());
    return message::WithCause(message::WithMetadata(message::New(key), all), cause);
  };

  auto dst = dst_fs.OpenFile(dst_path, O_WRONLY | O_CREAT | O_EXCL, 0744);
  if (!dst.ok()) {
    if (dst_fs.Exists(dst_path)) {
      return errors::New("destination file " + dst_path + " already exists. Will not move file");
    }
    return fail("engine.conductor.file_transfer.CREATE_DEST_FILE", dst.error(),
                {{"parentDir", util::DirPath(dst_path)}});
  }
  // From here on the destination is ours: a failure removes it so that a
  // retry is not refused as "already exists".
  auto discard = [&](Error err) {
    (*dst)->Close();
    dst_fs.Remove(dst_path);
    return err;
  };

  auto src = src_fs.Open(src_path);
  if (!src.ok()) return discard(fail("engine.conductor.file_transfer.OPEN_SRC_FILE", src.error()));
  auto st = (*src)->Stat();
  if (!st.ok()) {
    (*src)->Close();
    return discard(fail("common.UNKNOWN_ERROR", st.error()));
  }

  ProgressReadIntercept in(src->get(), st->Size, requests);
  std::vector<char> buf(size_t{256} << 10);
  Error copy_err;
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n.ok()) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto err = (*dst)->Write(buf.data(), *n)) {
      copy_err = err;
      break;
    }
  }
  (*src)->Close();
  if (copy_err) return discard(fail("engine.conductor.file_transfer.COPY_CONTENTS", copy_err));
  (*dst)->Close();
  return nullptr;
}

Error genericTargetFilesystem::CopyFromHost(const std::string& host_path, const std::string& target_path,
                                            const std::vector<ReportProgressRequest>& requests) {
  return CopyFile(host_path, *hostFS, target_path, *targetFS, requests);
}

Error genericTargetFilesystem::CreateDirTree(const std::string& path, FileMode mode) {
  return targetFS->MkdirAll(path, static_cast<mode_t>(mode & 07777));
}

Error genericTargetFilesystem::CreateEmptyFile(const std::string& path, FileMode mode) {
  return targetFS->WriteFile(path, "", static_cast<mode_t>(mode & 07777));
}

Result<FileInfo> genericTargetFilesystem::FileStat(const std::string& path) {
  auto st = targetFS->Stat(path);
  if (!st.ok()) return st.error();
  return InfoOf(path, *st);
}

Error genericTargetFilesystem::RemoveDirTree(const std::string& path) { return vfsutils::RemoveAll(*targetFS, path); }

Result<std::string> FileHandler::ReadHostFile(const std::string& path) const {
  return HostFS->ReadFile(path, std::numeric_limits<int64_t>::max());
}

}  // namespace lumetra::conductor
