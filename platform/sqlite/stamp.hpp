// What was read from a database file (or from any file), kept for as long as what it was
// read from stays the same: a stamp of what has been committed to a database, and a small
// cache of values by key and by the version of their source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace tovira::platform::sqlite {

// A stamp of what has been committed to the database file at `path`: two equal stamps of one
// path mean that no transaction was committed to the file in between, by any connection of
// this process or of another one, and that the file at the path was not replaced. 0 when
// nothing is there. A state that cannot be read (the file busy with a commit, unreadable)
// gives a stamp never given before, so whoever keys a cache on it reads again. Costs a stat
// and a read of the file's header, through a connection kept for the purpose.
uint64_t committed_stamp(const std::filesystem::path& path);

// While one lives on a thread, each path's stamp is taken once there: the first stamp of a
// path within it is the stamp of every later ask. For one piece of work that reads several
// things of one database (a turn's preparation): it sees the database as it was at its first
// look, and a commit made meanwhile is seen by the next piece of work.
class StampScope {
 public:
  StampScope();
  ~StampScope();
  StampScope(const StampScope&) = delete;
  StampScope& operator=(const StampScope&) = delete;

 private:
  StampScope* outer_;
};

// Values kept by key, each with the version of its source it was read at (a database's
// stamp, a file's state, ...): `get` gives the kept value while the source's version is the
// one given now, and reads it again otherwise. The version must be taken before the read,
// so that a change during the read leaves a version that the next `get` does not find. A
// read that fails is not kept. The oldest entries go first once `capacity` are kept.
template <typename Value>
class ReadCache {
 public:
  explicit ReadCache(std::size_t capacity = 16) : capacity_(capacity) {}

  // `read` gives an expected (or optional) of Value; a copy of the kept value is given in
  // the same type.
  template <typename Read>
  std::invoke_result_t<Read&> get(const std::string& key, const std::string& version, Read&& read) {
    return get(
        key, version, [](const Value&) { return false; }, std::forward<Read>(read));
  }

  // As `get`, but a value kept at another version of its source is first offered to
  // `confirm`, which tells whether it still holds at the version given now (a cheaper look
  // at the part of the source it came from); it is then kept at this version and given.
  // `confirm` runs outside the cache's lock, after the version was taken, as `read` does.
  template <typename Confirm, typename Read>
  std::invoke_result_t<Read&> get(const std::string& key, const std::string& version, Confirm&& confirm, Read&& read) {
    using Out = std::invoke_result_t<Read&>;
    std::shared_ptr<const Value> offered;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->key == key) {
          if (it->version == version) {
            std::shared_ptr<const Value> kept = it->value;
            entries_.splice(entries_.begin(), entries_, it);
            return Out(std::in_place, *kept);
          }
          offered = it->value;
          break;
        }
    }
    if (offered && confirm(static_cast<const Value&>(*offered))) {
      keep(key, version, offered);
      return Out(std::in_place, *offered);
    }
    Out made = read();
    if (made) keep(key, version, std::make_shared<const Value>(*made));
    return made;
  }

  // Forgets every value: tests, and callers that changed the source themselves.
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string key;
    std::string version;
    std::shared_ptr<const Value> value;
  };
  void keep(const std::string& key, const std::string& version, std::shared_ptr<const Value> value) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->key == key) {
        entries_.erase(it);
        break;
      }
    entries_.push_front(Entry{key, version, std::move(value)});
    while (entries_.size() > capacity_) entries_.pop_back();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
};

// The version of a database file for ReadCache: its path and its committed stamp.
std::string database_version(const std::filesystem::path& path);

}  // namespace tovira::platform::sqlite
