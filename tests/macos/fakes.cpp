/*
 * Stands in for the Objective-C classes that macOS glue code talks to, so that tests can run it
 * and inspect the result. install() registers the classes with the runtime and points the
 * forwarding hook at generic(), which handles messages without a method of their own. Instances
 * carry no data: their text, properties, items and pixels sit in a Record found by object address.
 * Those records, the call log and the kept completion blocks share one State behind one mutex.
 * Tests call install() first, run the glue, then query the log, properties and reference counts,
 * and fire the kept blocks themselves.
 */
#include "fakes.hpp"

#include <Block.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

extern "C" IMP (*__objc_msg_forward2)(id, SEL);
extern "C" void* _NSConcreteStackBlock[32];

namespace fake {
namespace {

struct Record {
  std::string class_name;
  // Starts at one because alloc hands its caller an owned object; a record first made for a class
  // object starts at one too.
  long references = 1;
  std::string text;
  // Raw machine words: an object pointer, an integer or a flag, depending on who stored it.
  // Objects put here are not retained.
  std::map<std::string, std::uintptr_t> properties;
  std::vector<Obj> items;
  std::vector<std::uint8_t> pixels;
};

struct State {
  // Recursive because locked functions call others that lock again: release_object() holds it
  // while calling record() and log_call(), and world_named() while calling make().
  std::recursive_mutex mutex;
  std::unordered_map<Obj, std::unique_ptr<Record>> records;
  std::vector<Call> calls;
  std::vector<void*> kept_blocks;
  std::map<std::string, Obj> worlds;
};

State& state() {
  static State s;
  return s;
}

// Finds the record of an object or class, creating it on first use, so a class object can hold
// properties like an instance. The lock ends on return, so a caller that needs its use of the
// record guarded too must take the mutex beforehand. Nothing here erases records, which keeps the
// returned reference valid.
Record& record(Obj object) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  auto& r = s.records[object];
  if (!r) {
    r = std::make_unique<Record>();
    r->class_name = object_getClassName(static_cast<id>(object));
  }
  return *r;
}

void log_call(Obj receiver, SEL op, std::uintptr_t a = 0, std::uintptr_t b = 0,
              std::uintptr_t c = 0, std::uintptr_t d = 0) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  s.calls.push_back(Call{receiver, sel_getName(op), {a, b, c, d}});
}

// A name that was never stored reads as 0, so it can't be told apart from a stored null or zero.
std::uintptr_t property(Obj object, const std::string& name) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  auto& p = record(object).properties;
  auto it = p.find(name);
  return it == p.end() ? 0 : it->second;
}

void store(Obj object, const std::string& name, std::uintptr_t value) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  record(object).properties[name] = value;
}

// Any message a fake class does not implement.
std::uintptr_t generic(id self, SEL op, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c,
                       std::uintptr_t d) {
  log_call(self, op, a, b, c, d);
  const std::string name = sel_getName(op);
  const auto colons = std::count(name.begin(), name.end(), ':');
  // The size check leaves out a bare "set:", whose key would be empty and make key[0] meaningless.
  // A setter with two or more colons isn't stored; it falls through to the property lookup.
  if (name.size() > 4 && name.starts_with("set") && colons == 1 && name.back() == ':') {
    // For "setTitle:" (9 characters) this takes 5 characters from index 3, "Title", and the next
    // line makes it "title", the name the getter message will look up.
    std::string key = name.substr(3, name.size() - 4);
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    store(self, key, a);
    return 0;
  }
  if (name.starts_with("init")) return reinterpret_cast<std::uintptr_t>(self);
  return property(self, name);
}

template <class F>
IMP imp(F* function) {
  // Through void (*)(void), the one function type every other converts to without a warning.
  return reinterpret_cast<IMP>(reinterpret_cast<void (*)(void)>(function));
}

// The runtime calls this hook when a lookup finds no method, and jumps to the function it returns.
// The answer is the same for every receiver and selector.
IMP forward(id, SEL) {
  return imp(&generic);
}

