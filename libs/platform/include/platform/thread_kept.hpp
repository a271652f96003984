// What a thread keeps from one call to the next to make the next one cheaper
// (a compressor, a buffer that keeps its storage, the last results), and one
// way to let go of all of it on that thread.
//
// Such a thread_local object holds a ThreadKept made with the function that
// empties it; let_go_of_thread_kept() runs those of the calling thread. A
// thread that works in bursts (a store's task between its players' saves)
// calls it once the burst is over: what it kept for the next call is worth
// nothing while no call comes, and the next call after it only starts cold.
// Only the owning thread touches its objects, so nothing here locks.
#pragma once

#include <functional>
#include <utility>

namespace platform {

class ThreadKept {
 public:
  // Registers `let_go` with the calling thread. The ThreadKept must live and
  // die on that thread (be a member of a thread_local object); `let_go` runs
  // only there, and leaves the object usable, only colder.
  explicit ThreadKept(std::function<void()> let_go);
  ~ThreadKept();
  ThreadKept(const ThreadKept&) = delete;
  ThreadKept& operator=(const ThreadKept&) = delete;

 private:
  friend void let_go_of_thread_kept();
  std::function<void()> let_go_;
};

// A value a thread keeps from one call to the next, such as a buffer that
// keeps its storage: let go of by putting a new T in its place (the old one
// and all it holds freed). A member of a thread_local object, or one itself.
template <class T>
struct ThreadKeptValue {
  T value{};
  ThreadKept kept{[this] {
    T fresh{};
    std::swap(value, fresh);
  }};
};

// Runs the function of every ThreadKept of the calling thread, the first made
// first. Call platform::return_free_memory_soon() after it for the freed
// memory to go back to the system.
void let_go_of_thread_kept();

}  // namespace platform
