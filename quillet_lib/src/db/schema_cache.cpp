/*
 * Keeps decoded classes and properties in memory, shared between threads under one mutex. A reader
 * that misses takes the generation, reads the schema from elsewhere and offers it back with that
 * generation. Forgetting raises the generation, so a schema read before a change cannot be kept
 * after it.
 */
#include "quillet/db/schema_cache.hpp"

#include <iterator>

namespace quillet::db {
namespace {

template <typename T>
std::string entry_name(std::string_view subject) {
  // The suffix keeps a class and a property of the same subject apart, and makes the std::get in
  // find always match the stored type.
  std::string name(subject);
  name.push_back('\0');
  name.push_back(std::is_same_v<T, Class> ? 'c' : 'p');
  return name;
}

}  // namespace

std::uint64_t SchemaCache::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

template <typename T>
std::optional<T> SchemaCache::find(std::string_view subject, const LensIndex* lenses) const {
  const std::string name = entry_name<T>(subject);
  std::lock_guard lock(mutex_);
  auto found = entries_.find(name);
  // Lens indexes are compared by address. The entry shares ownership of its index, so that address
  // cannot be reused while the entry lives.
  if (found == entries_.end() || found->second.lenses.get() != lenses) return std::nullopt;
  return std::get<T>(found->second.schema);
}

std::optional<Class> SchemaCache::find_class(std::string_view subject, const LensIndex* lenses) const {
  return find<Class>(subject, lenses);
}

std::optional<Property> SchemaCache::find_property(std::string_view subject, const LensIndex* lenses) const {
  return find<Property>(subject, lenses);
}

void SchemaCache::keep_entry(std::string name, std::uint64_t read_at, Entry entry) {
  std::lock_guard lock(mutex_);
  if (read_at != generation_) return;
  // A full cache turns new names away instead of evicting, but still replaces an entry it holds.
  if (entries_.size() >= kMaxEntries && !entries_.contains(name)) return;
  entries_.insert_or_assign(std::move(name), std::move(entry));
}

void SchemaCache::keep(std::string subject, std::string key, std::uint64_t read_at,
                       std::shared_ptr<const LensIndex> lenses, Class schema) {
  keep_entry(entry_name<Class>(subject), read_at, Entry{std::move(key), std::move(lenses), std::move(schema)});
}

void SchemaCache::keep(std::string subject, std::string key, std::uint64_t read_at,
                       std::shared_ptr<const LensIndex> lenses, Property schema) {
  keep_entry(entry_name<Property>(subject), read_at, Entry{std::move(key), std::move(lenses), std::move(schema)});
}

void SchemaCache::forget(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Raised even when no entry matches, since a read under way may hold the old schema.
  ++generation_;
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.key == key; });
}

void SchemaCache::forget_all() {
  std::lock_guard lock(mutex_);
  ++generation_;
  entries_.clear();
}

std::size_t SchemaCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quillet::db
