// oneTBB's parallel calls, with the ordering they guarantee shown to ThreadSanitizer.
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#if defined(__SANITIZE_THREAD__)
#define VZ_TBB_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VZ_TBB_ANNOTATE 1
#endif
#endif

#ifdef VZ_TBB_ANNOTATE
#include <sanitizer/tsan_interface.h>
#endif

namespace vz {

// The library hands a task to a worker and reports its end to the caller
// through its own atomics and futex waits, which the thread sanitizer does
// not see when the library is not built with it. A parallel call here marks
// those edges itself: each task object is released by the caller once it is
// built and acquired, through its own address (which needs no read), at the
// start of each body; each body releases the call's end, which the caller
// acquires before it returns. So what the caller did before the call happens
// before every body, every body happens before the return, and no body gains
// an edge to another body that the library does not give. Outside the
// sanitizer all of this is nothing.
namespace parallel_detail {

inline void release([[maybe_unused]] const void* at) {
#ifdef VZ_TBB_ANNOTATE
  __tsan_release(const_cast<void*>(at));
#endif
}

inline void acquire([[maybe_unused]] const void* at) {
#ifdef VZ_TBB_ANNOTATE
  __tsan_acquire(const_cast<void*>(at));
#endif
}

// Where the bodies of one call report their end; acquired when it goes.
struct End {
  char mark = 0;
  End() = default;
  End(const End&) = delete;
  End& operator=(const End&) = delete;
  ~End() { acquire(&mark); }
};

// One body as the library sees it, kept by reference by the library's
// parallel_for and parallel_invoke.
template <class Fn>
struct Task {
  Fn& fn;
  End& end;
  template <class... Args>
  void operator()(Args&&... args) const {
    acquire(this);
    struct Leave {
      End& end;
      ~Leave() { release(&end.mark); }
    } leave{end};
    fn(std::forward<Args>(args)...);
  }
};

}  // namespace parallel_detail

// fn(i) for each i in [first, last), as ::tbb::parallel_for.
template <class Index, class Fn>
void parallel_for(Index first, Index last, Fn&& fn) {
  parallel_detail::End end;
  const parallel_detail::Task<std::remove_reference_t<Fn>> task{fn, end};
  parallel_detail::release(&task);
  ::tbb::parallel_for(first, last, task);
}

// Each of fns, as ::tbb::parallel_invoke.
template <class... Fns>
void parallel_invoke(Fns&&... fns) {
  parallel_detail::End end;
  const std::tuple<parallel_detail::Task<std::remove_reference_t<Fns>>...> tasks{{fns, end}...};
  std::apply([](const auto&... task) { (parallel_detail::release(&task), ...); }, tasks);
  std::apply([](const auto&... task) { ::tbb::parallel_invoke(task...); }, tasks);
}

}  // namespace vz