// ---- NSObject
id alloc_object(Class cls, SEL) {
  id object = class_createInstance(cls, 0);
  record(object);
  return object;
}
id init_object(id self, SEL) {
  return self;
}
id retain_object(id self, SEL) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  ++record(self).references;
  return self;
}
// Only counts and logs. The object isn't freed at zero, so references() can still be read after
// the last release, and an excess release shows as a negative count.
void release_object(id self, SEL op) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  --record(self).references;
  log_call(self, op);
}
id autorelease_object(id self, SEL) {
  return self;
}
BOOL is_kind_of(id self, SEL, Class cls) {
  for (Class c = object_getClass(self); c != Nil; c = class_getSuperclass(c)) {
    if (c == cls) return YES;
  }
  return NO;
}
// Sees only methods really added to the class, so it answers NO for messages that generic() would
// still handle through forwarding.
BOOL responds_to(id self, SEL, SEL op) {
  return class_respondsToSelector(object_getClass(self), op);
}
void drain(id self, SEL op) {
  log_call(self, op);
}

// ---- NSString
id init_with_bytes(id self, SEL, const void* bytes, unsigned long length, unsigned long) {
  record(self).text.assign(static_cast<const char*>(bytes), length);
  return self;
}
// The pointer leads into the record's own text and holds until that text is changed.
const char* utf8_string(id self, SEL) {
  return record(self).text.c_str();
}
unsigned long length_of_bytes(id self, SEL, unsigned long) {
  return record(self).text.size();
}
BOOL is_equal_to_string(id self, SEL, id other) {
  return other != nil && record(self).text == record(other).text;
}

// ---- NSMenu, NSMenuItem
id menu_init_with_title(id self, SEL, id title) {
  store(self, "title", reinterpret_cast<std::uintptr_t>(title));
  return self;
}
void menu_add_item(id self, SEL op, id item) {
  log_call(self, op, reinterpret_cast<std::uintptr_t>(item));
  auto& s = state();
  std::lock_guard guard(s.mutex);
  record(self).items.push_back(item);
}
id item_init(id self, SEL, id title, SEL action, id key) {
  store(self, "title", reinterpret_cast<std::uintptr_t>(title));
  store(self, "action",
        reinterpret_cast<std::uintptr_t>(string(action != nullptr ? sel_getName(action) : "")));
  store(self, "keyEquivalent", reinterpret_cast<std::uintptr_t>(key));
  return self;
}
id separator_item(Class, SEL) {
  Obj item = make("NSMenuItem");
  store(item, "separator", 1);
  return static_cast<id>(item);
}

// ---- WKWebViewConfiguration, WKContentWorld
id configuration_init(id self, SEL) {
  store(self, "userContentController",
        reinterpret_cast<std::uintptr_t>(make("WKUserContentController")));
  store(self, "preferences", reinterpret_cast<std::uintptr_t>(make("WKPreferences")));
  return self;
}
// Returns the same object each time for the same key, so worlds can be compared by pointer. The
// lock covers lookup and creation together, so two threads can't create two worlds for one key.
id world_named(const std::string& name) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  auto& world = s.worlds[name];
  if (world == nullptr) {
    world = make("WKContentWorld");
    store(world, "name", reinterpret_cast<std::uintptr_t>(string(name)));
  }
  return static_cast<id>(world);
}
id world_with_name(Class, SEL, id name) {
  // The prefix keeps a world that is itself named "page" (key "named:page") apart from the page
  // world (key "page"). It also shows up in the world's "name" property.
  return world_named("named:" + text(name));
}
id page_world(Class, SEL) {
  return world_named("page");
}

// ---- NSApplication: run and stop: drive the main queue
void application_run(id self, SEL op) {
  // Logged before the loop is entered, so the call can already be seen by work that runs inside
  // it.
  log_call(self, op);
  run_main_loop();
}
void application_stop(id self, SEL op, id) {
  log_call(self, op);
  stop_main_loop();
}

// ---- NSAppleScript: executeAndReturnError: answers the class's "nextResult" (nil: an error)
id apple_script_execute(id self, SEL op, id* error) {
  log_call(self, op);
  // Read from the class, not from self, so a test can set the answer before the glue has created
  // its script object.
  id result = static_cast<id>(get(objc_getClass("NSAppleScript"), "nextResult"));
  if (result == nil && error != nullptr) *error = static_cast<id>(make("NSError"));
  return result;
}

// ---- NSStatusBar
id status_item_with_length(id self, SEL op, double) {
  log_call(self, op);
  Obj item = make("NSStatusItem");
  store(item, "button", reinterpret_cast<std::uintptr_t>(make("NSStatusBarButton")));
  return static_cast<id>(item);
}

