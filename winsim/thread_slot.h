// A per-thread object that does not keep its module loaded.
//
// A thread_local object with a destructor keeps the shared library it lives
// in mapped until its thread ends (the C++ runtime pins the module for the
// destructor's sake), so a library that a program unloads on the thread that
// used it would stay loaded, its unload handler never run. A ThreadSlot keeps
// the object behind a thread-specific key instead: it is made on a thread's
// first use and freed when that thread ends. When the module goes (its static
// objects are destroyed, at unload or exit) the key is deleted, so no
// thread's end calls into it any more, and the calling thread's own object is
// freed with it. Lookups cost no system call.
#pragma once

#include <pthread.h>

#include <cstdlib>
#include <new>

namespace winsim {

template <typename T>
class ThreadSlot {
 public:
  ThreadSlot() {
    if (pthread_key_create(&key_, &destroy) != 0) abort();
  }
  ~ThreadSlot() {
    destroy(pthread_getspecific(key_));
    pthread_setspecific(key_, nullptr);
    pthread_key_delete(key_);
    gone_ = true;
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // This thread's object, made on first use. Asked for while the module
  // goes, after the key is gone, it is one object in static storage, shared
  // and never freed, so nothing of it is left on the heap once the module
  // is unloaded.
  T& get() {
    if (gone_) return late();
    if (void* p = pthread_getspecific(key_)) return *static_cast<T*>(p);
    T* made = new T();
    pthread_setspecific(key_, made);
    return *made;
  }

 private:
  static void destroy(void* p) { delete static_cast<T*>(p); }
  static T& late() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const made = new (storage) T();
    return *made;
  }
  pthread_key_t key_;
  bool gone_ = false;
};

}  // namespace winsim
