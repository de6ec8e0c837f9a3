// The page's only way to the back end: the shell injects window.lumaxo, whose
// call() gives one promise per operation and whose on() subscribes to events.
// Record batches come another way, as bytes (see deliverBytes below).

import { decodeByteBatch } from './transfer/byteBatch.js'

function bridge() {
  return window.lumaxo
}

// True when the shell loaded the page again, after its web process died, for
// a user who had signed in: the page opens the log view straight away.
export function signedInBefore() {
  return window.lumaxoSignedIn === true
}

export function login(id, password) {
  return bridge().call('App.Login', id, password)
}

export function runDebugger() {
  return bridge().call('App.RunDebugger')
}

export function saveLogData(jobId, logData) {
  return bridge().call('App.SaveLogData', jobId, logData)
}

export function saveAllLogData(logData) {
  return bridge().call('App.SaveAllLogData', logData)
}

// A save too large for one call goes in parts under one save id (see
// store/saveParts.js); the last part runs the save. With `continues`, the
// part's first record is the rest of the data of the record the part before
// ended with.
export function saveLogDataPart(saveId, jobId, records, last, continues = false) {
  return bridge().call('App.SaveLogDataPart', saveId, jobId, records, last, continues)
}

export function saveAllLogDataPart(saveId, jobs, last, continues = false) {
  return bridge().call('App.SaveAllLogDataPart', saveId, jobs, last, continues)
}

// "Save Shown As": the records a filter shows, in parts as Save As All
// takes them ({jobId: records}), written in the same file format.
export function saveShownLogDataPart(saveId, jobs, last, continues = false) {
  return bridge().call('App.SaveShownLogDataPart', saveId, jobs, last, continues)
}

// Puts text on the desktop's clipboard (the web view's own clipboard needs a
// gesture and a secure page, which a copy from a key or a menu may not have).
export function copyText(text) {
  return bridge().call('App.CopyText', text)
}

// The TCP port the receiver listens on, for the first screen's example.
export function listenPort() {
  return bridge().call('App.ListenPort')
}

// The stored sessions, newest first: [{id, name, started, ended, records,
// bytes, current}] (times in ms since the epoch; ended 0 while running or
// after a crash).
export function listSessions() {
  return bridge().call('App.ListSessions')
}

// Shows a stored session in place of the current records (as Reset, then
// its batches); resolves with {batches, skipped}.
export function openSession(id) {
  return bridge().call('App.OpenSession', id)
}

// Asks the program to send the batches of these numbers again (the page let
// their texts go, see store/residency.js); they come as record batches with
// the flag "again". Resolves with {sent, missing} once they have been sent.
export function fetchBatches(numbers) {
  return bridge().call('App.FetchBatches', numbers)
}

// Asks the program which records of the stored batches of these numbers
// match a plain query {include, exclude, hidden, minLevel} (see
// store/storedSearch.js). Resolves with {hits: [[number, [[start, length]...]]...],
// missing: numbers}.
export function matchBatches(numbers, query) {
  return bridge().call('App.MatchBatches', numbers, query)
}

// {stored, pageMemory}: whether the program keeps records on disk, and the
// bytes of records' texts the page keeps in memory (0: all).
export function storeSettings() {
  return bridge().call('App.StoreSettings')
}

// What the program's index says of the current session's batches numbered
// from `from`, at most `count` of them, in order (see store/jobStore.js
// BatchSummary); batches it cannot say anything of are left out.
export function sessionIndex(from, count) {
  return bridge().call('App.SessionIndex', from, count)
}

export function deleteSession(id) {
  return bridge().call('App.DeleteSession', id)
}

// The back end's events other than record batches (resetLogData,
// saveLogData, fileProgress...), which come as JSON.
export function eventsOn(eventName, handler) {
  bridge().on(eventName, handler)
}

const batchHandlers = []

// Record batches: each handler gets every batch, decoded (a PackedBatch,
// store/packedBatch.js), and what is known of it: {source, continues} from
// its bytes; {number, stored, again} from the program (see deliverBytes).
export function onRecordBatch(handler) {
  batchHandlers.push(handler)
}

// Milliseconds spent decoding batches, for the timing reports.
let decodeMs = 0

// Flags that come with a batch.
const flagAgain = 1 // sent again because the page asked for it
const flagStored = 2 // kept on disk: the program can send it again

// The shell's web process extension calls this with each batch of records
// the back end sent, as bytes (transfer/byteBatch.js): the batch is the first
// byteLength bytes of the buffer, which the extension reuses for the next
// batch, so decoding copies what it keeps. `number` is the batch's place
// among the page's batches since the last reset (0 when the program keeps
// none), `flags` the bits above.
function deliverBytes(buffer, byteLength, number = 0, flags = 0) {
  const start = performance.now()
  const decoded = decodeByteBatch(buffer, byteLength)
  decodeMs += performance.now() - start
  // Thrown, not returned: the extension then answers "refused", and the
  // program tells the user that records could not be shown.
  if (decoded === null) throw new Error('the page could not read a record batch')
  for (const handler of batchHandlers.slice()) {
    try {
      handler(decoded.batch, {
        ...decoded.meta,
        number: Number.isSafeInteger(number) && number > 0 ? number : 0,
        stored: (flags & flagStored) !== 0,
        again: (flags & flagAgain) !== 0,
      })
    } catch (e) {
      console.error(e)
    }
  }
  return ''
}
if (typeof window !== 'undefined') window.__lumaxoDeliverBytes = deliverBytes

// Timing reports for the end-to-end benchmark: only when the shell was asked
// for them does the bridge carry reportStored.
export function timingReportOn() {
  return typeof bridge()?.reportStored === 'function'
}

export function reportStored(records, handlerMs) {
  bridge().reportStored(records, handlerMs, decodeMs)
}
