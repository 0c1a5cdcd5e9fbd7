// The memory of a thrown exception, for the links of the tool that hold the C++ runtime.
//
// The runtime's own allocator of exceptions keeps an emergency pool of 73 KB for throws that
// find malloc empty, taken from the heap by a static constructor at every start. The tool's
// throws are its error reports, which come seldom, yet each toggle paid the pool's heap pages
// (the toggle took 0.985 to 0.987 times as long without it, bench/process/run.sh). Defined here,
// these functions keep the runtime's allocator, and with it the pool, out of the link; their own
// reserve for an empty malloc is two slots of zero-filled static memory, which costs a page
// only when a throw needs it.
//
// A throw that finds neither malloc nor a slot ends in std::terminate, as the runtime's own
// allocator does when its pool is spent: the tool's terminate handler then reports the run out
// of memory.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "runtime/runtime.h"

namespace __cxxabiv1 {
struct __cxa_refcounted_exception;
struct __cxa_dependent_exception;
}  // namespace __cxxabiv1

using __cxxabiv1::__cxa_dependent_exception;
using __cxxabiv1::__cxa_refcounted_exception;

extern "C" {
// The runtime's own start of a thrown object's header, which lies just before the object;
// exported by the runtime, though its header does not declare it.
__cxa_refcounted_exception* __cxa_init_primary_exception(void* object, std::type_info* type,
                                                         void (*destroy)(void*)) noexcept;
void* __cxa_allocate_exception(std::size_t size) noexcept;
void __cxa_free_exception(void* object) noexcept;
__cxa_dependent_exception* __cxa_allocate_dependent_exception() noexcept;
void __cxa_free_dependent_exception(__cxa_dependent_exception* exception) noexcept;
}

namespace {

// Every block is aligned as the runtime aligns its header.
constexpr std::size_t kAlignment = alignof(std::max_align_t);
// More than the header takes on any of the runtime's targets (128 bytes on x86-64).
constexpr std::size_t kMostHeader = 256;

// The size of the runtime's header in front of a thrown object, asked of the runtime itself
// rather than copied from its private definition: it writes a header in front of a scratch
// object and says where that header starts.
std::size_t header_size() noexcept {
  static const std::size_t size = [] {
    alignas(kAlignment) std::array<std::byte, 2 * kMostHeader> scratch{};
    std::byte* const object = scratch.data() + kMostHeader;
    const auto* header = reinterpret_cast<const std::byte*>(
        __cxa_init_primary_exception(object, const_cast<std::type_info*>(&typeid(int)), nullptr));
    if (header < scratch.data() || header >= object)
      std::terminate();
    return static_cast<std::size_t>(object - header);
  }();
  return size;
}

// The dependent exception of std::rethrow_exception has a header's fields, with a pointer to
// the exception it stands for in the place of the count; twice a header holds it with room.
std::size_t dependent_size() noexcept {
  return 2 * header_size();
}

// For a throw that finds malloc empty: a slot for each exception the tool can have in flight at
// once (an error report, and the one that a failure while handling it raises), each large enough
// for a header and the largest exception it throws.
constexpr std::size_t kSlotSize = 1536;
constexpr std::size_t kSlotCount = 2;
static_assert(sizeof(zanth::runtime::RunTimeError) + kMostHeader <= kSlotSize);
// The slots lie in the large zero-filled data, which the link places after all the rest: among
// the small data, they moved variables that every start touches onto pages of their own (a
// toggle took 0.980 times as long with them out of the way).
using Slot = std::array<std::byte, kSlotSize>;
alignas(kAlignment)
    [[gnu::section(".lbss.zanth_exception_reserve")]] std::array<Slot, kSlotCount> reserve;
std::array<std::atomic<bool>, kSlotCount> slot_taken;

void* take_slot(std::size_t size) noexcept {
  if (size > kSlotSize)
    return nullptr;
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    if (!slot_taken[slot].exchange(true, std::memory_order_acquire))
      return reserve[slot].data();
  }
  return nullptr;
}

// Gives back a slot or a block of malloc's.
void release(void* block) noexcept {
  const auto* const at = static_cast<const std::byte*>(block);
  const std::byte* const first = reserve.front().data();
  if (at >= first && at < first + sizeof reserve) {
    const auto slot = static_cast<std::size_t>(at - first) / kSlotSize;
    slot_taken[slot].store(false, std::memory_order_release);
    return;
  }
  std::free(block);
}

// A zero-filled block of `size` bytes, from malloc or else from the reserve.
void* zeroed_block(std::size_t size) noexcept {
  void* block = std::calloc(1, size);
  if (block == nullptr) {
    block = take_slot(size);
    if (block == nullptr)
      std::terminate();
    std::memset(block, 0, size);
  }
  return block;
}

}  // namespace

extern "C" {

void* __cxa_allocate_exception(std::size_t size) noexcept {
  const std::size_t header = header_size();
  if (size > SIZE_MAX - header)
    std::terminate();
  return static_cast<std::byte*>(zeroed_block(header + size)) + header;
}

void __cxa_free_exception(void* object) noexcept {
  release(static_cast<std::byte*>(object) - header_size());
}

__cxa_dependent_exception* __cxa_allocate_dependent_exception() noexcept {
  return static_cast<__cxa_dependent_exception*>(zeroed_block(dependent_size()));
}

void __cxa_free_dependent_exception(__cxa_dependent_exception* exception) noexcept {
  release(exception);
}

}  // extern "C"
