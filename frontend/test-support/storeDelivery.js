// Delivers records to a job store the way the page gets them: written as a
// byte batch (byteBatchWriter.js), handed by a stand-in for the shell's
// extension (fakeExtension.js) to the function the extension calls,
// window.__lumaxoDeliverBytes (src/bridge.js), whose record handler here stores
// the batch in the store given.
//
//   const state = createJobStore()
//   deliver(state, [record], { source: 'tcp:1', continues: false })  // true: stored

import { addLogData } from '../src/store/jobStore.js'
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
    changed = addLogData(target, batch, meta)
  } catch (e) {
    failure = e
  }
})

export const deliverBytes = fakeExtension(() => window.__lumaxoDeliverBytes)

// Returns what the store said: true when anything changed. A batch the page
// cannot read throws, as it does to the extension.
export function deliver(state, records, meta) {
  return deliverBytesTo(state, writeByteBatch(records, meta))
}

export function deliverBytesTo(state, bytes) {
  target = state
  changed = false
  failure = null
  try {
    deliverBytes(bytes)
  } finally {
    target = null
  }
  // The delivery function reports a failing handler on the console only.
  if (failure !== null) throw failure
  return changed
}
