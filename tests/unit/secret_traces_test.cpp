/*
 * Plants a marker byte in vector registers, and in the stack frame of a call that has returned,
 * then calls wipe_secret_traces() and checks that no marker is left in what is read back. The
 * register half exists only on x86-64 and picks its instructions by what the CPU supports. The
 * stack half is left out under AddressSanitizer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "run/secret_traces.h"

namespace {

constexpr unsigned char kMark = 0x5a;

bool holds_mark(const unsigned char* bytes, size_t size) {
  for (size_t i = 0; i < size; i++)
    if (bytes[i] == kMark) return true;
  return false;
}

}  // namespace

#if defined(__x86_64__)

// Every register a string function may leave a secret in.
TEST(SecretTraces, ClearsVectorRegisters) {
  alignas(64) unsigned char mark[64];
  std::memset(mark, kMark, sizeof mark);
  // Row n takes register n, or 16 + n for high, so ymm5 goes to byte 5 * 32 = 160 and zmm20 to 4 *
  // 64 = 256. Both arrays start zeroed, so rows no register is stored into can't show the mark.
  alignas(64) unsigned char low[16][32] = {};
  alignas(64) unsigned char high[16][64] = {};
  const bool avx = __builtin_cpu_supports("avx");
  const bool avx512 = __builtin_cpu_supports("avx512f");
  if (avx512) {
    asm volatile(
        "vmovdqu64 (%0), %%zmm16\n\tvmovdqa64 %%zmm16, %%zmm17\n\tvmovdqa64 %%zmm16, %%zmm20\n\t"
        "vmovdqa64 %%zmm16, %%zmm24\n\tvmovdqa64 %%zmm16, %%zmm31" ::"r"(mark) : "memory");
  }
  if (avx) {
    asm volatile("vmovdqu (%0), %%ymm0\n\tvmovdqa %%ymm0, %%ymm5\n\tvmovdqa %%ymm0, %%ymm15" ::"r"(mark)
                 : "xmm0", "xmm5", "xmm15", "memory");
  } else {
    asm volatile("movdqu (%0), %%xmm0\n\tmovdqa %%xmm0, %%xmm5\n\tmovdqa %%xmm0, %%xmm15" ::"r"(mark)
                 : "xmm0", "xmm5", "xmm15", "memory");
  }
  wipe_secret_traces();
  if (avx) {
    asm volatile("vmovdqu %%ymm0, 0(%0)\n\tvmovdqu %%ymm5, 160(%0)\n\tvmovdqu %%ymm15, 480(%0)" ::"r"(low) : "memory");
  } else {
    asm volatile("movdqu %%xmm0, 0(%0)\n\tmovdqu %%xmm5, 160(%0)\n\tmovdqu %%xmm15, 480(%0)" ::"r"(low) : "memory");
  }
  if (avx512) {
    asm volatile(
        "vmovdqu64 %%zmm16, 0(%0)\n\tvmovdqu64 %%zmm17, 64(%0)\n\tvmovdqu64 %%zmm20, 256(%0)\n\t"
        "vmovdqu64 %%zmm24, 512(%0)\n\tvmovdqu64 %%zmm31, 960(%0)" ::"r"(high) : "memory");
  }
  EXPECT_FALSE(holds_mark(&low[0][0], sizeof low));
  EXPECT_FALSE(holds_mark(&high[0][0], sizeof high));
}

#endif

#if !defined(__SANITIZE_ADDRESS__)

namespace {

// Where a call's frame left its bytes; read after it returned.
uintptr_t left_at = 0;
constexpr size_t kLeftBytes = 8 * 1024;

// Must not be inlined: the array has to lie in a frame that is gone by the time the test reads it.
// The volatile stores keep the compiler from dropping writes nobody reads here.
[[gnu::noinline]] void leave_mark_on_stack() {
  volatile unsigned char local[kLeftBytes];
  for (size_t i = 0; i < kLeftBytes; i++) local[i] = kMark;
  left_at = reinterpret_cast<uintptr_t>(&local[0]);
}

}  // namespace

// A sanitized build keeps locals off the stack, so only the plain one shows
// what a returned call leaves there.
TEST(SecretTraces, WipesWhatReturnedCallsLeftOnTheStack) {
  leave_mark_on_stack();
  const auto* left = reinterpret_cast<const volatile unsigned char*>(left_at);
  size_t marked = 0;
  for (size_t i = 0; i < kLeftBytes; i++) marked += left[i] == kMark;
  // Later use of the stack may overwrite part of the frame, so more than 4096 of the 8192 bytes is
  // enough. Without this check a count of zero after the wipe could pass with nothing ever
  // planted.
  ASSERT_GT(marked, kLeftBytes / 2) << "the mark was not left where the test looks";
  wipe_secret_traces();
  marked = 0;
  for (size_t i = 0; i < kLeftBytes; i++) marked += left[i] == kMark;
  EXPECT_EQ(marked, 0u);
}

#endif
