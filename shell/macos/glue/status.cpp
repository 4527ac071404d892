// The status item in the menu bar with its menu, the dock tile's badge, and the opener.
#include "support.hpp"

namespace shell::macos {
namespace detail {
namespace {

inline constexpr double variable_length = -1;  // NSVariableStatusItemLength
inline constexpr double menu_bar_icon_points = 18;

// One object serves the items of every menu. A null result is not remembered, so a call made
// before the class is registered does not spoil later ones. The reference is never given up, which
// matters because menu items do not retain their target.
id target() {
  static id made = nullptr;
  if (made == nullptr) made = objc::make("ShellTarget");  // registered by app_start
  return made;
}

// An NSImage from straight RGBA rows, +1; nil when AppKit refuses the bitmap.
id image_from(const StatusItemSpec& spec) {
  static constexpr char device_rgb[] = "NSDeviceRGBColorSpace";
  Owned space = make_string(Text{device_rgb, sizeof device_rgb - 1});
  const long width = spec.width;
  const long height = spec.height;
  // Null planes make the bitmap allocate its own memory. Rows are given as width * 4 bytes without
  // padding, which lets the copy below run as one flat loop: 16 by 16 pixels take 64 bytes a row
  // and 1024 in all.
  Owned rep(send(send(as_id(cls("NSBitmapImageRep")), sel("alloc")),
                 sel("initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:"
                     "samplesPerPixel:hasAlpha:isPlanar:colorSpaceName:bitmapFormat:bytesPerRow:"
                     "bitsPerPixel:"),
                 static_cast<unsigned char**>(nullptr), width, height, 8l, 4l, ObjcBool{1},
                 ObjcBool{0}, space.get(), 2ul /* NSBitmapFormatAlphaNonpremultiplied */, width * 4,
                 32l));
  if (!rep) return nullptr;
  auto* pixels = send<unsigned char*>(rep.get(), sel("bitmapData"));
  if (pixels == nullptr) return nullptr;
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  // Copies the pixels, so the caller's buffer need not outlive the call. It must hold width *
  // height * 4 bytes.
  for (std::size_t i = 0; i < size; ++i) pixels[i] = spec.rgba[i];
  // The size is in points, whatever the pixel count: a bitmap of 36 by 36 pixels is drawn at 18
  // points and fills a display of scale 2 exactly.
  id image = send(send(as_id(cls("NSImage")), sel("alloc")), sel("initWithSize:"),
                  objc::NSSize{menu_bar_icon_points, menu_bar_icon_points});
  if (image == nullptr) return nullptr;
  // The image retains the representation, so `rep` can drop its own reference on return.
  send<void>(image, sel("addRepresentation:"), rep.get());
  send<void>(image, sel("setTemplate:"), ObjcBool{0});  // shown in its own colours
  return image;
}

// Sets `text` on the item's button with `setter`; empty clears it.
bool set_button_text(Handle item, Text text, const char* setter) {
  if (item == nullptr) return false;
  id button = send(item, sel("button"));
  if (button == nullptr) return false;
  Owned value = make_string(text);
  send<void>(button, sel(setter), text.size != 0 ? value.get() : static_cast<id>(nullptr));
  return true;
}

}  // namespace
}  // namespace detail

using namespace detail;

// Returns a +1 reference that the caller must release, or null when the status bar, the menu
// target or the item is missing. The target is checked first, since without it the menu's entries
// would have nothing to call.
Handle status_item_create(const StatusItemSpec& spec) {
  Class bar_class = cls("NSStatusBar");
  if (bar_class == nullptr || target() == nullptr) return nullptr;
  id bar = send(as_id(bar_class), sel("systemStatusBar"));
  // The bar hands out the item without giving up a reference to the caller; unless retained, it
  // would vanish from the menu bar once released.
  id item = objc::retain(send(bar, sel("statusItemWithLength:"), variable_length));
  if (item == nullptr) return nullptr;
  id button = send(item, sel("button"));
  if (button != nullptr) {
    // Without usable pixels, or when the bitmap fails, the item goes on with its title and tooltip
    // alone.
    if (spec.rgba != nullptr && spec.width > 0 && spec.height > 0) {
      Owned image(image_from(spec));
      if (image) send<void>(button, sel("setImage:"), image.get());
    }
    (void)set_button_text(item, spec.tooltip, "setToolTip:");
    (void)set_button_text(item, spec.title, "setTitle:");
  }

  Owned empty = make_string(Text{});
  Owned menu(send(send(as_id(cls("NSMenu")), sel("alloc")), sel("initWithTitle:"), empty.get()));
  // With automatic enabling on, AppKit would decide the state of each entry itself and override
  // the setEnabled: call below.
  send<void>(menu.get(), sel("setAutoenablesItems:"), ObjcBool{0});
  for (std::size_t i = 0; i < spec.item_count; ++i) {
    const MenuItemSpec& m = spec.items[i];
    Owned label = make_string(m.label);
    // An empty key equivalent means that the entry has no keyboard shortcut.
    Owned key = make_string(Text{});
    Owned entry(send(send(as_id(cls("NSMenuItem")), sel("alloc")),
                     sel("initWithTitle:action:keyEquivalent:"), label.get(), sel("chooseItem:"),
                     key.get()));
    Owned identifier = make_string(m.id);
    send<void>(entry.get(), sel("setTarget:"), target());
    // All entries share one target and one action, so each carries what tells it apart: its
    // identifier as the represented object and its tray as the tag.
    send<void>(entry.get(), sel("setRepresentedObject:"), identifier.get());
    send<void>(entry.get(), sel("setTag:"), spec.tray);
    send<void>(entry.get(), sel("setEnabled:"), ObjcBool{m.enabled ? ObjcBool{1} : ObjcBool{0}});
    // The menu retains the entry, so the Owned locals may release theirs at the end of each pass.
    send<void>(menu.get(), sel("addItem:"), entry.get());
  }
  // A status item with a menu opens it on a click: that is the only thing a click does.
  send<void>(item, sel("setMenu:"), menu.get());
  return item;
}

bool status_item_set_tooltip(Handle item, Text text) {
  return set_button_text(item, text, "setToolTip:");
}

bool status_item_set_title(Handle item, Text text) {
  return set_button_text(item, text, "setTitle:");
}

// Writes the count as decimal text, or an empty string for no count or zero. The longest result,
// for the smallest 64-bit value, is a sign, 19 digits and the terminator: 21 of the 24 bytes.
void badge_label(bool has_count, std::int64_t count, char (&out)[24]) {
  out[0] = '\0';
  if (!has_count || count == 0) return;
  char digits[24];
  std::size_t n = 0;
  // Negative counts keep their sign, as the number the page sent.
  const bool negative = count < 0;
  // Subtracting in unsigned arithmetic also works for the smallest 64-bit value, whose positive
  // counterpart does not fit in a signed one.
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  while (magnitude > 0) {
    // Digits come out lowest first and are written back from the end: 120 is stored as 0, 2, 1 and
    // copied out as 120.
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  std::size_t o = 0;
  if (negative) out[o++] = '-';
  while (n > 0) out[o++] = digits[--n];
  out[o] = '\0';
}

bool dock_set_badge(bool has_count, std::int64_t count) {
  Class app_class = cls("NSApplication");
  if (app_class == nullptr) return false;
  id tile = send(send(as_id(app_class), sel("sharedApplication")), sel("dockTile"));
  if (tile == nullptr) return false;
  char label[24];
  badge_label(has_count, count, label);
  std::size_t n = 0;
  while (label[n] != '\0') ++n;
  Owned text = make_string(Text{label, n});
  // A nil label removes the badge, which is how a count of zero clears it.
  send<void>(tile, sel("setBadgeLabel:"), n != 0 ? text.get() : static_cast<id>(nullptr));
  return true;
}

bool open_url(Text url) {
  Pool pool;
  Class workspace_class = cls("NSWorkspace");
  if (workspace_class == nullptr) return false;
  Owned text = make_string(url);
  Owned target(send(send(as_id(cls("NSURL")), sel("alloc")), sel("initWithString:"), text.get()));
  // NSURL gives nil for text that it cannot parse, and nothing is opened then.
  if (!target) return false;
  id workspace = send(as_id(workspace_class), sel("sharedWorkspace"));
  return is_true(send<ObjcBool>(workspace, sel("openURL:"), target.get()));
}

}  // namespace shell::macos
