// Fake AppKit, WebKit, Foundation and UserNotifications classes, registered at run time with
// GCC's Objective-C runtime, for the macOS glue's tests.
//
// Every message a fake object does not implement is recorded (receiver, selector, the first four
// integer or pointer arguments) and answered by a generic rule: "setX:" stores its argument as
// property "x", a selector that starts with "init" returns the receiver, any other selector
// returns property of its own name (nil when unset). The classes whose behaviour a test needs
// (strings, menus, the notification centre's completion handlers, content worlds) implement
// their methods. Fake objects are counted (retain, release) but never freed, so a test can read
// what the glue set on an object it has already released.
//
// Threads: the recorder is locked; blocks kept by the notification centre may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

using Obj = void*;

// Registers the classes once per process; idempotent.
void install();

struct Call {
  Obj receiver;
  std::string selector;
  std::uintptr_t args[4];
};
std::vector<Call> calls(std::string_view selector);
void clear_calls();

Obj make(const char* class_name);  // [[C alloc] init], +1
Obj class_object(const char* class_name);
Obj string(std::string_view text);  // a +1 NSString
std::string text(Obj string);       // "" for nil
std::string class_name(Obj object);
long references(Obj object);

void set(Obj object, const std::string& property, Obj value);
Obj get(Obj object, const std::string& property);

// The pixels a fake NSBitmapImageRep handed out through bitmapData.
std::vector<std::uint8_t> bitmap_pixels(Obj rep);

// The items of a fake NSMenu, in order.
std::vector<Obj> menu_items(Obj menu);

// The completion blocks the notification centre kept (copied), oldest first; the caller owns
// the returned copies: call them, then release each exactly once.
std::vector<void*> take_kept_blocks();
void call_error_block(void* block, Obj error);                  // void (^)(NSError*)
void call_bool_error_block(void* block, bool flag, Obj error);  // void (^)(BOOL, NSError*)
void call_object_block(void* block, Obj object);                // void (^)(id)
void release_block(void* block);

// Main-queue work posted through dispatch_async_f; runs it on the calling thread.
std::size_t drain_main_queue();
// The fake NSApplication's run: runs main-queue work as it arrives until its stop: is sent.
void run_main_loop();
void stop_main_loop();
void set_default_action_identifier(Obj identifier);

// A block literal as the system hands one to a delegate (a decision, reply or completion
// handler): a stack literal with copy and dispose helpers that counts its calls, the arguments
// of the last call (read as two integer or pointer arguments), and how often it was copied to
// the heap and how often such a copy was disposed of.
struct BlockProbe {
  BlockProbe();
  BlockProbe(const BlockProbe&) = delete;
  BlockProbe& operator=(const BlockProbe&) = delete;
  const void* block() const { return &literal; }

  int calls = 0;
  std::uintptr_t first = 0;
  std::uintptr_t second = 0;
  int copies = 0;
  int disposals = 0;

  struct Literal {
    void* isa;
    int flags;
    int reserved;
    void (*invoke)(void*, std::uintptr_t, std::uintptr_t);
    const void* descriptor;
    BlockProbe* probe;
  } literal;
};

}  // namespace fake
