#pragma once
// The daemon's open render sessions by ID. Readers (queries) hold a session
// from lookup until Done; closing a session waits for them, and once a close
// waits, new readers of that session wait behind it, so a stream of queries
// cannot starve a close.

#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/session.h"

namespace lumetra::render {

// A read-write lock that prefers writers: once a writer waits, new readers
// wait too.
class WriterPreferringRWLock {
 public:
  WriterPreferringRWLock();
  ~WriterPreferringRWLock();
  WriterPreferringRWLock(const WriterPreferringRWLock&) = delete;
  WriterPreferringRWLock& operator=(const WriterPreferringRWLock&) = delete;
  void RLock();
  // Takes a read hold only when that needs no wait.
  bool TryRLock();
  void RUnlock();
  void Lock();
  void Unlock();

 private:
  pthread_rwlock_t lock_;
};

// One registered session and its lock. Shared by the storage and by every
// reader that looked it up, so it outlives its removal from the storage
// while a reader still has it.
class SessionAccess {
 public:
  explicit SessionAccess(std::shared_ptr<Session> s) : S(std::move(s)) {}
  const std::shared_ptr<Session> S;
  // Ends the read hold taken by GetSessionByID; once per lookup.
  void Done() { m.RUnlock(); }
  // Takes one more read hold only when that needs no wait (no close holds
  // or waits for the session); true when taken, to be ended with Done.
  bool TryHold() { return m.TryRLock(); }

 private:
  friend class SessionStorage;
  WriterPreferringRWLock m;
};

class SessionStorage {
 public:
  // "session with id '<id>' already exists in storage" when taken.
  Error AddRenderSession(std::shared_ptr<Session> session);
  // The session with its read hold taken (waiting while a close holds or
  // waits for it); "session with id '<id>' does not exist".
  Result<std::shared_ptr<SessionAccess>> GetSessionByID(const std::string& id);
  // Waits for the readers, closes the session and unregisters it; an
  // unknown ID is ignored.
  void CloseRenderSession(const std::string& id);
  // Closes every session registered now, one after the other.
  void CloseAllRenderSessions();
  bool SessionRegistered(const std::string& id);
  std::vector<std::string> GetAllSessionIds();
  size_t SessionCount();

 private:
  std::mutex storage_lock_;
  std::map<std::string, std::shared_ptr<SessionAccess>> sessions_;
};

}  // namespace lumetra::render
