// The Objective-C runtime's C interface, the Block ABI and the plain geometry structs, declared
// here rather than taken from a system header: the macOS code of the platform layer
// (shell/platform/macos) and the backend's glue (shell/macos/glue) include only this file, their
// seams and the freestanding part of the standard library, so they compile for macOS without an
// SDK.
//
// Every declaration names a symbol the runtime or a system framework exports under this exact
// name; the darwin build checks the objects' imports against an allowlist.
//
// Threads: the runtime functions may be called on any thread; what a message may do on which
// thread is the receiving class's rule (AppKit and WebKit: main thread).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct objc_object;
struct objc_class;
struct objc_selector;
struct objc_protocol;

using id = objc_object*;
using Class = objc_class*;
using SEL = objc_selector*;
using IMP = void (*)(void);
using ObjcBool = signed char;  // BOOL on x86-64 macOS

Class objc_getClass(const char* name);
SEL sel_registerName(const char* name);
Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extra_bytes);
void objc_registerClassPair(Class cls);
ObjcBool class_addMethod(Class cls, SEL name, IMP implementation, const char* types);
objc_protocol* objc_getProtocol(const char* name);
ObjcBool class_addProtocol(Class cls, objc_protocol* protocol);

// Declared without a prototype of its own: every call site casts it to the method's real type
// (receiver, selector, then the arguments), which is how the runtime expects to be called.
void objc_msgSend(void);

// Main-queue dispatch (libdispatch's C interface).
struct dispatch_queue_s;
extern dispatch_queue_s _dispatch_main_q;
void dispatch_async_f(dispatch_queue_s* queue, void* context, void (*work)(void* context));

// Block ABI (the block runtime's C interface).
extern void* _NSConcreteStackBlock[32];
void* _Block_copy(const void* block);
void _Block_release(const void* block);

}  // extern "C"

namespace shell::platform::macos::objc {

// Sends `name` to `receiver` with the method's exact argument and result types. Only methods
// that return void, a scalar, a pointer or an object are sent this way: a struct result larger
// than two registers takes another entry point on x86-64, and no method used here returns one.
template <class R = id, class... Args>
inline R send(const void* receiver, SEL name, Args... args) {
  using Fn = R (*)(const void*, SEL, Args...);
  return reinterpret_cast<Fn>(&::objc_msgSend)(receiver, name, args...);
}

inline SEL sel(const char* name) {
  return ::sel_registerName(name);
}
inline Class cls(const char* name) {
  return ::objc_getClass(name);
}
inline id as_id(Class c) {
  return reinterpret_cast<id>(c);
}

// [[cls alloc] init]: a +1 reference, nil when the class is missing.
inline id make(const char* class_name) {
  Class c = cls(class_name);
  if (c == nullptr) return nullptr;
  return send(send(as_id(c), sel("alloc")), sel("init"));
}

inline void release(id object) {
  if (object != nullptr) send<void>(object, sel("release"));
}
inline id retain(id object) {
  return object != nullptr ? send(object, sel("retain")) : nullptr;
}

// Owns one reference; released when dropped.
class Owned {
public:
  Owned() = default;
  explicit Owned(id adopted) : object_(adopted) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : object_(other.take()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      release(object_);
      object_ = other.take();
    }
    return *this;
  }
  ~Owned() { release(object_); }

  id get() const { return object_; }
  id take() {
    id o = object_;
    object_ = nullptr;
    return o;
  }
  explicit operator bool() const { return object_ != nullptr; }

private:
  id object_ = nullptr;
};

inline constexpr unsigned long utf8_encoding = 4;  // NSUTF8StringEncoding

// A +1 NSString holding a copy of the UTF-8 bytes `data`, `size` long; nil without NSString.
inline Owned string(const char* data, std::size_t size) {
  Class c = cls("NSString");
  if (c == nullptr) return Owned();
  id s = send(as_id(c), sel("alloc"));
  return Owned(send(s, sel("initWithBytes:length:encoding:"), static_cast<const void*>(data),
                    static_cast<unsigned long>(size), utf8_encoding));
}

// An NSAutoreleasePool for work done off AppKit's own loop (calls on other threads).
class Pool {
public:
  Pool() : pool_(make("NSAutoreleasePool")) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    if (pool_ != nullptr) send<void>(pool_, sel("drain"));
  }

private:
  id pool_;
};

// Geometry as AppKit passes it (CGFloat is double on 64-bit).
struct NSPoint {
  double x, y;
};
struct NSSize {
  double width, height;
};
struct NSRect {
  NSPoint origin;
  NSSize size;
};

// The Block ABI: a literal's layout, its descriptor with copy and dispose helpers and a type
// signature, and the flag bits that announce them.
inline constexpr int block_has_copy_dispose = 1 << 25;
inline constexpr int block_has_signature = 1 << 30;

struct BlockDescriptor {
  unsigned long reserved;
  unsigned long size;
  void (*copy)(void* destination, const void* source);
  void (*dispose)(const void* block);
  const char* signature;
};

struct BlockHeader {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(void);
  const BlockDescriptor* descriptor;
};

// Calls a block the system handed us, with its parameters' exact types.
template <class... Args>
inline void call_block(const void* block, Args... args) {
  if (block == nullptr) return;
  const auto* header = static_cast<const BlockHeader*>(block);
  using Fn = void (*)(const void*, Args...);
  reinterpret_cast<Fn>(header->invoke)(block, args...);
}

}  // namespace shell::platform::macos::objc
