// The user-notification centre: the delegate "ShellNotificationDelegate" (banner while in
// front; a click on the notification itself reports its identifier), sending, permission and
// clearing. Completion blocks are ours (see Completion): each answers once, from its first call
// or, when the centre drops it uncalled, from its release.
#include "support.hpp"

extern "C" {
// UNNotificationDefaultActionIdentifier, the action of a click on the notification itself.
extern id UNNotificationDefaultActionIdentifier;
}

namespace shell::macos {
namespace detail {
namespace {

inline constexpr unsigned long authorization_options = 7;  // badge 1 + sound 2 + alert 4
inline constexpr unsigned long presentation_options = 18;  // sound 2 + banner 16

// Set only at the end of a successful notifications_setup, so a non-null value also means that
// setup is done and a second call can return at once.
id notification_delegate = nullptr;  // held for the process: the centre keeps it weakly

// Null when the class is not known to the runtime. Callers test for null and turn it into false or
// a dropped completion.
id centre() {
  Class c = cls("UNUserNotificationCenter");
  return c != nullptr ? send(as_id(c), sel("currentNotificationCenter")) : nullptr;
}

// Answers from within the callback. Without these options the system would keep a notification
// quiet while the application is in front.
void present(id, SEL, id, id, const void* completion) {
  objc::call_block(completion, presentation_options);
}

// The host hears of a click only when the action equals the default one; a dismissal or another
// action skips that block. The completion call stands outside the condition because the system
// waits for it whatever the action was.
void activate(id, SEL, id, id response, const void* completion) {
  const Host& h = host();
  id action = send(response, sel("actionIdentifier"));
  if (action != nullptr && UNNotificationDefaultActionIdentifier != nullptr &&
      is_true(
          send<ObjcBool>(action, sel("isEqualToString:"), UNNotificationDefaultActionIdentifier)) &&
      h.notification_clicked != nullptr) {
    id identifier =
        send(send(send(response, sel("notification")), sel("request")), sel("identifier"));
    // The identifier's bytes belong to the response's string, so the host has to copy them if it
    // needs them after this call returns.
    h.notification_clicked(h.context, text_of(identifier));
  }
  objc::call_block(completion);
}

// void (^)(NSError*)
void delivered(const void* block, id error) {
  // The centre may run this on a background thread. take() lets one caller through, so the later
  // release of the last block copy finds the slot used and reports nothing more. notification_send
  // sets just `done`, so the permission passed to finish goes unread.
  Completion* c = completion_of(block);
  if (c->take())
    c->finish(error == nullptr ? Outcome::succeeded : Outcome::failed, Permission::denied);
}
constexpr objc::BlockDescriptor delivered_descriptor = completion_descriptor("v16@?0@8");

// void (^)(BOOL granted, NSError*)
void authorized(const void* block, ObjcBool granted, id) {
  Completion* c = completion_of(block);
  if (c->take()) {
    // A refusal by the user is still a completed request: the outcome is succeeded and the
    // permission denied. The error argument is not read.
    c->finish(Outcome::succeeded, is_true(granted) ? Permission::granted : Permission::denied);
  }
}
constexpr objc::BlockDescriptor authorized_descriptor = completion_descriptor("v20@?0c8@12");

// void (^)(UNNotificationSettings*)
void settings_read(const void* block, id settings) {
  Completion* c = completion_of(block);
  if (!c->take()) return;
  // Without a settings object there is no status to map. Messaging nil would give 0, which
  // permission_from_status would report as prompt.
  if (settings == nullptr) {
    c->finish(Outcome::failed, Permission::denied);
    return;
  }
  c->finish(Outcome::succeeded,
            permission_from_status(send<long>(settings, sel("authorizationStatus"))));
}
constexpr objc::BlockDescriptor settings_descriptor = completion_descriptor("v16@?0@8");

const Method delegate_methods[] = {
    {"userNotificationCenter:willPresentNotification:withCompletionHandler:", imp(&present),
     "v@:@@@?"},
    {"userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:", imp(&activate),
     "v@:@@@?"},
};

}  // namespace
}  // namespace detail

using namespace detail;

// Maps the raw authorization status for settings_read. For example, 0 gives prompt, so asking
// still makes sense, while 1 has no case of its own and falls to denied.
Permission permission_from_status(long status) {
  switch (status) {
    case 0:
      return Permission::prompt;  // not determined
    case 2:
      return Permission::granted;  // authorized
    case 3:
      return Permission::granted;  // provisional
    default:
      return Permission::denied;  // denied, and anything newer
  }
}

// Can be repeated: after a failure the stored delegate is still null, so the next call tries
// again, and define_class hands back a class that is already registered. The delegate is stored
// only after the centre has been given it.
bool notifications_setup() {
  Pool pool;
  if (notification_delegate != nullptr) return true;
  id c = centre();
  if (c == nullptr) return false;
  static constexpr const char* protocols[] = {"NSObject", "UNUserNotificationCenterDelegate"};
  if (define_class("ShellNotificationDelegate", delegate_methods, 2, protocols, 2) == nullptr) {
    return false;
  }
  id instance = objc::make("ShellNotificationDelegate");
  if (instance == nullptr) return false;
  send<void>(c, sel("setDelegate:"), instance);
  notification_delegate = instance;
  return true;
}

void notification_send(Text identifier, Text title, Text body, void* context,
                       void (*done)(void* context, Outcome outcome)) {
  Pool pool;
  auto* completion = new Completion{};
  completion->context = context;
  completion->done = done;
  // Built before the first check so that each early return below runs its destructor. The count
  // then goes from 1 to 0, take() succeeds and `done` is called with `dropped` before
  // notification_send returns. Once the centre has copied the block, the copy's reference keeps
  // the Completion alive instead.
  CompletionLiteral literal(completion, reinterpret_cast<void (*)(void)>(&delivered),
                            delivered_descriptor);
  id c = centre();
  if (c == nullptr) return;  // the literal's release reports `dropped`
  Owned content(objc::make("UNMutableNotificationContent"));
  if (!content) return;
  Owned title_text = make_string(title);
  Owned body_text = make_string(body);
  send<void>(content.get(), sel("setTitle:"), title_text.get());
  send<void>(content.get(), sel("setBody:"), body_text.get());
  Owned name = make_string(identifier);
  // A nil trigger asks for delivery at once. A request with an identifier already in use replaces
  // the earlier notification.
  id request =
      send(as_id(cls("UNNotificationRequest")), sel("requestWithIdentifier:content:trigger:"),
           name.get(), content.get(), static_cast<id>(nullptr));
  if (request == nullptr) return;
  send<void>(c, sel("addNotificationRequest:withCompletionHandler:"), request, literal.block());
}

// Either asks the user or reads the present setting without a prompt. Both paths end in `answer`;
// with no centre the literal goes out of scope unused, and `answer` gets `dropped` with denied
// before this returns.
void notification_permission(bool request, void* context,
                             void (*answer)(void* context, Outcome outcome,
                                            Permission permission)) {
  Pool pool;
  auto* completion = new Completion{};
  completion->context = context;
  completion->answer = answer;
  id c = centre();
  if (request) {
    CompletionLiteral literal(completion, reinterpret_cast<void (*)(void)>(&authorized),
                              authorized_descriptor);
    if (c != nullptr) {
      send<void>(c, sel("requestAuthorizationWithOptions:completionHandler:"),
                 authorization_options, literal.block());
    }
  } else {
    CompletionLiteral literal(completion, reinterpret_cast<void (*)(void)>(&settings_read),
                              settings_descriptor);
    if (c != nullptr) {
      send<void>(c, sel("getNotificationSettingsWithCompletionHandler:"), literal.block());
    }
  }
}

bool notifications_remove_all() {
  Pool pool;
  id c = centre();
  if (c == nullptr) return false;
  // Pending and delivered notifications are separate lists in the centre, so clearing both takes
  // two calls.
  send<void>(c, sel("removeAllPendingNotificationRequests"));
  send<void>(c, sel("removeAllDeliveredNotifications"));
  return true;
}

}  // namespace shell::macos
