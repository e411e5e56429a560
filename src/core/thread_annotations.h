// Lock annotations read by clang's thread-safety analysis (-Wthread-safety); other compilers see
// nothing. A member marked GUARDED_BY(mu_) may only be touched with mu_ held, and a function marked
// REQUIRES(mu_) only called so: the lock order written beside a class's locks is then checked on
// every build of the analysis rather than trusted to names and comments.
#pragma once

#if defined(__clang__)
#define DOVRIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DOVRIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DOVRIK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DOVRIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DOVRIK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DOVRIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DOVRIK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DOVRIK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DOVRIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DOVRIK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DOVRIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DOVRIK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DOVRIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DOVRIK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) DOVRIK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DOVRIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DOVRIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DOVRIK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) DOVRIK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DOVRIK_THREAD_ANNOTATION(no_thread_safety_analysis)
