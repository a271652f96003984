#pragma once
// Reads made under a commit's subject lock fetch nothing from other servers,
// so a slow server never holds up the next writer of that subject. While a
// PrefetchedReads is reading for a store on a thread, a read of that store
// there that would fetch answers with the outcome of the fetch made before
// the lock was taken; for a subject not fetched yet it answers that the
// subject is not held, and notes it. The commit then releases the lock,
// fetches what was noted (storing it as any read does) and validates again.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quillet/base/errors.hpp"
#include "quillet/model/subject.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet {

class Db;

namespace detail {

class PrefetchedReads {
 public:
  explicit PrefetchedReads(const Db& db) : db_(db) {}
  PrefetchedReads(const PrefetchedReads&) = delete;
  PrefetchedReads& operator=(const PrefetchedReads&) = delete;

  // Reads of the store on this thread answer from `reads` while it lives.
  class Reading {
   public:
    explicit Reading(PrefetchedReads& reads) : outer_(std::exchange(current_, &reads)) {}
    ~Reading() { current_ = outer_; }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    PrefetchedReads* outer_;
  };

  // What answers the reads of `db` on this thread that would fetch, if anything.
  static PrefetchedReads* current(const Db& db) {
    return current_ && &current_->db_ == &db ? current_ : nullptr;
  }

  // The outcome of the subject's fetch; for a subject not fetched yet, a
  // not-found error, and the subject is noted.
  Result<Resource> answer(const Subject& subject) {
    if (auto fetched = outcomes_.find(subject.to_string()); fetched != outcomes_.end()) return fetched->second;
    missed_.push_back(subject);
    return std::unexpected(QuilletError::not_found(subject.to_string() + " is not held here and is fetched first"));
  }

  // Whether a read noted a subject since the last fetch_missed.
  bool missed() const { return !missed_.empty(); }

  // Reads each noted subject through `read` (the store's own read, which
  // fetches) and keeps its outcome.
  template <class Read>
  void fetch_missed(Read read) {
    for (const Subject& subject : std::exchange(missed_, {}))
      if (!outcomes_.contains(subject.to_string())) outcomes_.emplace(subject.to_string(), read(subject));
  }

 private:
  static inline thread_local PrefetchedReads* current_ = nullptr;
  const Db& db_;
  std::map<std::string, Result<Resource>> outcomes_;
  std::vector<Subject> missed_;
};

}  // namespace detail
}  // namespace quillet
