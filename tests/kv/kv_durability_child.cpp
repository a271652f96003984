// Usage: kv_durability_child <store path> <rows>
// Opens the store, inserts <rows> rows into plugin_meta ("key-N" -> "value-N"),
// flushes, prints "flushed" on standard output and then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quillet/kv/file_kv_store.hpp"

int main(int argc, char** argv) {
  using namespace quillet::db;
  if (argc != 3) return 2;
  auto opened = FileKvStore::new_file_with_policy(argv[1], CompactionPolicy{0, 0.3, false});
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  KvStore& kv = *opened->store;
  int rows = std::stoi(argv[2]);
  for (int i = 0; i < rows; ++i) {
    auto n = std::to_string(i);
    if (!kv.insert(Tree::PluginMeta, "key-" + n, "value-" + n)) return 1;
  }
  if (auto flushed = kv.flush(); !flushed) {
    std::fprintf(stderr, "%s\n", flushed.error().message.c_str());
    return 1;
  }
  std::printf("flushed\n");
  std::fflush(stdout);
  for (;;) pause();
}
