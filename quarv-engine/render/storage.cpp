/*
 * Keeps the open sessions in a map under one mutex, storage_lock_, and gives each session its own
 * read-write lock. A lookup copies the shared access under the mutex, releases it, and then takes
 * the read hold, so waiting for one session does not block the others. A close takes the write
 * lock first and the mutex just for short checks of the map; the entry is erased after the
 * session's Close has returned.
 */
#include "quarv-engine/render/storage.h"

#include <cstdlib>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"

namespace lumetra::render {

WriterPreferringRWLock::WriterPreferringRWLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Under glibc the plain writer-preferring kind still lets readers pass a waiting writer; this
  // kind queues them. In return, a thread with a read hold must not block for a second one: a
  // writer waiting in between would stop both.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&lock_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringRWLock::~WriterPreferringRWLock() { pthread_rwlock_destroy(&lock_); }
void WriterPreferringRWLock::RLock() { pthread_rwlock_rdlock(&lock_); }
bool WriterPreferringRWLock::TryRLock() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
void WriterPreferringRWLock::RUnlock() { pthread_rwlock_unlock(&lock_); }
void WriterPreferringRWLock::Lock() { pthread_rwlock_wrlock(&lock_); }
void WriterPreferringRWLock::Unlock() { pthread_rwlock_unlock(&lock_); }

Error SessionStorage::AddRenderSession(std::shared_ptr<Session> session) {
  if (!session) return errors::New("session is nil");
  std::string id = session->ID();
  std::lock_guard<std::mutex> lk(storage_lock_);
  if (sessions_.count(id) > 0) return errors::New("session with id '" + id + "' already exists in storage");
  sessions_.emplace(id, std::make_shared<SessionAccess>(std::move(session)));
  return nullptr;
}

Result<std::shared_ptr<SessionAccess>> SessionStorage::GetSessionByID(const std::string& id) {
  std::shared_ptr<SessionAccess> access;
  {
    std::lock_guard<std::mutex> lk(storage_lock_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) access = it->second;
  }
  if (!access) {
    return message::WithCause(
        message::WithMetadata(message::New("engine.render.session.UNKNOWN_SESSION"), {{"sessionID", id}}),
        errors::New("session with id '" + id + "' does not exist"));
  }
  // Taken after storage_lock_ is released: a close needs that mutex while it has the write lock,
  // so waiting here with it would deadlock both.
  access->m.RLock();
  return access;
}

void SessionStorage::CloseRenderSession(const std::string& id) {
  std::shared_ptr<SessionAccess> access;
  {
    std::lock_guard<std::mutex> lk(storage_lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    access = it->second;
  }
  // Waits until each read hold has ended, so a caller that still has one itself would wait
  // forever.
  access->m.Lock();
  {
    // A close that ran meanwhile already took the session down.
    std::lock_guard<std::mutex> lk(storage_lock_);
    // The pointer is compared as well, since the ID may by now belong to a newly registered
    // session.
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second != access) {
      access->m.Unlock();
      return;
    }
  }
  logging::ProcessLogger()->WithField("Id", id).Info("closing render session");
  // Runs without storage_lock_, so a slow Close does not hold up other sessions. The entry is
  // still in the map, which keeps the ID taken until the close is done.
  if (access->S) access->S->Close();
  {
    std::lock_guard<std::mutex> lk(storage_lock_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second == access) sessions_.erase(it);
  }
  access->m.Unlock();
}

void SessionStorage::CloseAllRenderSessions() {
  // Works on a copy of the IDs, because CloseRenderSession locks the mutex again and erases from
  // the map.
  for (const auto& id : GetAllSessionIds()) CloseRenderSession(id);
}

bool SessionStorage::SessionRegistered(const std::string& id) {
  std::lock_guard<std::mutex> lk(storage_lock_);
  return sessions_.count(id) > 0;
}

std::vector<std::string> SessionStorage::GetAllSessionIds() {
  std::lock_guard<std::mutex> lk(storage_lock_);
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& [id, _] : sessions_) ids.push_back(id);
  return ids;
}

size_t SessionStorage::SessionCount() {
  std::lock_guard<std::mutex> lk(storage_lock_);
  return sessions_.size();
}

}  // namespace lumetra::render
