#include "platform/thread_kept.hpp"

#include <algorithm>
#include <vector>

namespace platform {
namespace {

// The calling thread's ThreadKepts. Made by the first of them, so it is
// destroyed after every one of them when the thread ends.
std::vector<ThreadKept*>& of_thread() {
  thread_local std::vector<ThreadKept*> kept;
  return kept;
}

}  // namespace

ThreadKept::ThreadKept(std::function<void()> let_go) : let_go_(std::move(let_go)) { of_thread().push_back(this); }

ThreadKept::~ThreadKept() { std::erase(of_thread(), this); }

void let_go_of_thread_kept() {
  for (ThreadKept* kept : of_thread()) kept->let_go_();
}

}  // namespace platform
