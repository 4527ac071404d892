// The shared application: start, loop, main-queue posting, the standard application menu, the
// URL event handler for the deep-link schemes, and the target of our own menu items.
#include "support.hpp"

namespace shell::macos {
namespace detail {

Host& host() {
  static constinit Host current{};
  return current;
}

Class define_class(const char* name, const Method* methods, std::size_t method_count,
                   const char* const* protocols, std::size_t protocol_count) {
  if (Class existing = cls(name)) return existing;
  Class base = cls("NSObject");
  if (base == nullptr) return nullptr;
  Class c = ::objc_allocateClassPair(base, name, 0);
  if (c == nullptr) return nullptr;
  for (std::size_t i = 0; i < method_count; ++i) {
    ::class_addMethod(c, sel(methods[i].selector), methods[i].implementation, methods[i].types);
  }
  for (std::size_t i = 0; i < protocol_count; ++i) {
    // A protocol the runtime does not know (its framework is not loaded) is simply not adopted:
    // adoption only answers conformsToProtocol:, the methods are what the system calls.
    if (objc_protocol* p = ::objc_getProtocol(protocols[i])) ::class_addProtocol(c, p);
  }
  ::objc_registerClassPair(c);
  return c;
}

void completion_copy(void* destination, const void* source) {
  auto* to = static_cast<CompletionBlock*>(destination);
  to->completion = completion_of(source);
  to->completion->retain();
}

void completion_dispose(const void* block) {
  completion_of(block)->release();
}

namespace {

inline constexpr unsigned int url_event_class = 0x4755524C;  // 'GURL': kInternetEventClass
inline constexpr unsigned int url_event_id = 0x4755524C;     // 'GURL': kAEGetURL
inline constexpr unsigned int direct_object = 0x2D2D2D2D;    // '----': keyDirectObject

// Modifier masks of NSEvent.
inline constexpr unsigned long modifier_control = 1ul << 18;
inline constexpr unsigned long modifier_option = 1ul << 19;
inline constexpr unsigned long modifier_command = 1ul << 20;

void choose_item(id, SEL, id sender) {
  const Host& h = host();
  if (h.menu_item == nullptr || sender == nullptr) return;
  const long tray = send<long>(sender, sel("tag"));
  h.menu_item(h.context, tray, text_of(send(sender, sel("representedObject"))));
}

void quit_application(id, SEL, id) {
  const Host& h = host();
  if (h.quit != nullptr) h.quit(h.context);
}

void handle_url_event(id, SEL, id event, id) {
  const Host& h = host();
  if (h.url_event == nullptr || event == nullptr) return;
  id descriptor = send(event, sel("paramDescriptorForKeyword:"), direct_object);
  if (descriptor == nullptr) return;
  const Text url = text_of(send(descriptor, sel("stringValue")));
  if (url.size != 0) h.url_event(h.context, url);
}

const Method target_methods[] = {
    {"chooseItem:", imp(&choose_item), "v@:@"},
    {"quitApplication:", imp(&quit_application), "v@:@"},
    {"handleURLEvent:withReplyEvent:", imp(&handle_url_event), "v@:@@"},
};

id app_target = nullptr;  // one instance for the process: menu targets are not retained

id shared_application() {
  Class c = cls("NSApplication");
  return c != nullptr ? send(as_id(c), sel("sharedApplication")) : nullptr;
}

id make_text(const char* literal) {
  std::size_t n = 0;
  while (literal[n] != '\0') ++n;
  return make_string(Text{literal, n}).take();
}

// A menu item; `action` goes to `target`, or along the responder chain when target is nil.
void add_item(id menu, Text title, const char* action, const char* key, unsigned long modifiers,
              id target) {
  Owned label = make_string(title);
  Owned key_text(make_text(key));
  id item = send(as_id(cls("NSMenuItem")), sel("alloc"));
  item = send(item, sel("initWithTitle:action:keyEquivalent:"), label.get(), sel(action),
              key_text.get());
  if (item == nullptr) return;
  if (modifiers != 0) send<void>(item, sel("setKeyEquivalentModifierMask:"), modifiers);
  if (target != nullptr) send<void>(item, sel("setTarget:"), target);
  send<void>(menu, sel("addItem:"), item);
  objc::release(item);
}

void add_item(id menu, const char* title, const char* action, const char* key,
              unsigned long modifiers = 0, id target = nullptr) {
  std::size_t n = 0;
  while (title[n] != '\0') ++n;
  add_item(menu, Text{title, n}, action, key, modifiers, target);
}

void add_separator(id menu) {
  id separator = send(as_id(cls("NSMenuItem")), sel("separatorItem"));
  send<void>(menu, sel("addItem:"), separator);
}

// A titled submenu of `bar`; returned without a reference of ours (the bar keeps it).
id add_submenu(id bar, Text title) {
  Owned label = make_string(title);
  Owned menu(send(send(as_id(cls("NSMenu")), sel("alloc")), sel("initWithTitle:"), label.get()));
  Owned empty(make_text(""));
  Owned top(send(send(as_id(cls("NSMenuItem")), sel("alloc")),
                 sel("initWithTitle:action:keyEquivalent:"), label.get(), nullptr, empty.get()));
  send<void>(top.get(), sel("setSubmenu:"), menu.get());
  send<void>(bar, sel("addItem:"), top.get());
  return menu.get();
}

id add_submenu(id bar, const char* title) {
  std::size_t n = 0;
  while (title[n] != '\0') ++n;
  return add_submenu(bar, Text{title, n});
}

// "<verb> <product>" into `out` (truncated to fit).
Text with_product(const char* verb, Text product, char (&out)[256]) {
  std::size_t n = 0;
  for (const char* p = verb; *p != '\0' && n < sizeof out; ++p) out[n++] = *p;
  if (n < sizeof out) out[n++] = ' ';
  for (std::size_t i = 0; i < product.size && n < sizeof out; ++i) out[n++] = product.data[i];
  return Text{out, n};
}

// The standard application menu: the application submenu and "File", "Edit", "View", "Window"
// and "Help", with the system's own actions; "Window" and "Help" registered as such. Its quit
// item comes to us, so quitting ends the loop like the tray's item rather than killing the
// process.
void install_application_menu(id app, Text product) {
  Owned bar(send(send(as_id(cls("NSMenu")), sel("alloc")), sel("init")));
  char buffer[256];

  id app_menu = add_submenu(bar.get(), product);
  add_item(app_menu, with_product("About", product, buffer), "orderFrontStandardAboutPanel:", "", 0,
           nullptr);
  add_separator(app_menu);
  add_item(app_menu, with_product("Hide", product, buffer), "hide:", "h", 0, nullptr);
  add_item(app_menu, "Hide Others", "hideOtherApplications:", "h",
           modifier_option | modifier_command);
  add_item(app_menu, "Show All", "unhideAllApplications:", "");
  add_separator(app_menu);
  add_item(app_menu, with_product("Quit", product, buffer), "quitApplication:", "q", 0, app_target);

  id file = add_submenu(bar.get(), "File");
  add_item(file, "Close Window", "performClose:", "w");

  id edit = add_submenu(bar.get(), "Edit");
  add_item(edit, "Undo", "undo:", "z");
  add_item(edit, "Redo", "redo:", "Z");
  add_separator(edit);
  add_item(edit, "Cut", "cut:", "x");
  add_item(edit, "Copy", "copy:", "c");
  add_item(edit, "Paste", "paste:", "v");
  add_item(edit, "Select All", "selectAll:", "a");

  id view = add_submenu(bar.get(), "View");
  add_item(view, "Enter Full Screen", "toggleFullScreen:", "f",
           modifier_control | modifier_command);

  id window = add_submenu(bar.get(), "Window");
  add_item(window, "Minimize", "performMiniaturize:", "m");
  add_item(window, "Zoom", "performZoom:", "");
  add_separator(window);
  add_item(window, "Bring All to Front", "arrangeInFront:", "");

  id help = add_submenu(bar.get(), "Help");

  send<void>(app, sel("setMainMenu:"), bar.get());
  send<void>(app, sel("setWindowsMenu:"), window);
  send<void>(app, sel("setHelpMenu:"), help);
}

}  // namespace
}  // namespace detail

using namespace detail;

bool app_start(const Host& h, Text product) {
  host() = h;
  id app = shared_application();
  if (app == nullptr) return false;
  Class target_class = define_class("ShellTarget", target_methods, 3, nullptr, 0);
  if (target_class == nullptr) return false;
  if (app_target == nullptr) app_target = objc::make("ShellTarget");
  if (app_target == nullptr) return false;

  send<void>(app, sel("setActivationPolicy:"), 0l);  // NSApplicationActivationPolicyRegular
  install_application_menu(app, product);

  // Registered before the loop runs, so the link that launched the application is seen too.
  Class manager_class = cls("NSAppleEventManager");
  if (manager_class == nullptr) return false;
  id manager = send(as_id(manager_class), sel("sharedAppleEventManager"));
  send<void>(manager, sel("setEventHandler:andSelector:forEventClass:andEventID:"), app_target,
             sel("handleURLEvent:withReplyEvent:"), url_event_class, url_event_id);
  return true;
}

void app_run() {
  if (id app = shared_application()) send<void>(app, sel("run"));
}

void app_stop() {
  id app = shared_application();
  if (app == nullptr) return;
  send<void>(app, sel("stop:"), static_cast<id>(nullptr));
  // stop: takes effect after the next event; post one so the loop returns now.
  Class event_class = cls("NSEvent");
  if (event_class == nullptr) return;
  id event = send(as_id(event_class),
                  sel("otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:"
                      "subtype:data1:data2:"),
                  15ul /* NSEventTypeApplicationDefined */, objc::NSPoint{0, 0}, 0ul, 0.0, 0l,
                  static_cast<id>(nullptr), static_cast<short>(0), 0l, 0l);
  if (event != nullptr) send<void>(app, sel("postEvent:atStart:"), event, ObjcBool{1});
}

void post(void* context, void (*work)(void* context)) {
  ::dispatch_async_f(&::_dispatch_main_q, context, work);
}

void handle_release(Handle handle) {
  objc::release(static_cast<id>(handle));
}

}  // namespace shell::macos
