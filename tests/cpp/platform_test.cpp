#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "support/platform.h"

namespace platform = vornik::pre_processor::platform;

namespace {

// Which pages of [base, base + pages * page) are resident.
std::vector<bool> resident(void* base, std::size_t pages, std::size_t page) {
  std::vector<unsigned char> flags(pages);
  EXPECT_EQ(::mincore(base, pages * page, flags.data()), 0);
  std::vector<bool> out;
  for (unsigned char f : flags) out.push_back((f & 1) != 0);
  return out;
}

}  // namespace

// Committing a range that starts and ends inside pages commits exactly the
// whole pages within it, and changes no byte, whether its page was written
// before or not.
TEST(Platform, CommitPagesCommitsTheWholePagesInsideAndKeepsTheirBytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 16;
  void* map = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<unsigned char*>(map);
  base[page + 5] = 0xA5;  // page 1 written before
  const std::vector<bool> before = resident(base, kPages, page);
  ASSERT_TRUE(before[1]);
  ASSERT_FALSE(before[2]);

  // From inside page 0 to inside page 14: pages 1 to 13 are whole.
  if (!platform::commit_pages(base + 100, 14 * page - 60)) {
    ::munmap(map, kPages * page);
    GTEST_SKIP() << "this kernel cannot commit pages ahead of use";
  }
  const std::vector<bool> after = resident(base, kPages, page);
  for (std::size_t k = 1; k <= 13; ++k) EXPECT_TRUE(after[k]) << "page " << k;
  EXPECT_FALSE(after[0]);
  EXPECT_FALSE(after[14]);
  EXPECT_FALSE(after[15]);
  for (std::size_t at = 0; at < 14 * page; ++at) ASSERT_EQ(base[at], at == page + 5 ? 0xA5 : 0) << at;
  EXPECT_TRUE(platform::commit_pages(base + 1, 10));  // no whole page: nothing to do
  ::munmap(map, kPages * page);
}
