// Clang's thread-safety attributes. With -Wthread-safety the compiler checks
// that a field marked GUARDED_BY is touched only with its lock held, that a
// function marked REQUIRES is called only so, and that every lock taken is
// given back. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define KV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION(x)
#endif

// A class that is a lock; the name shows in the compiler's messages.
#ifndef CAPABILITY
#define CAPABILITY(x) KV_THREAD_ANNOTATION(capability(x))
#endif

// A class whose object holds a lock from its construction to its end.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY KV_THREAD_ANNOTATION(scoped_lockable)
#endif

// A field touched only with lock x held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) KV_THREAD_ANNOTATION(guarded_by(x))
#endif

// A pointer whose target is touched only with lock x held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) KV_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// Lock order: this lock is taken before (after) the ones named.
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) KV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) KV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

// A function called only with the locks named held.
#ifndef REQUIRES
#define REQUIRES(...) KV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) KV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif

// A function that takes (gives back) the locks named, or its own object.
#ifndef ACQUIRE
#define ACQUIRE(...) KV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) KV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) KV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif

// A function called only without the locks named held (it takes them).
#ifndef EXCLUDES
#define EXCLUDES(...) KV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// A function that checks at run time that the lock is held.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) KV_THREAD_ANNOTATION(assert_capability(x))
#endif

// A function that returns the lock named.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) KV_THREAD_ANNOTATION(lock_returned(x))
#endif

// A function the analysis leaves alone; say why where it is used.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
