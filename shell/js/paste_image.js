// Hands the page an image pasted from the clipboard as a file, as a browser's paste does: a
// `paste` event on the focused element whose clipboardData holds one file. The engine offers a
// page only the clipboard's text. Called with the image's bytes in Base64 and its MIME type.
(function (data, type) {
  const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  const name = "image." + (type.split("/")[1] || "png").split("+")[0];
  const transfer = new DataTransfer();
  transfer.items.add(new File([bytes], name, { type }));
  const target = document.activeElement || document.body || document.documentElement;
  target.dispatchEvent(new ClipboardEvent("paste", {
    clipboardData: transfer, bubbles: true, cancelable: true, composed: true,
  }));
})
