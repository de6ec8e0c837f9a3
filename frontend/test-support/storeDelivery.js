// Delivers records to a job store the way the page gets them: written as a
// byte batch (byteBatchWriter.js), handed by a stand-in for the shell's
// extension (fakeExtension.js) to the function the extension calls,
// window.__lumaxoDeliverBytes (src/bridge.js), whose record handler here stores
// the batch in the store given.
//
//   const state = createJobStore()
//   deliver(state, [record], { source: 'tcp:1', continues: false })  // true: stored
//   deliver(state, [record], meta, { number: 7, flags: 2 })  // the program keeps it as batch 7

import { takeBatch } from '../src/store/jobStore.js'
import { writeByteBatch } from './byteBatchWriter.js'
import { fakeExtension } from './fakeExtension.js'

// The bridge installs its delivery function as it loads, on the window it finds.
globalThis.window ??= { lumaxo: { on() {} } }
const bridge = await import('../src/bridge.js')

let target = null
let changed = false
let failure = null
bridge.onRecordBatch((batch, meta) => {
  if (target === null) return
  // Kept for the caller rather than thrown: the delivery function would only
  // put it on the console.
  try {
    changed = takeBatch(target, batch, meta)
  } catch (e) {
    failure = e
  }
})

export const deliverBytes = fakeExtension(() => window.__lumaxoDeliverBytes)

// Returns what the store said: true when anything changed. A batch the page
// cannot read throws, as it does to the extension.
// `from` is what the program says of the batch: its number and flags (1 sent
// again on request, 2 stored), as the extension passes them on.
export function deliver(state, records, meta, from = {}) {
  return deliverBytesTo(state, writeByteBatch(records, meta), from)
}

export function deliverBytesTo(state, bytes, { number = 0, flags = 0 } = {}) {
  target = state
  changed = false
  failure = null
  try {
    deliverBytes(bytes, number, flags)
  } finally {
    target = null
  }
  // The delivery function reports a failing handler on the console only.
  if (failure !== null) throw failure
  return changed
}
