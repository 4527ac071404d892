// Windows and web views: NSWindow with a WKWebView, and the delegates WebKit and AppKit call —
// navigation (main-frame decisions go to the host), UI (a request for a new window is shown to
// the host and never opens one), the bridge's script message handler with reply in our own
// content world, the asset scheme handler, and the window delegate.
#include "support.hpp"

namespace shell::macos {

// Made by did_receive_message and owned by the host from then on. The host must finish it with
// exactly one call of reply_answer or reply_drop; both release the block and delete this object,
// so the pointer is dead afterwards. Until then the page's promise stays pending.
struct Reply {
  void* block = nullptr;  // our copy of WebKit's reply handler
};

namespace detail {
namespace {

inline constexpr long policy_cancel = 0;  // WKNavigationActionPolicyCancel
inline constexpr long policy_allow = 1;   // WKNavigationActionPolicyAllow

inline constexpr unsigned long style_titled = 1ul << 0;
inline constexpr unsigned long style_closable = 1ul << 1;
inline constexpr unsigned long style_miniaturizable = 1ul << 2;
inline constexpr unsigned long style_resizable = 1ul << 3;
inline constexpr unsigned long backing_buffered = 2;

// The bytes belong to a temporary string, so a host callback that wants to keep the URL must copy
// it. A null URL gives an empty text.
Text url_text(id url) {
  return url != nullptr ? text_of(send(url, sel("absoluteString"))) : Text{};
}

// ---- navigation delegate

void decide_policy(id, SEL, id webview, id action, const void* decision) {
  // WebKit requires the decision block to be called once for each action, so all the branches only
  // set `policy` and meet at the single call at the end.
  const Host& h = host();
  id frame = send(action, sel("targetFrame"));
  long policy = policy_cancel;
  if (frame != nullptr && !is_true(send<ObjcBool>(frame, sel("isMainFrame")))) {
    // A frame inside the page loads as the page intends; the guard rules the window itself.
    policy = policy_allow;
  } else {
    const Text url = url_text(send(send(action, sel("request")), sel("URL")));
    // With no navigation callback the answer is cancel, so a window whose host does not decide
    // loads nothing in its main frame.
    const bool allowed = h.navigation != nullptr && h.navigation(h.context, webview, url);
    // No target frame: the page asks for a new window. The host has seen it; none opens.
    policy = allowed && frame != nullptr ? policy_allow : policy_cancel;
  }
  objc::call_block(decision, policy);
}

// Shared by the three load callbacks, which differ only in the phase. The URL is read from the
// view at the time of the call, so it can differ between phases of one load, for instance after a
// redirect.
void report_load(id webview, LoadPhase phase) {
  const Host& h = host();
  if (h.page_load == nullptr) return;
  h.page_load(h.context, webview, phase, url_text(send(webview, sel("URL"))));
}

void did_start(id, SEL, id webview, id) {
  report_load(webview, LoadPhase::started);
}
void did_commit(id, SEL, id webview, id) {
  report_load(webview, LoadPhase::committed);
}
void did_finish(id, SEL, id webview, id) {
  report_load(webview, LoadPhase::finished);
}

void content_process_ended(id, SEL, id webview) {
  const Host& h = host();
  // The view stays blank after its content process has ended. The host chooses: true reloads the
  // page here, while false or no callback leaves the view as it is.
  if (h.content_ended != nullptr && h.content_ended(h.context, webview)) {
    (void)send(webview, sel("reload"));
  }
}

// ---- UI delegate

id create_webview(id, SEL, id webview, id, id action, id) {
  // Tells the host about the request and ignores its answer. Returning nil tells WebKit that no
  // view was made, so a script calling window.open gets null.
  const Host& h = host();
  if (h.navigation != nullptr) {
    (void)h.navigation(h.context, webview,
                       url_text(send(send(action, sel("request")), sel("URL"))));
  }
  return nullptr;
}

// ---- script message handler with reply

// "scheme://host[:port]" of a WKSecurityOrigin into `out`; false when it does not fit.
bool origin_text(id origin, char (&out)[1024], Text& result) {
  const Text scheme = text_of(send(origin, sel("protocol")));
  const Text host_name = text_of(send(origin, sel("host")));
  const long port = send<long>(origin, sel("port"));
  std::size_t n = 0;
  // Appends only if the whole piece fits. `n` never passes the size of `out`, so the subtraction
  // cannot wrap. The result has no terminator; its length is carried by the Text.
  auto put = [&](const char* data, std::size_t size) {
    if (size > sizeof out - n) return false;
    for (std::size_t i = 0; i < size; ++i) out[n++] = data[i];
    return true;
  };
  if (!put(scheme.data, scheme.size) || !put("://", 3) || !put(host_name.data, host_name.size)) {
    return false;
  }
  // WebKit reports port 0 when the origin uses its scheme's default port, and the suffix is left
  // out then.
  if (port > 0) {
    char digits[24];
    std::size_t d = 0;
    // The digits are collected lowest first and put back from the end: 443 is stored as 3, 4, 4
    // and appended as 443.
    for (long p = port; p > 0 && d < sizeof digits; p /= 10)
      digits[d++] = static_cast<char>('0' + p % 10);
    if (!put(":", 1)) return false;
    while (d > 0) {
      if (!put(&digits[--d], 1)) return false;
    }
  }
  // The result points into the caller's buffer, so it is valid only as long as that buffer.
  result = Text{out, n};
  return true;
}

// Rejects the page's promise with `message`. The reply handler takes a value and an error text,
// and a nil value with a text means failure.
void refuse(const void* reply_handler, const char* message) {
  std::size_t n = 0;
  while (message[n] != '\0') ++n;
  Owned text = make_string(Text{message, n});
  objc::call_block(reply_handler, static_cast<id>(nullptr), text.get());
}

void did_receive_message(id, SEL, id, id message, const void* reply_handler) {
  const Host& h = host();
  // Each check below answers through refuse and returns, so WebKit's handler is called on these
  // paths too. The frame comes first: an embedded frame may hold content of another origin and
  // gets no access to the host.
  id frame = send(message, sel("frameInfo"));
  if (frame == nullptr || !is_true(send<ObjcBool>(frame, sel("isMainFrame")))) {
    refuse(reply_handler, "the calling frame is not the main frame");
    return;
  }
  // A script may post numbers, arrays or objects as well, which arrive as other classes. text_of
  // sends string messages, so anything but an NSString has to be turned away before it.
  id body = send(message, sel("body"));
  Class string_class = cls("NSString");
  if (body == nullptr || string_class == nullptr ||
      !is_true(send<ObjcBool>(body, sel("isKindOfClass:"), string_class))) {
    refuse(reply_handler, "message is not text");
    return;
  }
  char buffer[1024];
  Text origin;
  if (!origin_text(send(frame, sel("securityOrigin")), buffer, origin)) {
    refuse(reply_handler, "the calling origin is not readable");
    return;
  }
  // Tested before the Reply is allocated, because nobody would be there to finish it.
  if (h.message == nullptr) {
    refuse(reply_handler, "no handler");
    return;
  }
  // WebKit's block may live on the stack and end with this call. The copy lets the host answer
  // later; its release is in reply_answer and reply_drop.
  auto* reply = new Reply{::_Block_copy(reply_handler)};
  // `origin` points into the local buffer and the body's bytes belong to the message, so the host
  // must copy both before it returns if it answers later. Only `reply` outlives the call.
  h.message(h.context, send(message, sel("webView")), origin, text_of(body), reply);
}

// ---- asset scheme handler

void write_asset(void* task_pointer, const Asset& asset) {
  // Receives the task back as the opaque pointer that start_task gave to the host. No reference to
  // the task is taken, so the host has to call this before its asset callback returns.
  id task = static_cast<id>(task_pointer);
  id url = send(send(task, sel("request")), sel("URL"));
  if (!asset.found) {
    static constexpr char domain[] = "NSURLErrorDomain";
    Owned name = make_string(Text{domain, sizeof domain - 1});
    Owned error(send(send(as_id(cls("NSError")), sel("alloc")),
                     sel("initWithDomain:code:userInfo:"), name.get(),
                     -1100l /* NSURLErrorFileDoesNotExist */, static_cast<id>(nullptr)));
    // A failure ends the task. WebKit raises an exception for further messages to an ended task,
    // hence the return.
    send<void>(task, sel("didFailWithError:"), error.get());
    return;
  }
  Owned mime = make_string(asset.mime_type);
  Owned response(send(send(as_id(cls("NSURLResponse")), sel("alloc")),
                      sel("initWithURL:MIMEType:expectedContentLength:textEncodingName:"), url,
                      mime.get(), static_cast<long>(asset.size), static_cast<id>(nullptr)));
  // NSData copies the bytes, so the host's buffer is needed only during this call.
  Owned data(send(send(as_id(cls("NSData")), sel("alloc")), sel("initWithBytes:length:"),
                  static_cast<const void*>(asset.body), static_cast<unsigned long>(asset.size)));
  // The order is fixed by WebKit: the response first, then data, then the finish. Data sent before
  // a response raises an exception.
  send<void>(task, sel("didReceiveResponse:"), response.get());
  send<void>(task, sel("didReceiveData:"), data.get());
  send<void>(task, sel("didFinish"));
}

void start_task(id, SEL, id, id task) {
  const Host& h = host();
  const Text url = url_text(send(send(task, sel("request")), sel("URL")));
  // Without an asset callback the task is still answered here, since an unanswered one would leave
  // the page waiting for the resource.
  if (h.asset == nullptr) {
    write_asset(task, Asset{});
    return;
  }
  h.asset(h.context, url, task, &write_asset);
}

// Every task is answered before start_task returns, so there is nothing left to stop.
void stop_task(id, SEL, id, id) {}

// ---- window delegate

void window_event(id notification, WindowEvent event) {
  // The object of a window notification is the NSWindow itself, so the host gets the same pointer
  // that window_create returned as its window.
  const Host& h = host();
  if (h.window_event != nullptr)
    h.window_event(h.context, send(notification, sel("object")), event);
}

ObjcBool should_close(id, SEL, id window) {
  const Host& h = host();
  // Called with the window directly rather than with a notification, so it cannot go through
  // window_event. The host is only informed: the window closes next, and will_close then reports
  // destroyed.
  if (h.window_event != nullptr) h.window_event(h.context, window, WindowEvent::close_requested);
  return 1;  // not intercepted
}
void will_close(id, SEL, id n) {
  window_event(n, WindowEvent::destroyed);
}
void did_resize(id, SEL, id n) {
  window_event(n, WindowEvent::resized);
}
void did_move(id, SEL, id n) {
  window_event(n, WindowEvent::moved);
}
void did_become_key(id, SEL, id n) {
  window_event(n, WindowEvent::focused);
}
void did_resign_key(id, SEL, id n) {
  window_event(n, WindowEvent::unfocused);
}
void did_miniaturize(id, SEL, id n) {
  window_event(n, WindowEvent::minimized);
}
void did_deminiaturize(id, SEL, id n) {
  window_event(n, WindowEvent::restored);
}

// A copy of these pointers is handed to each window_create call; the objects themselves are shared
// by all windows, which is why the callbacks identify the window or web view by their argument.
struct Delegates {
  id navigation = nullptr;
  id ui = nullptr;
  id messages = nullptr;
  id assets = nullptr;
  id window = nullptr;
};

// The number of entries in each table is repeated by hand in delegates(). A method added here
// without raising that count would not be registered. The type string of an entry must agree with
// the parameters of its function.
const Method navigation[] = {
    {"webView:decidePolicyForNavigationAction:decisionHandler:", imp(&decide_policy), "v@:@@@?"},
    {"webView:didStartProvisionalNavigation:", imp(&did_start), "v@:@@"},
    {"webView:didCommitNavigation:", imp(&did_commit), "v@:@@"},
    {"webView:didFinishNavigation:", imp(&did_finish), "v@:@@"},
    {"webViewWebContentProcessDidTerminate:", imp(&content_process_ended), "v@:@"},
};
const char* const navigation_protocols[] = {"WKNavigationDelegate"};
const Method ui[] = {
    {"webView:createWebViewWithConfiguration:forNavigationAction:windowFeatures:",
     imp(&create_webview), "@@:@@@@"},
};
const char* const ui_protocols[] = {"WKUIDelegate"};
const Method messages[] = {
    {"userContentController:didReceiveScriptMessage:replyHandler:", imp(&did_receive_message),
     "v@:@@@?"},
};
const char* const message_protocols[] = {"WKScriptMessageHandlerWithReply"};
const Method assets[] = {
    {"webView:startURLSchemeTask:", imp(&start_task), "v@:@@"},
    {"webView:stopURLSchemeTask:", imp(&stop_task), "v@:@@"},
};
const char* const asset_protocols[] = {"WKURLSchemeHandler"};
// should_close returns a value and so has a type string of its own; the other seven return nothing
// and take a notification.
const Method window[] = {
    {"windowShouldClose:", imp(&should_close), "c@:@"},
    {"windowWillClose:", imp(&will_close), "v@:@"},
    {"windowDidResize:", imp(&did_resize), "v@:@"},
    {"windowDidMove:", imp(&did_move), "v@:@"},
    {"windowDidBecomeKey:", imp(&did_become_key), "v@:@"},
    {"windowDidResignKey:", imp(&did_resign_key), "v@:@"},
    {"windowDidMiniaturize:", imp(&did_miniaturize), "v@:@"},
    {"windowDidDeminiaturize:", imp(&did_deminiaturize), "v@:@"},
};
const char* const window_protocols[] = {"NSWindowDelegate"};

// One instance of each for the process: WebKit and AppKit keep their delegates weakly.
bool delegates(Delegates& out) {
  static Delegates made;
  // The window delegate is created last, so its presence shows that an earlier call got through.
  // Later windows then reuse the same instances.
  if (made.window != nullptr) {
    out = made;
    return true;
  }
  // Stops at the first class that cannot be registered. A later call may start over, because
  // define_class returns classes that already exist.
  if (define_class("ShellNavigationDelegate", navigation, 5, navigation_protocols, 1) == nullptr ||
      define_class("ShellUIDelegate", ui, 1, ui_protocols, 1) == nullptr ||
      define_class("ShellScriptMessageHandler", messages, 1, message_protocols, 1) == nullptr ||
      define_class("ShellAssetSchemeHandler", assets, 2, asset_protocols, 1) == nullptr ||
      define_class("ShellWindowDelegate", window, 8, window_protocols, 1) == nullptr) {
    return false;
  }
  made.navigation = objc::make("ShellNavigationDelegate");
  made.ui = objc::make("ShellUIDelegate");
  made.messages = objc::make("ShellScriptMessageHandler");
  made.assets = objc::make("ShellAssetSchemeHandler");
  made.window = objc::make("ShellWindowDelegate");
  out = made;
  return made.window != nullptr;
}

// A content world by name; the page's own world when `name` is empty. Not ours to release.
id content_world(Text name) {
  // WebKit returns the same world for the same name. This is how webview_eval reaches the world in
  // which window_create installed the bridge.
  id world_class = as_id(cls("WKContentWorld"));
  if (name.size == 0) return send(world_class, sel("pageWorld"));
  Owned n = make_string(name);
  return send(world_class, sel("worldWithName:"), n.get());
}

}  // namespace
}  // namespace detail

using namespace detail;

// Returns the window and the web view with one reference each for the caller to release, or empty
// handles on failure. The configuration must be complete before the web view is created, since
// WKWebView copies it and later changes to it would have no effect.
WindowHandles window_create(const WindowSpec& spec) {
  Delegates d;
  if (!delegates(d) || cls("WKWebViewConfiguration") == nullptr || cls("NSWindow") == nullptr) {
    return {};
  }
  Owned config(objc::make("WKWebViewConfiguration"));
  id content = send(config.get(), sel("userContentController"));
  id bridge_world = content_world(spec.bridge_world);
  Owned handler_name = make_string(spec.bridge_handler);
  // The handler is visible only in the given world. When that world has a name, the page's own
  // scripts do not find the handler and have to go through scripts that run there.
  send<void>(content, sel("addScriptMessageHandlerWithReply:contentWorld:name:"), d.messages,
             bridge_world, handler_name.get());
  for (std::size_t i = 0; i < spec.script_count; ++i) {
    const UserScript& s = spec.scripts[i];
    Owned source = make_string(s.source);
    // Scripts run at document start, before those of the page, and in the order of the array. A
    // script that relies on another must therefore come after it.
    Owned script(send(send(as_id(cls("WKUserScript")), sel("alloc")),
                      sel("initWithSource:injectionTime:forMainFrameOnly:inContentWorld:"),
                      source.get(), 0l /* WKUserScriptInjectionTimeAtDocumentStart */,
                      ObjcBool{s.main_frame_only ? ObjcBool{1} : ObjcBool{0}},
                      s.in_bridge_world ? bridge_world : content_world(Text{})));
    send<void>(content, sel("addUserScript:"), script.get());
  }
  Owned scheme = make_string(spec.asset_scheme);
  // The scheme must be one that WebKit does not handle itself; registering https, for example,
  // raises an exception.
  send<void>(config.get(), sel("setURLSchemeHandler:forURLScheme:"), d.assets, scheme.get());
  if (spec.incognito) {
    // This store lives in memory, so cookies and other site data go with it. Otherwise the
    // configuration keeps the default store, which is written to disk.
    id store = send(as_id(cls("WKWebsiteDataStore")), sel("nonPersistentDataStore"));
    send<void>(config.get(), sel("setWebsiteDataStore:"), store);
  }
  // Scripts cannot ask for a window without a user's action. Requests that follow a click still
  // arrive and are turned down by the delegates.
  send<void>(send(config.get(), sel("preferences")),
             sel("setJavaScriptCanOpenWindowsAutomatically:"), ObjcBool{0});

  const objc::NSRect frame{{0, 0}, {spec.width, spec.height}};
  unsigned long style = 0;
  // The flags add up: decorations give 1 + 2 + 4 = 7, and a resizable window adds 8 for 15. With
  // neither, the style is 0, a borderless window.
  if (spec.decorations) style = style_titled | style_closable | style_miniaturizable;
  if (spec.resizable) style |= style_resizable;
  id window = send(send(as_id(cls("NSWindow")), sel("alloc")),
                   sel("initWithContentRect:styleMask:backing:defer:"), frame, style,
                   backing_buffered, ObjcBool{0});
  if (window == nullptr) return {};
  // By default a window made in code releases itself on closing. Turning that off keeps the
  // caller's pointer valid after the close, until the caller releases it.
  send<void>(window, sel("setReleasedWhenClosed:"), ObjcBool{0});
  Owned title = make_string(spec.title);
  send<void>(window, sel("setTitle:"), title.get());
  send<void>(window, sel("setDelegate:"), d.window);

  id webview = send(send(as_id(cls("WKWebView")), sel("alloc")),
                    sel("initWithFrame:configuration:"), frame, config.get());
  if (webview == nullptr) {
    // The window is held by a plain pointer, unlike the Owned locals, so this path has to release
    // it by hand.
    objc::release(window);
    return {};
  }
  send<void>(webview, sel("setNavigationDelegate:"), d.navigation);
  send<void>(webview, sel("setUIDelegate:"), d.ui);
  // An empty agent leaves WebKit's own in place.
  if (spec.user_agent.size != 0) {
    Owned agent = make_string(spec.user_agent);
    send<void>(webview, sel("setCustomUserAgent:"), agent.get());
  }
  if (spec.devtools &&
      is_true(send<ObjcBool>(webview, sel("respondsToSelector:"), sel("setInspectable:")))) {
    send<void>(webview, sel("setInspectable:"), ObjcBool{1});
  }
  // The window retains its content view in addition to the reference returned in the handles.
  // Nothing here orders the window on screen; window_op does that.
  send<void>(window, sel("setContentView:"), webview);
  if (spec.center) send<void>(window, sel("center"));
  return WindowHandles{window, webview};
}

bool window_op(Handle handle, WindowOp op) {
  id window = static_cast<id>(handle);
  if (window == nullptr) return false;
  switch (op) {
    case WindowOp::show:
      // Brings the window up without making it key, so the keyboard focus stays where it was. The
      // focus operation is the one that moves it.
      send<void>(window, sel("orderFront:"), static_cast<id>(nullptr));
      break;
    case WindowOp::hide:
      send<void>(window, sel("orderOut:"), static_cast<id>(nullptr));
      break;
    case WindowOp::unminimize:
      send<void>(window, sel("deminiaturize:"), static_cast<id>(nullptr));
      break;
    case WindowOp::focus: {
      Class app_class = cls("NSApplication");
      if (app_class != nullptr) {
        // Activates the application first, because a key window receives the keyboard only while
        // its application is the active one.
        send<void>(send(as_id(app_class), sel("sharedApplication")),
                   sel("activateIgnoringOtherApps:"), ObjcBool{1});
      }
      send<void>(window, sel("makeKeyAndOrderFront:"), static_cast<id>(nullptr));
      break;
    }
    case WindowOp::close:
      // Acts like a click on the close button, so should_close is asked; a plain close message
      // would skip it and the host would not see close_requested.
      send<void>(window, sel("performClose:"), static_cast<id>(nullptr));
      break;
  }
  return true;
}

bool window_visible(Handle window) {
  return window != nullptr && is_true(send<ObjcBool>(window, sel("isVisible")));
}

bool window_minimized(Handle window) {
  return window != nullptr && is_true(send<ObjcBool>(window, sel("isMiniaturized")));
}

// True means that the request was handed to WebKit, not that the page loaded. The load still
// passes through decide_policy, where the host may refuse it, and its progress arrives through
// report_load.
bool webview_load(Handle webview, Text url) {
  if (webview == nullptr) return false;
  Owned text = make_string(url);
  Owned target(send(send(as_id(cls("NSURL")), sel("alloc")), sel("initWithString:"), text.get()));
  // Text that NSURL cannot parse yields nil, and the current page stays.
  if (!target) return false;
  Owned request(
      send(send(as_id(cls("NSURLRequest")), sel("alloc")), sel("initWithURL:"), target.get()));
  if (!request) return false;
  (void)send(webview, sel("loadRequest:"), request.get());
  return true;
}

bool webview_eval(Handle webview, Text script, Text bridge_world) {
  if (webview == nullptr) return false;
  Owned source = make_string(script);
  // The nil frame selects the main frame. With no completion handler, the script's result and its
  // errors are discarded, so true says only that the script was submitted.
  send<void>(webview, sel("evaluateJavaScript:inFrame:inContentWorld:completionHandler:"),
             source.get(), static_cast<id>(nullptr), content_world(bridge_world),
             static_cast<const void*>(nullptr));
  return true;
}

bool webview_reload(Handle webview) {
  if (webview == nullptr) return false;
  (void)send(webview, sel("reload"));
  return true;
}

// Resolves the page's promise. The JSON is passed as a string, so the receiving script has to
// parse it. A null reply is ignored, but a finished one must not be passed again, as it has been
// deleted.
void reply_answer(Reply* reply, Text json) {
  if (reply == nullptr) return;
  Owned value = make_string(json);
  objc::call_block(reply->block, value.get(), static_cast<id>(nullptr));
  ::_Block_release(reply->block);
  delete reply;
}

void reply_drop(Reply* reply, Text message) {
  if (reply == nullptr) return;
  Owned text = make_string(message);
  // The reverse of reply_answer: a nil value with an error text rejects the promise. The block is
  // released only after the call, since this copy may be the last thing keeping it alive.
  objc::call_block(reply->block, static_cast<id>(nullptr), text.get());
  ::_Block_release(reply->block);
  delete reply;
}

}  // namespace shell::macos
