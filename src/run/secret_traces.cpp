#include "run/secret_traces.h"

#include <alloca.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// Deeper than anything the command line and the logon call through.
constexpr size_t kDeadStackBytes = 64 * 1024;

#if defined(__x86_64__)

// The register sets the system saves and restores for the process (XCR0),
// so the instructions that clear them do not fault.
uint64_t enabled_register_sets() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return 0;
  uint32_t low = 0, high = 0;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<uint64_t>(high) << 32) | low;
}

bool has_avx512f() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_AVX512F);
}

constexpr uint64_t kSseAvx = 0x06;        // XMM and the upper halves of YMM
constexpr uint64_t kAvx512 = 0xe0;        // opmasks, upper ZMM0-15, ZMM16-31

// Out of line, so that nothing of the caller's is held in a register here.
[[gnu::noinline]] void clear_vector_registers() {
  const uint64_t sets = enabled_register_sets();
  if ((sets & (kSseAvx | kAvx512)) == (kSseAvx | kAvx512) && has_avx512f()) {
    // ZMM16-31 are out of reach of VZEROALL; the compiler never uses them
    // without AVX-512 code of its own, so they need no clobbers.
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::: "memory");
  }
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if ((sets & kSseAvx) == kSseAvx && __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_AVX)) {
    // With AVX-512 this clears ZMM0-15 whole.
    asm volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                 "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
  } else {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
              "xmm12", "xmm13", "xmm14", "xmm15", "memory");
  }
}

#else

// Elsewhere the registers are left as they are.
void clear_vector_registers() {}

#endif

// Half the stack limit at most, so a small one is never overrun.
size_t dead_stack_bytes() {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kDeadStackBytes;
  return limit.rlim_cur / 2 < kDeadStackBytes ? limit.rlim_cur / 2 : kDeadStackBytes;
}

[[gnu::noinline]] void wipe_dead_stack(size_t bytes) {
  void* below = alloca(bytes);
  explicit_bzero(below, bytes);
}

}  // namespace

void wipe_secret_traces() {
  // Registers first: the calls that wipe the stack save them again.
  clear_vector_registers();
  wipe_dead_stack(dead_stack_bytes());
}
