// A per-thread object that does not keep its module loaded.
//
// A thread_local object with a destructor keeps the shared library it lives
// in mapped until its thread ends (the C++ runtime pins the module for the
// destructor's sake), so a library that a program unloads on the thread that
// used it would stay loaded, its unload handler never run. A ThreadSlot keeps
// the object behind a thread-specific key instead: it is made on a thread's
// first use and freed when that thread ends. When the module goes (its static
// objects are destroyed, at unload or exit) the key is deleted, so no
// thread's end calls into it any more, and every object still held, of any
// thread, is freed with it: the slot keeps a list of the objects it made.
// An object may therefore be destroyed on another thread than its own, once
// no thread runs in the module. Lookups cost no system call; a thread's first
// use and its end take one lock.
#pragma once

#include <pthread.h>

#include <cstdlib>
#include <new>

namespace winsim {

template <typename T>
class ThreadSlot {
 public:
  ThreadSlot() {
    if (pthread_key_create(&key_, &thread_ended) != 0) abort();
  }
  ~ThreadSlot() {
    // First the key, so no thread's end destroys an object from now on; a
    // thread ending meanwhile finds its object taken below and leaves it.
    pthread_key_delete(key_);
    Node* mine = nullptr;
    pthread_mutex_lock(&lock_);
    gone_ = true;
    for (Node** at = &all_; *at;) {
      Node* n = *at;
      if (n->owner != this) {
        at = &n->next;
        continue;
      }
      *at = n->next;
      n->next = mine;
      mine = n;
    }
    pthread_mutex_unlock(&lock_);
    while (mine) {
      Node* next = mine->next;
      delete mine;
      mine = next;
    }
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // This thread's object, made on first use. Asked for while the module
  // goes, after the key is gone, it is one object in static storage, shared
  // and never freed, so nothing of it is left on the heap once the module
  // is unloaded.
  T& get() {
    if (gone_) return late();
    if (void* p = pthread_getspecific(key_)) return static_cast<Node*>(p)->value;
    Node* made = new Node{T(), this, nullptr};
    pthread_mutex_lock(&lock_);
    made->next = all_;
    all_ = made;
    pthread_mutex_unlock(&lock_);
    pthread_setspecific(key_, made);
    return made->value;
  }

 private:
  struct Node {
    T value;
    ThreadSlot* owner;
    Node* next;
  };

  // A thread's end: its object is destroyed here unless the slot's
  // destructor has already taken it (found by address, never read before).
  static void thread_ended(void* p) {
    pthread_mutex_lock(&lock_);
    Node** at = &all_;
    while (*at && *at != p) at = &(*at)->next;
    Node* n = *at;
    if (n) *at = n->next;
    pthread_mutex_unlock(&lock_);
    delete n;
  }
  static T& late() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const made = new (storage) T();
    return *made;
  }

  // Shared by every slot of this type, so a thread's end, which knows only
  // its object, can find it; neither needs destroying, so both outlive the
  // slots and serve a thread ending while one goes.
  static inline pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  static inline Node* all_ = nullptr;

  pthread_key_t key_;
  bool gone_ = false;
};

}  // namespace winsim