// ---- NSBitmapImageRep: a buffer of width x height x 4 bytes
id bitmap_init(id self, SEL op, void* planes, long wide, long high, long bits) {
  log_call(self, op, reinterpret_cast<std::uintptr_t>(planes), static_cast<std::uintptr_t>(wide),
           static_cast<std::uintptr_t>(high), static_cast<std::uintptr_t>(bits));
  auto& s = state();
  std::lock_guard guard(s.mutex);
  record(self).pixels.assign(static_cast<std::size_t>(wide * high * 4), 0);
  return self;
}
// Hands out the live buffer, so what the glue draws lands in the record and bitmap_pixels() can
// copy it later. Running the init again may move the buffer.
unsigned char* bitmap_data(id self, SEL) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  return record(self).pixels.data();
}

// ---- UNUserNotificationCenter
void keep(const void* block) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  s.kept_blocks.push_back(_Block_copy(block));
}
void add_request(id self, SEL op, id request, const void* completion) {
  log_call(self, op, reinterpret_cast<std::uintptr_t>(request));
  keep(completion);
}
void request_authorization(id self, SEL op, unsigned long options, const void* completion) {
  log_call(self, op, options);
  keep(completion);
}
void get_settings(id self, SEL op, const void* completion) {
  log_call(self, op);
  keep(completion);
}
id request_with_identifier(Class, SEL op, id identifier, id content, id trigger) {
  Obj request = make("UNNotificationRequest");
  // Logged with the new request as receiver, not the class, so a test can get the request from the
  // call log. The trigger is only in the log, not among the properties.
  log_call(request, op, reinterpret_cast<std::uintptr_t>(identifier),
           reinterpret_cast<std::uintptr_t>(content), reinterpret_cast<std::uintptr_t>(trigger));
  store(request, "identifier", reinterpret_cast<std::uintptr_t>(identifier));
  store(request, "content", reinterpret_cast<std::uintptr_t>(content));
  return static_cast<id>(request);
}

Class define(const char* name, Class base) {
  Class c = objc_allocateClassPair(base, name, 0);
  objc_registerClassPair(c);
  return c;
}

// The types string gives the return type, then self, the selector and the arguments: "v@:@"
// returns nothing and takes one object.
void add(Class c, const char* selector, IMP function, const char* types) {
  class_addMethod(c, sel_registerName(selector), function, types);
}
void add_class_method(Class c, const char* selector, IMP function, const char* types) {
  // Class methods live on the metaclass, which is the class of the class object.
  class_addMethod(object_getClass(reinterpret_cast<id>(c)), sel_registerName(selector), function,
                  types);
}

// The leading fields of a block as the block ABI lays them out. Their order and sizes must not
// change, or invoke would be read from the wrong offset.
struct Layout {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(void);
};

template <class... Args>
void call_block(void* block, Args... args) {
  auto* layout = static_cast<Layout*>(block);
  // A block's function takes the block itself as a hidden first argument. Its signature is built
  // from the argument types as passed, so callers must pass exactly the types the block was
  // compiled with.
  reinterpret_cast<void (*)(void*, Args...)>(layout->invoke)(block, args...);
}

void probe_invoke(void* block, std::uintptr_t a, std::uintptr_t b) {
  BlockProbe* probe = static_cast<BlockProbe::Literal*>(block)->probe;
  ++probe->calls;
  probe->first = a;
  probe->second = b;
}
// Run by _Block_copy when the stack literal moves to the heap. Copying a heap block again only
// raises its count, so copies doesn't grow. Both literals point to one probe, which must outlive
// the heap copy.
void probe_copy(void* destination, const void* source) {
  auto* to = static_cast<BlockProbe::Literal*>(destination);
  to->probe = static_cast<const BlockProbe::Literal*>(source)->probe;
  ++to->probe->copies;
}
// Run when the last reference to a heap copy goes away, so copies equal to disposals means none is
// still held.
void probe_dispose(const void* block) {
  ++static_cast<const BlockProbe::Literal*>(block)->probe->disposals;
}
// The order is set by the block ABI: the copy and dispose helpers come before the signature, and
// the flags in the literal say that they are present.
struct ProbeDescriptor {
  unsigned long reserved;
  unsigned long size;
  void (*copy)(void*, const void*);
  void (*dispose)(const void*);
  const char* signature;
};
const ProbeDescriptor probe_descriptor{0, sizeof(BlockProbe::Literal), &probe_copy, &probe_dispose,
                                       "v24@?0Q8Q16"};

}  // namespace

