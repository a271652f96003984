// Usage: db_commit_child <store path> <agent private key>
// Opens the store (seeding it when needed) and applies commits in a loop, each creating one resource
// under "quillet:crash-parent"; after every fourth commit it flushes and
// prints the subjects of the commits made durable, one per line. Runs until
// it is killed.
#include <cstdio>
#include <string>
#include <vector>

#include "quillet/db/db.hpp"
#include "quillet/kv/file_kv_store.hpp"

int main(int argc, char** argv) {
  using namespace quillet;
  if (argc != 3) return 2;
  auto opened = db::FileKvStore::new_file_with_policy(argv[1], db::CompactionPolicy{0, 0.3, false});
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  auto store = Db::open(Db::from_kv(argv[1], opened->store, std::nullopt));
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    return 1;
  }
  auto agent = Agent::new_from_private_key("crash", argv[2]);
  if (!agent) return 1;
  (*store)->set_default_agent(*agent);
  std::vector<std::string> pending;
  for (int i = 0;; ++i) {
    auto made = (*store)->create_resource("https://quillet.dev/classes/Folder", "quillet:crash-parent",
                                       "n" + std::to_string(i));
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().message.c_str());
      return 1;
    }
    pending.push_back(*made);
    if (pending.size() < 4) continue;
    if (auto flushed = (*store)->flush(); !flushed) return 1;
    for (const auto& subject : pending) std::printf("%s\n", subject.c_str());
    std::fflush(stdout);
    pending.clear();
  }
}
