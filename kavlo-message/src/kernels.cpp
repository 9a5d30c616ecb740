// The choice of SIMD kernel, made once per process from the CPU, or forced by the build.
#include "kernels.hpp"

#include "kavlo/message/tokenizer.hpp"

namespace kavlo::message {
namespace kernels {
namespace {

KernelId detect_kernel() noexcept {
#if defined(KAVLO_FORCE_KERNEL)
    constexpr auto forced = static_cast<KernelId>(KAVLO_FORCE_KERNEL);
#if KAVLO_X86_64
    // A forced AVX2 kernel on a CPU without it would fault; SSE2 stands in (the tests notice).
    if (forced == KernelId::avx2 && !cpu_has_avx2()) return KernelId::sse2;
#else
    static_assert(forced == KernelId::scalar, "only the scalar kernel exists on this architecture");
#endif
    return forced;
#elif KAVLO_X86_64
    return cpu_has_avx2() ? KernelId::avx2 : KernelId::sse2;
#else
    return KernelId::scalar;
#endif
}

}  // namespace

const KernelId ACTIVE_KERNEL = detect_kernel();

}  // namespace kernels

const char* active_kernel_name() noexcept { return kernels::kernel_name(kernels::active_kernel()); }

const char* forced_kernel_name() noexcept {
#if defined(KAVLO_FORCE_KERNEL_NAME)
    return KAVLO_FORCE_KERNEL_NAME;
#else
    return nullptr;
#endif
}

}  // namespace kavlo::message
