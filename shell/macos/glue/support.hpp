// Helpers shared by the glue's translation units: strings across the seam, class registration,
// autorelease pools and the completion blocks handed to the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include <shell/macos/seam.hpp>
#include <shell/platform/macos/objc.hpp>

namespace shell::macos {
namespace objc = ::shell::platform::macos::objc;
}  // namespace shell::macos

namespace shell::macos::detail {

using objc::as_id;
using objc::cls;
using objc::Owned;
using objc::sel;
using objc::send;

using objc::Pool;
using objc::utf8_encoding;

// The host the glue reports to; set by app_start before anything can call back.
Host& host();

// A +1 NSString holding a copy of `text`.
inline Owned make_string(Text text) {
  return objc::string(text.data, text.size);
}

// The UTF-8 bytes of an NSString, valid while the string lives unchanged; empty for nil.
inline Text text_of(id string) {
  if (string == nullptr) return {};
  const char* bytes = send<const char*>(string, sel("UTF8String"));
  if (bytes == nullptr) return {};
  return Text{bytes,
              send<unsigned long>(string, sel("lengthOfBytesUsingEncoding:"), utf8_encoding)};
}

inline bool is_true(ObjcBool value) {
  return value != 0;
}

struct Method {
  const char* selector;
  IMP implementation;
  const char* types;
};

// Registers `name` as a subclass of NSObject with `methods`, adopting each protocol of
// `protocols` that the runtime knows; once per process (a class already registered under that
// name is returned as it is). Nil when NSObject is missing or the pair cannot be allocated.
Class define_class(const char* name, const Method* methods, std::size_t method_count,
                   const char* const* protocols, std::size_t protocol_count);

template <class F>
inline IMP imp(F* function) {
  return reinterpret_cast<IMP>(function);
}

// The capture of a completion block we hand to the system: a take-once slot for one answer,
// shared by the stack literal and every copy the system makes, freed with the last of them. When
// the last one goes without the block having been called, the slot reports `dropped`.
struct Completion {
  int references = 1;
  int taken = 0;
  void* context = nullptr;
  void (*done)(void* context, Outcome outcome) = nullptr;
  void (*answer)(void* context, Outcome outcome, Permission permission) = nullptr;

  bool take() { return __atomic_exchange_n(&taken, 1, __ATOMIC_ACQ_REL) == 0; }
  void finish(Outcome outcome, Permission permission) {
    if (done != nullptr) done(context, outcome);
    if (answer != nullptr) answer(context, outcome, permission);
  }
  void retain() { __atomic_add_fetch(&references, 1, __ATOMIC_RELAXED); }
  void release() {
    if (__atomic_sub_fetch(&references, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (take()) finish(Outcome::dropped, Permission::denied);
    delete this;
  }
};

struct CompletionBlock {
  objc::BlockHeader header;
  Completion* completion;
};

// The copy and dispose helpers of every completion block: each copy holds one reference.
void completion_copy(void* destination, const void* source);
void completion_dispose(const void* block);

// A descriptor for completion blocks of one type signature; must have static storage, since
// the system's copies point at it.
constexpr objc::BlockDescriptor completion_descriptor(const char* signature) {
  return objc::BlockDescriptor{0, sizeof(CompletionBlock), &completion_copy, &completion_dispose,
                               signature};
}

// A stack block literal around a new Completion. The literal's own reference is dropped when
// this goes out of scope; a system that keeps the block copies it first.
class CompletionLiteral {
public:
  CompletionLiteral(Completion* completion, void (*invoke)(void),
                    const objc::BlockDescriptor& descriptor)
      : block_{{&_NSConcreteStackBlock, objc::block_has_copy_dispose | objc::block_has_signature, 0,
                invoke, &descriptor},
               completion} {}
  CompletionLiteral(const CompletionLiteral&) = delete;
  CompletionLiteral& operator=(const CompletionLiteral&) = delete;
  ~CompletionLiteral() { block_.completion->release(); }

  const void* block() const { return &block_; }

private:
  CompletionBlock block_;
};

inline Completion* completion_of(const void* block) {
  return static_cast<const CompletionBlock*>(block)->completion;
}

}  // namespace shell::macos::detail
