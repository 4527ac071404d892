// Hands the page files dropped onto it, as a browser's drop does: the element at the drop point
// gets a cancelable `dragover` whose dataTransfer holds the files, and only when the page cancels
// it (it takes drops there) the `drop` itself. The engine gives a page no files for a drop from a
// file manager. Called with the files ({name, type, data: the bytes in Base64}) and the drop
// point in the page's CSS pixels.
(function (files, x, y) {
  const target = document.elementFromPoint(x, y);
  if (!target) return;
  const transfer = new DataTransfer();
  for (const file of files) {
    const bytes = Uint8Array.from(atob(file.data), (c) => c.charCodeAt(0));
    transfer.items.add(new File([bytes], file.name, { type: file.type }));
  }
  const init = {
    dataTransfer: transfer, bubbles: true, cancelable: true, composed: true,
    clientX: x, clientY: y,
  };
  if (target.dispatchEvent(new DragEvent("dragover", init))) return;
  target.dispatchEvent(new DragEvent("drop", init));
})
