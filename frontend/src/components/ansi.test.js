import { describe, expect, it } from 'vitest'
import { ansiSegments, readable, splitAtRanges, terminalColours } from './ansi.js'

const fg = (n) => readable(terminalColours.foreground[n], false)
const bg = (n) => readable(terminalColours.background[n], true)
const plain = (text) => ({ text, style: null })
const styled = (text, style) => ({ text, style })

describe('ansiSegments', () => {
  it.each([
    ['plain text', 'a\tb\n  c', [plain('a\tb\n  c')]],
    ['colour and reset', '\x1b[31mred\x1b[0m ok', [styled('red', { color: fg(1) }), plain(' ok')]],
    ['empty parameters reset', '\x1b[32mgo\x1b[m.', [styled('go', { color: fg(2) }), plain('.')]],
    [
      'bold and background, bold off keeps the background',
      '\x1b[1;42mgo\x1b[22m!\x1b[49m.',
      [styled('go', { fontWeight: 'bold', backgroundColor: bg(2) }), styled('!', { backgroundColor: bg(2) }), plain('.')],
    ],
    ['default colour keeps bold', '\x1b[1;34mA\x1b[39mB', [styled('A', { color: fg(4), fontWeight: 'bold' }), styled('B', { fontWeight: 'bold' })]],
    ['bright colours', '\x1b[91;103mX', [styled('X', { color: fg(9), backgroundColor: bg(11) })]],
    ['italic, underline, strike', '\x1b[3;4;9mX\x1b[23;24;29mY', [styled('X', { fontStyle: 'italic', textDecoration: 'underline line-through' }), plain('Y')]],
    ['256 colours: the sixteen', '\x1b[38;5;1mX', [styled('X', { color: fg(1) })]],
    ['256 colours: cube, darkened', '\x1b[38;5;226mX', [styled('X', { color: readable([255, 255, 0], false) })]],
    ['true colour', '\x1b[38;2;10;20;30mX', [styled('X', { color: '#0a141e' })]],
    ['true colour, colon form with a colour space', '\x1b[48:2::255:255:255mX', [styled('X', { backgroundColor: '#ffffff' })]],
    ['extended colour then more codes', '\x1b[38;5;4;1mX', [styled('X', { color: fg(4), fontWeight: 'bold' })]],
    ['the same look again joins the run', '\x1b[31ma\x1b[31mb\x1b[0;31mc', [styled('abc', { color: fg(1) })]],
    ['one-character CSI', 'a\x9b31mb', [plain('a'), styled('b', { color: fg(1) })]],
    ['unknown SGR codes change nothing', '\x1b[5;7mX', [plain('X')]],
    ['other CSI sequences hidden', 'a\x1b[2Kb\x1b[?25lc\x1b[12;1Hd\x1b[0 qe', [plain('abcde')]],
    ['window title ended by BEL and by ST', 'a\x1b]0;title\x07b\x1b]8;;http://x\x1b\\c', [plain('abc')]],
    ['a string never ended stops at the line end', 'a\x1b]0;title\nb', [plain('a\nb')]],
    ['short escapes', 'a\x1b(Bb\x1b7c\x1b=d', [plain('abcd')]],
    ['a lone ESC goes, the rest stays', 'a\x1b\nb\x1b', [plain('a\nb')]],
    ['a sequence cut by the text end', 'abc\x1b[3', [plain('abc')]],
    ['a sequence cut by a line break keeps the break', 'a\x1b[31\nb', [plain('a\nb')]],
    ['only codes', '\x1b[31m\x1b[0m', [plain('')]],
  ])('%s', (_, text, segments) => {
    expect(ansiSegments(text)).toEqual(segments)
  })

  it('answers text without escapes with itself, however long', () => {
    const text = 'x'.repeat(100000)
    expect(ansiSegments(text)[0].text).toBe(text)
  })
})

describe('readable colours', () => {
  const channel = (c) => {
    const s = c / 255
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
  }
  const lum = (hex) => {
    const n = parseInt(hex.slice(1), 16)
    return 0.2126 * channel(n >> 16) + 0.7152 * channel((n >> 8) & 255) + 0.0722 * channel(n & 255)
  }
  const contrast = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p)
    return (x + 0.05) / (y + 0.05)
  }
  // The dialog, a row, a row under the pointer, the selected row.
  const surfaces = ['#ffffff', '#e6e6e6', '#d6e4ff']
  // The page's dark text (the table's and the card's, 87% black on white).
  const pageText = '#212121'
  const colourOf = (code, key) => ansiSegments(`\x1b[${code}mX`)[0].style[key]

  const codes = [
    ...Array.from({ length: 8 }, (_, i) => [30 + i, 40 + i]),
    ...Array.from({ length: 8 }, (_, i) => [90 + i, 100 + i]),
    ...Array.from({ length: 256 }, (_, n) => [`38;5;${n}`, `48;5;${n}`]),
    ...[0, 51, 102, 153, 204, 255].flatMap((r) => [0, 128, 255].flatMap((g) => [0, 255].map((b) => [`38;2;${r};${g};${b}`, `48;2;${r};${g};${b}`]))),
  ]
  const foregrounds = codes.map(([f]) => colourOf(f, 'color'))
  const backgrounds = codes.map(([, b]) => colourOf(b, 'backgroundColor'))

  it('keeps 4.5:1 for every text colour on every surface', () => {
    const poor = foregrounds.flatMap((f, i) => surfaces.filter((s) => contrast(f, s) < 4.5).map((s) => [codes[i][0], f, s]))
    expect(poor).toEqual([])
  })

  it('keeps 4.5:1 for the page text and every text colour on every background colour', () => {
    const texts = [pageText, ...new Set(foregrounds)]
    const poor = backgrounds.flatMap((b, i) => texts.filter((t) => contrast(t, b) < 4.5).map((t) => [codes[i][1], b, t]))
    expect(poor).toEqual([])
  })

  it('keeps the sixteen colours apart and leaves dark colours as they are', () => {
    expect(new Set(foregrounds.slice(0, 16)).size).toBe(16)
    expect(new Set(backgrounds.slice(0, 16)).size).toBe(16)
    expect(colourOf('38;2;0;0;139', 'color')).toBe('#00008b')
    expect(colourOf('48;2;250;250;250', 'backgroundColor')).toBe('#fafafa')
  })
})

describe('splitAtRanges', () => {
  const segments = [styled('ab', { color: 'red' }), plain('cd')]
  it.each([
    ['no ranges: one run', [], [{ hit: false, segments }]],
    [
      'a range inside a segment',
      [[1, 2]],
      [
        { hit: false, segments: [styled('a', { color: 'red' })] },
        { hit: true, segments: [styled('b', { color: 'red' })] },
        { hit: false, segments: [plain('cd')] },
      ],
    ],
    [
      'a range across segments, another at the end',
      [
        [1, 3],
        [3, 4],
      ],
      [
        { hit: false, segments: [styled('a', { color: 'red' })] },
        { hit: true, segments: [styled('b', { color: 'red' }), plain('c')] },
        { hit: true, segments: [plain('d')] },
      ],
    ],
  ])('%s', (_, ranges, runs) => {
    expect(splitAtRanges(segments, ranges)).toEqual(runs)
  })
})