// Builds a block literal by hand. Bit 25 announces the copy and dispose helpers and bit 30 the
// signature, matching probe_descriptor. The literal stores this, so the probe has to stay at its
// address while the block is in use.
BlockProbe::BlockProbe()
    : literal{_NSConcreteStackBlock, (1 << 25) | (1 << 30), 0,
              &probe_invoke,         &probe_descriptor,     this} {}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    __objc_msg_forward2 = &forward;
    Class root = objc_allocateClassPair(Nil, "NSObject", 0);
    // A root class declares the isa field itself.
    class_addIvar(root, "isa", sizeof(Class), 3, "#");
    add_class_method(root, "alloc", imp(&alloc_object), "@@:");
    add(root, "init", imp(&init_object), "@@:");
    add(root, "retain", imp(&retain_object), "@@:");
    add(root, "release", imp(&release_object), "v@:");
    add(root, "autorelease", imp(&autorelease_object), "@@:");
    add(root, "isKindOfClass:", imp(&is_kind_of), "C@:#");
    add(root, "respondsToSelector:", imp(&responds_to), "C@::");
    objc_registerClassPair(root);

    Class string_class = define("NSString", root);
    add(string_class, "initWithBytes:length:encoding:", imp(&init_with_bytes), "@@:^vQQ");
    add(string_class, "UTF8String", imp(&utf8_string), "*@:");
    add(string_class, "lengthOfBytesUsingEncoding:", imp(&length_of_bytes), "Q@:Q");
    add(string_class, "isEqualToString:", imp(&is_equal_to_string), "C@:@");

    Class pool = define("NSAutoreleasePool", root);
    add(pool, "drain", imp(&drain), "v@:");

    Class menu = define("NSMenu", root);
    add(menu, "initWithTitle:", imp(&menu_init_with_title), "@@:@");
    add(menu, "addItem:", imp(&menu_add_item), "v@:@");
    Class item = define("NSMenuItem", root);
    add(item, "initWithTitle:action:keyEquivalent:", imp(&item_init), "@@:@:@");
    add_class_method(item, "separatorItem", imp(&separator_item), "@@:");

    Class configuration = define("WKWebViewConfiguration", root);
    add(configuration, "init", imp(&configuration_init), "@@:");
    Class world = define("WKContentWorld", root);
    add_class_method(world, "worldWithName:", imp(&world_with_name), "@@:@");
    add_class_method(world, "pageWorld", imp(&page_world), "@@:");

    Class application = define("NSApplication", root);
    add(application, "run", imp(&application_run), "v@:");
    add(application, "stop:", imp(&application_stop), "v@:@");

    Class apple_script = define("NSAppleScript", root);
    add(apple_script, "executeAndReturnError:", imp(&apple_script_execute), "@@:^@");

    Class status_bar = define("NSStatusBar", root);
    add(status_bar, "statusItemWithLength:", imp(&status_item_with_length), "@@:d");

    Class bitmap = define("NSBitmapImageRep", root);
    add(bitmap,
        "initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:hasAlpha:"
        "isPlanar:colorSpaceName:bitmapFormat:bytesPerRow:bitsPerPixel:",
        imp(&bitmap_init), "@@:^*qqqqCC@Qqq");
    add(bitmap, "bitmapData", imp(&bitmap_data), "*@:");

    Class centre = define("UNUserNotificationCenter", root);
    add(centre, "addNotificationRequest:withCompletionHandler:", imp(&add_request), "v@:@@?");
    add(centre, "requestAuthorizationWithOptions:completionHandler:", imp(&request_authorization),
        "v@:Q@?");
    add(centre, "getNotificationSettingsWithCompletionHandler:", imp(&get_settings), "v@:@?");
    Class request = define("UNNotificationRequest", root);
    add_class_method(
        request, "requestWithIdentifier:content:trigger:", imp(&request_with_identifier), "@@:@@@");

    // A class that only needs setters, getters and logged calls works once its name is registered,
    // since generic() supplies the behaviour.
    for (const char* name : {"NSApplication",
                             "NSDockTile",
                             "NSStatusItem",
                             "NSStatusBarButton",
                             "NSImage",
                             "NSWorkspace",
                             "NSURL",
                             "NSURLRequest",
                             "NSURLResponse",
                             "NSData",
                             "NSError",
                             "NSEvent",
                             "NSAppleEventManager",
                             "NSAppleEventDescriptor",
                             "NSWindow",
                             "NSNotification",
                             "WKWebView",
                             "WKUserContentController",
                             "WKPreferences",
                             "WKUserScript",
                             "WKWebsiteDataStore",
                             "WKNavigationAction",
                             "WKFrameInfo",
                             "WKSecurityOrigin",
                             "WKScriptMessage",
                             "WKURLSchemeTask",
                             "UNMutableNotificationContent",
                             "UNNotificationResponse",
                             "UNNotification",
                             "UNNotificationSettings"}) {
      define(name, root);
    }

    // The singletons the glue asks the classes for.
    set(class_object("NSApplication"), "sharedApplication", make("NSApplication"));
    set(get(class_object("NSApplication"), "sharedApplication"), "dockTile", make("NSDockTile"));
    set(class_object("NSStatusBar"), "systemStatusBar", make("NSStatusBar"));
    set(class_object("NSAppleEventManager"), "sharedAppleEventManager",
        make("NSAppleEventManager"));
    set(class_object("NSWorkspace"), "sharedWorkspace", make("NSWorkspace"));
    set(class_object("UNUserNotificationCenter"), "currentNotificationCenter",
        make("UNUserNotificationCenter"));
    // This and the singletons above come last because make() and string() need their classes
    // registered; make() returns null for an unknown name.
    set_default_action_identifier(string("com.apple.UNNotificationDefaultActionIdentifier"));
  });
}

