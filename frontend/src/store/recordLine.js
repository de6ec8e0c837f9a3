// @ts-check
// A record as the text a service sends for it, so that copied rows read as
// the log they came from and, sent to Lumaxo again, come back as the same
// records: "<" and the level digit, "> ", the time as date "T" time and the
// zone offset, a head ending in "]: ", the tag groups, the message and a
// newline. The head says where the line came from; the receiver skips it.
//
//   Info, night-run, billing, 2023-03-03 14:05:09, (no function), invoice 17 sent
//     => <6> 2023-03-03T14:05:09+09:00 lumaxo[copy]: [night-run][billing] invoice 17 sent↵
//   Debug, night-run, mailer, 2023-03-03 14:05:11, sendMail, queue empty
//     => <7> 2023-03-03T14:05:11+09:00 lumaxo[copy]: [sendMail][night-run][mailer] queue empty↵
//   Notice, Common, (none), 2023-03-03 14:05:12, (none), [cache] warmed up
//     => <5> 2023-03-03T14:05:12+09:00 lumaxo[copy]: [cache] warmed up↵
//   a record without a time (text that came before any record) => its text↵
//
// The offset is the local zone's at that time (+09:00 in Seoul): the receiver
// reads times in the receiving machine's local time. A message that holds "]["
// near its start reads back as other tags: the receiver cannot tell it from
// tags, so only a loaded file can hold such a record.

/** @typedef {import('./packedBatch.js').LogRecord} LogRecord */

const levelDigits = new Map([
  ['Alert', '1'],
  ['Panic', '2'],
  ['Error', '3'],
  ['Warn', '4'],
  ['Notice', '5'],
  ['Info', '6'],
  ['Debug', '7'],
])

const head = 'lumaxo[copy]'

/** @param {number} n */
const two = (n) => String(n).padStart(2, '0')

/**
 * "2023-03-03 14:05:09" (a fraction of a second may follow) as the time word,
 * "2023-03-03T14:05:09+09:00"; null for any other text.
 * @param {string} time
 */
function timeWord(time) {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{1,2}):(\d{2}):(\d{2})((?:[.,]\d+)?)$/.exec(time)
  if (m === null) return null
  const [, y, mo, d, h, mi, s] = m.map(Number)
  const offset = -new Date(y, mo - 1, d, h, mi, s).getTimezoneOffset()
  const sign = offset < 0 ? '-' : '+'
  const abs = Math.abs(offset)
  return `${time.replace(' ', 'T')}${sign}${two(Math.floor(abs / 60))}:${two(abs % 60)}`
}

/**
 * The record's line, newline included.
 * @param {LogRecord} record
 */
export function recordLine(record) {
  const data = `${record.data ?? ''}`
  const word = timeWord(`${record.time ?? ''}`)
  if (word === null) return `${data}\n`
  const level = levelDigits.get(record.level) ?? '0'
  const jobId = `${record.jobId ?? ''}`
  const service = `${record.serviceName ?? ''}`
  const fn = `${record.functionName ?? ''}`
  let tags
  if (fn !== '') tags = `[${fn}][${jobId}][${service}] `
  // What a record without tags is stored as: its message alone reads back so.
  else if (jobId === 'Common' && service === '') tags = ''
  else tags = `[${jobId}][${service}] `
  return `<${level}> ${word} ${head}: ${tags}${data}\n`
}

/**
 * Records as lines, one after another.
 * @param {Iterable<LogRecord>} records
 */
export function recordLines(records) {
  let text = ''
  for (const record of records) text += recordLine(record)
  return text
}
