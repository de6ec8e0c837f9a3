import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import process from 'node:process'
import { recordLine, recordLines } from './recordLine.js'

// Reads one line as the receiver reads a record, by the rules of its wire
// format, for the day `today`: the level digit, the time word less its
// six-byte zone offset, read strictly, the head up to the first "]: ", then
// one, two or three tag groups cut at "][" within the message's first 200
// characters, blanks after the groups dropped, and the newline that ends it.
const levels = { 1: 'Alert', 2: 'Panic', 3: 'Error', 4: 'Warn', 5: 'Notice', 6: 'Info', 7: 'Debug' }
function readLine(line, today) {
  const start = `> ${today}`
  expect(line.slice(2, 2 + start.length)).toBe(start)
  expect(line[0]).toBe('<')
  expect(line.endsWith('\n')).toBe(true)
  const level = levels[line[1]] ?? ''
  const piece = line.slice(2 + start.length, -1)
  const cut = piece.indexOf(']: ')
  const head = cut < 0 ? piece : piece.slice(0, cut)
  const body = cut < 0 ? '' : piece.slice(cut + 3)
  const word = head.split(' ')[0]
  const m = /^T(\d{1,2}):(\d{2}):(\d{2})(?:[.,]\d+)?$/.exec(word.slice(0, -6))
  expect(m, `time word ${word}`).not.toBe(null)
  const time = `${today} ${m[1].padStart(2, '0')}:${m[2]}:${m[3]}`
  const groups = Array.from(body).slice(0, 200).join('').split('][')
  const rest = (from) => body.slice(from).replace(/^ +/, '')
  let fields
  if (groups.length === 1) fields = { jobId: 'Common', serviceName: '', functionName: '', data: body }
  else if (groups.length === 2) {
    const close = groups[1].indexOf(']')
    fields = { jobId: groups[0].slice(1), serviceName: groups[1].slice(0, close), functionName: '', data: rest(groups[0].length + 2 + close + 1) }
  } else if (groups.length === 3) {
    const close = groups[2].indexOf(']')
    fields = { jobId: groups[1], serviceName: groups[2].slice(0, close), functionName: groups[0].slice(1), data: rest(groups[0].length + 2 + groups[1].length + 2 + close + 1) }
  } else fields = { jobId: '', serviceName: '', functionName: '', data: '' }
  return { level, time, ...fields }
}

const rec = (fields) => ({ level: 'Info', jobId: 'night-run', serviceName: 'billing', time: '2023-03-03 14:05:09', functionName: '', data: 'invoice 17 sent', no: 1, ...fields })

let zone
beforeEach(() => {
  zone = process.env.TZ
})
afterEach(() => {
  if (zone === undefined) delete process.env.TZ
  else process.env.TZ = zone
})

describe('recordLine', () => {
  it('writes the line a service sends, with the local zone offset of the time', () => {
    process.env.TZ = 'Asia/Seoul'
    expect(recordLine(rec({}))).toBe('<6> 2023-03-03T14:05:09+09:00 lumaxo[copy]: [night-run][billing] invoice 17 sent\n')
    process.env.TZ = 'America/St_Johns'
    expect(recordLine(rec({ level: 'Error', functionName: 'charge', data: 'card refused' }))).toBe(
      '<3> 2023-03-03T14:05:09-03:30 lumaxo[copy]: [charge][night-run][billing] card refused\n',
    )
  })

  it('reads back as the same record', () => {
    process.env.TZ = 'Europe/Berlin'
    const cases = [
      rec({}),
      rec({ level: 'Debug', functionName: 'sendMail', serviceName: 'mailer', data: 'queue empty' }),
      // Without tags: the message alone, even one that starts with a bracket.
      rec({ level: 'Notice', jobId: 'Common', serviceName: '', data: '[cache] warmed up' }),
      rec({ jobId: 'Common', serviceName: '', data: `${'한'.repeat(199)}[a][b]` }),
      rec({ jobId: 'Common', serviceName: 'svc', data: 'x' }),
      rec({ jobId: 'Common', serviceName: '', functionName: 'f', data: 'x' }),
      // Brackets past the part of a message that tags may take.
      rec({ data: `${'x'.repeat(190)} list[0][1] done` }),
      rec({ jobId: '', serviceName: '', data: 'no job id' }),
      rec({ level: 'Panic', data: 'first line\n  second line\r' }),
      rec({ level: 'Alert', data: 'a ]: inside' }),
      rec({ level: '', data: 'no level' }),
      rec({ level: 'Trace', data: 'a level of a loaded file' }),
      rec({ time: '2023-03-03 09:05:09', data: '' }),
    ]
    for (const record of cases) {
      const line = recordLine(record)
      const { no, ...fields } = record
      expect(no).toBe(1)
      const level = record.level in { Alert: 1, Panic: 1, Error: 1, Warn: 1, Notice: 1, Info: 1, Debug: 1 } ? record.level : ''
      expect([line, readLine(line, '2023-03-03')]).toEqual([line, { ...fields, level }])
    }
    // A fraction of a second stays in the line; the receiver drops it.
    expect(readLine(recordLine(rec({ time: '2023-03-03 14:05:09.123456' })), '2023-03-03').time).toBe('2023-03-03 14:05:09')
  })

  it('writes text without a time as it came, and lines one after another', () => {
    const tail = { level: '', jobId: '', serviceName: '', time: '', functionName: '', data: 'ry was too slow' }
    expect(recordLine(tail)).toBe('ry was too slow\n')
    process.env.TZ = 'UTC'
    expect(recordLines([tail, rec({ data: 'next' })])).toBe('ry was too slow\n<6> 2023-03-03T14:05:09+00:00 lumaxo[copy]: [night-run][billing] next\n')
  })
})