// Returns copies in call order, matched on the full selector with its colons. Methods that don't
// call log_call(), such as retain or initWithTitle:, never appear.
std::vector<Call> calls(std::string_view selector) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  std::vector<Call> out;
  for (const auto& c : s.calls) {
    if (c.selector == selector) out.push_back(c);
  }
  return out;
}

// Empties only the log; properties, reference counts and kept blocks carry over into whatever runs
// next.
void clear_calls() {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  s.calls.clear();
}

Obj class_object(const char* class_name) {
  return objc_getClass(class_name);
}

// Allocates without sending init, so make("WKWebViewConfiguration") has no "preferences" property
// until init is sent to it.
Obj make(const char* class_name) {
  Class c = objc_getClass(class_name);
  if (c == Nil) return nullptr;
  id object = alloc_object(c, nullptr);
  return object;
}

Obj string(std::string_view text) {
  Obj s = make("NSString");
  record(s).text = std::string(text);
  return s;
}

std::string text(Obj string) {
  if (string == nullptr) return {};
  auto& s = state();
  std::lock_guard guard(s.mutex);
  return record(string).text;
}

std::string class_name(Obj object) {
  return object != nullptr ? object_getClassName(static_cast<id>(object)) : "nil";
}

long references(Obj object) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  return record(object).references;
}

void set(Obj object, const std::string& name, Obj value) {
  store(object, name, reinterpret_cast<std::uintptr_t>(value));
}

Obj get(Obj object, const std::string& name) {
  return reinterpret_cast<Obj>(property(object, name));
}

std::vector<std::uint8_t> bitmap_pixels(Obj rep) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  return record(rep).pixels;
}

std::vector<Obj> menu_items(Obj menu) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  return record(menu).items;
}

// Empties the list and passes ownership on: the caller should give each block to release_block()
// when finished, or its heap copy stays alive.
std::vector<void*> take_kept_blocks() {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  return std::exchange(s.kept_blocks, {});
}

void call_error_block(void* block, Obj error) {
  call_block(block, error);
}
void call_bool_error_block(void* block, bool flag, Obj error) {
  // The flag goes over as a one-byte integer, 0 or 1, because the deduced argument type becomes
  // part of the signature used for the call.
  call_block(block, static_cast<signed char>(flag ? 1 : 0), error);
}
void call_object_block(void* block, Obj object) {
  call_block(block, object);
}
void release_block(void* block) {
  _Block_release(block);
}

}  // namespace fake
