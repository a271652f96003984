#pragma once
// Class and property definitions as read from the store, kept so that a
// commit does not read and decode the same few definitions (the classes it
// checks, the properties it sets) on every save.
//
// An entry is dropped as soon as a write reaches one of the rows it was read
// from (its property map, CRDT snapshot or drive hint): every write of the
// store goes through its value codec, which tells the cache of each row it
// wrote. A read that a write may have overtaken keeps nothing: the cache's
// generation, taken before the read, must be unchanged when its outcome is
// kept. An entry also holds only for the lens index it was read under.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "quillet/resources/store_services.hpp"
#include "quillet/resources/schema.hpp"

namespace quillet::db {

class SchemaCache {
 public:
  // Entries beyond this many are not kept: a store has a few dozen
  // definitions a commit reads.
  static constexpr std::size_t kMaxEntries = 512;

  // Where the writes stand; taken before a read whose outcome may be kept.
  std::uint64_t generation() const;

  // The definition of `subject` read under `lenses`, when kept.
  std::optional<Class> find_class(std::string_view subject, const LensIndex* lenses) const;
  std::optional<Property> find_property(std::string_view subject, const LensIndex* lenses) const;

  // Keeps the definition of `subject`, read from the rows of `key` under
  // `lenses` by a read that began at `read_at`; nothing when a write came
  // since.
  void keep(std::string subject, std::string key, std::uint64_t read_at,
            std::shared_ptr<const LensIndex> lenses, Class schema);
  void keep(std::string subject, std::string key, std::uint64_t read_at,
            std::shared_ptr<const LensIndex> lenses, Property schema);

  // A write reached the rows of `key`, or of every key.
  void forget(std::string_view key);
  void forget_all();

  std::size_t size() const;

 private:
  using Schema = std::variant<Class, Property>;
  struct Entry {
    std::string key;
    std::shared_ptr<const LensIndex> lenses;
    Schema schema;
  };

  template <typename T>
  std::optional<T> find(std::string_view subject, const LensIndex* lenses) const;
  void keep_entry(std::string name, std::uint64_t read_at, Entry entry);

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  // By subject text and kind ('c' or 'p' after a NUL).
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quillet::db
