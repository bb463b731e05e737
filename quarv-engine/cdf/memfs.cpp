/*
 * Models a file system in memory as a map from cleaned absolute paths to nodes. The Add methods
 * all store through Put, which fills in missing parent folders. The reading methods first pass
 * their path through Resolve, which walks it element by element, follows links and returns the key
 * of an existing node, and then look that key up. Errors carry the operation name, the path as the
 * caller gave it and a system error code. Permissions and owners are stored and reported but not
 * enforced.
 */
#include "quarv-engine/cdf/memfs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::cdf {
namespace {

constexpr int kMaxLinkHops = 40;

// A relative path is taken from the root, so "a/b" and "/a/b" name the same node.
std::string AbsClean(const std::string& path) {
  return util::CleanPath(util::IsAbsPath(path) ? path : "/" + path);
}

// The elements of a path, empty ones and "." dropped.
std::deque<std::string> Elements(const std::string& path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string e = path.substr(start, end - start);
    if (!e.empty() && e != ".") out.push_back(std::move(e));
    start = end + 1;
  }
  return out;
}

// The root already ends in a slash, and a second one would give a key that matches no node.
std::string Child(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

}  // namespace

// The root must exist from the start: Put stops before it when adding parents, and Resolve returns
// "/" without looking it up.
MemModelFileSystem::MemModelFileSystem() { nodes_["/"] = Node{Kind::Dir, 0755, CurrentUser(), ""}; }

uid_t MemModelFileSystem::CurrentUser() { return ::getuid(); }

// Walks up from the parent, so "/a/b/c" adds "/a/b" and then "/a" if they are missing. Parents
// already present keep their permissions and owner. A node at the path itself is replaced, and
// links on the way are not followed.
void MemModelFileSystem::Put(const std::string& path, Node node) {
  const std::string p = AbsClean(path);
  for (std::string dir = util::DirPath(p); dir != "/"; dir = util::DirPath(dir)) {
    if (nodes_.find(dir) == nodes_.end()) nodes_[dir] = Node{Kind::Dir, 0755, CurrentUser(), ""};
  }
  nodes_[p] = std::move(node);
}

void MemModelFileSystem::AddDir(const std::string& path, mode_t perm, std::optional<uid_t> owner) {
  Put(path, Node{Kind::Dir, perm, owner, ""});
}

void MemModelFileSystem::AddFile(const std::string& path, std::string content, mode_t perm,
                                 std::optional<uid_t> owner) {
  Put(path, Node{Kind::File, perm, owner, std::move(content)});
}

void MemModelFileSystem::AddSpecial(const std::string& path, mode_t perm, std::optional<uid_t> owner) {
  Put(path, Node{Kind::Special, perm, owner, ""});
}

void MemModelFileSystem::AddSymlink(const std::string& path, std::string target) {
  // The target is stored as written and need not exist; it is interpreted when a path is resolved.
  Put(path, Node{Kind::Symlink, 0777, CurrentUser(), std::move(target)});
}

// rest holds the elements still to walk and cur the folder reached. If "/a/l" links to "../d",
// then "/a/l/f" reaches "/a" with "..", "d" and "f" left, and ends at "/d/f".
Result<std::string> MemModelFileSystem::Resolve(const std::string& op, const std::string& path,
                                                bool follow_last) const {
  std::deque<std::string> rest = Elements(AbsClean(path));
  std::string cur = "/";
  int hops = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    // The path given was cleaned before the walk, so a ".." met here comes from a link target. It
    // applies to the folder really reached.
    if (name == "..") {
      cur = util::DirPath(cur);
      continue;
    }
    const std::string next = Child(cur, name);
    auto it = nodes_.find(next);
    if (it == nodes_.end()) return util::NewSysError(op, path, ENOENT);
    const Node& n = it->second;
    // A link in the middle is followed in every case, the last one only on request, which lets
    // Lstat describe the link itself.
    if (n.kind == Kind::Symlink && (!rest.empty() || follow_last)) {
      // Forty links are followed and the next one fails, so a link to itself ends in ELOOP instead
      // of looping forever.
      if (++hops > kMaxLinkHops) return util::NewSysError(op, path, ELOOP);
      std::deque<std::string> target = Elements(n.data);
      rest.insert(rest.begin(), target.begin(), target.end());
      // An absolute target restarts at the root. A relative one continues from cur, which is still
      // the folder holding the link.
      if (util::IsAbsPath(n.data)) cur.assign(1, '/');
      continue;
    }
    // Only the last element may be something other than a folder.
    if (!rest.empty() && n.kind != Kind::Dir) return util::NewSysError(op, path, ENOTDIR);
    cur = next;
  }
  return cur;
}

FileStat MemModelFileSystem::StatOf(const Node& n) const {
  FileStat st;
  st.IsDir = n.kind == Kind::Dir;
  st.IsSymlink = n.kind == Kind::Symlink;
  st.IsRegular = n.kind == Kind::File;
  // For a link this is the length of its target text, as lstat reports it; folders get a fixed
  // size.
  st.Size = n.kind == Kind::Dir ? 4096 : static_cast<int64_t>(n.data.size());
  st.Perm = n.perm & 07777;
  st.Owner = n.owner;
  return st;
}

Result<FileStat> MemModelFileSystem::Stat(const std::string& path) const {
  auto p = Resolve("stat", path, true);
  if (!p.ok()) return p.error();
  return StatOf(nodes_.at(*p));
}

Result<FileStat> MemModelFileSystem::Lstat(const std::string& path) const {
  auto p = Resolve("lstat", path, false);
  if (!p.ok()) return p.error();
  return StatOf(nodes_.at(*p));
}

Result<std::vector<DirEntry>> MemModelFileSystem::ReadDir(const std::string& path) const {
  auto p = Resolve("open", path, true);
  if (!p.ok()) return p.error();
  if (nodes_.at(*p).kind != Kind::Dir) return util::NewSysError("readdirent", path, ENOTDIR);
  // The trailing slash keeps "/ab" out of a listing of "/a".
  const std::string prefix = *p == "/" ? "/" : *p + "/";
  std::vector<DirEntry> out;
  // The map is ordered by path, so the children come in name order except
  // that a child's own descendants sort between siblings; they are skipped.
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end(); ++it) {
    const std::string& key = it->first;
    if (key.compare(0, prefix.size(), prefix) != 0) break;
    std::string name = key.substr(prefix.size());
    // An empty name is the root's own key, met when the root is listed; a slash marks a deeper
    // descendant.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    // Links are not followed here, so a link to a folder is listed as not being a folder.
    out.push_back(DirEntry{std::move(name), it->second.kind == Kind::Dir});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

Result<std::string> MemModelFileSystem::RealPath(const std::string& path) const {
  return Resolve("realpath", path, true);
}

Result<std::string> MemModelFileSystem::ReadFile(const std::string& path, int64_t limit) const {
  auto p = Resolve("open", path, true);
  if (!p.ok()) return p.error();
  const Node& n = nodes_.at(*p);
  if (n.kind == Kind::Dir) return util::NewSysError("read", path, EISDIR);
  // Links were resolved above, so this is reached for special nodes.
  if (n.kind != Kind::File) return util::NewSysError("read", path, EINVAL);
  // Content of exactly limit bytes is returned; longer content is refused whole, not cut.
  if (static_cast<int64_t>(n.data.size()) > limit) return util::NewSysError("read", path, EFBIG);
  return n.data;
}

}  // namespace lumetra::cdf
