// Plays the shell's web process extension (src/webext/webext.cpp) for the
// page's tests and its benchmark: it copies each batch into one buffer that it
// keeps from batch to batch, larger than the batch, and calls the page's
// delivery function with that buffer, the batch's length, and its number and
// flags as the program gave them, as the extension does. What the function throws is thrown on (the extension then refuses the
// batch).
//
// With `overwrite` the batch's bytes are written over once the function has
// returned, as the next batch would write over them: a page that kept a view
// into the buffer rather than a copy then reads garbage.
//
// It imports nothing: the Chromium tests and the benchmark load it into the
// page as a classic script (see e2e/harness.js).
//
//   const deliverBytes = fakeExtension(() => window.__lumaxoDeliverBytes)
//   deliverBytes(writeByteBatch(records, { source: 'tcp:1', continues: false }))

export function fakeExtension(deliveryFunction, { overwrite = true } = {}) {
  let buffer = new ArrayBuffer(64 * 1024)
  return (bytes, number = 0, flags = 0) => {
    if (buffer.byteLength < bytes.length) buffer = new ArrayBuffer(Math.max(bytes.length + 1024, 2 * buffer.byteLength))
    const view = new Uint8Array(buffer)
    view.set(bytes)
    try {
      return deliveryFunction()(buffer, bytes.length, number, flags)
    } finally {
      if (overwrite) view.fill(0xa5, 0, bytes.length)
    }
  }
}
