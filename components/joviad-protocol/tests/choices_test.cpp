// Pins the decisions of choices.hpp: a change here breaks stored data or
// peers, so these tests must only ever change together with a migration.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "joviad/protocol/choices.hpp"
#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/profiles/profile_key.hpp"

namespace joviad::protocol {
namespace {

TEST(Choices, ProfileKeyTagNeverChanges) {
  EXPECT_EQ(choices::kProfileKeyDomainTag, "joviad per-game key v1.0");
  // Golden keys computed outside this code from the tag above.
  EXPECT_EQ(profile_key("my-game", "local:abc"), "84f61b0a306c574782b3c18ecf482dd7");
  EXPECT_EQ(profile_key("", ""), "39ea1a8a623b45e08d79f4420a8e0474");
}

TEST(Choices, UuidErrorPositionsCountFromOne) {
  EXPECT_EQ(choices::kUuidErrorIndexBase, 1u);
  const auto bad = PlayerId::parse("g7e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid character: found `g` at 1");
}

// Makes every getrandom call of this process fail with ENOSYS; false when
// the system refuses the filter.
bool break_random_source() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Whether a child process may install the filter (some sandboxes refuse).
bool can_break_random_source() {
  const pid_t child = fork();
  if (child == 0) _exit(break_random_source() ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(ChoicesDeathTest, RandomFailureStopsTheProcess) {
  ASSERT_EQ(choices::kOnRandomFailure, choices::RandomFailure::Abort);
  if (!can_break_random_source()) GTEST_SKIP() << "seccomp filters are not allowed here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        if (break_random_source()) (void)PlayerId::new_id();
      },
      "getrandom");
}

}  // namespace
}  // namespace joviad::protocol
